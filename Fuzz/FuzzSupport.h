// Shared by the fuzz targets: a check that stops the run with a message (a finding), and
// a reader that cuts the input into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A property that must hold for every input; a failure aborts so the fuzzer keeps the
// input, and the corpus replay fails.
#define FUZZ_CHECK(Condition)                                                                      \
    do                                                                                             \
    {                                                                                              \
        if (!(Condition))                                                                          \
        {                                                                                          \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__,           \
                         #Condition);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Reads an input front to back. Past the end every read gives zero or empty.
class FFuzzInput
{
public:
    FFuzzInput(const std::uint8_t* Data, std::size_t Size)
        : Rest(reinterpret_cast<const char*>(Data), Size)
    {
    }

    std::uint8_t Byte()
    {
        if (Rest.empty())
        {
            return 0;
        }
        const auto Value = static_cast<std::uint8_t>(Rest.front());
        Rest.remove_prefix(1);
        return Value;
    }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    std::int64_t I64()
    {
        std::uint64_t Value = 0;
        for (int Index = 0; Index < 8; ++Index)
        {
            Value |= static_cast<std::uint64_t>(Byte()) << (8 * Index);
        }
        return static_cast<std::int64_t>(Value);
    }
    // The text up to the next newline (which is consumed), or the rest.
    std::string Line()
    {
        const std::size_t End = Rest.find('\n');
        const std::string Text(Rest.substr(0, End));
        Rest.remove_prefix(End == std::string_view::npos ? Rest.size() : End + 1);
        return Text;
    }
    std::string Remaining()
    {
        const std::string Text(Rest);
        Rest = {};
        return Text;
    }

private:
    std::string_view Rest;
};
