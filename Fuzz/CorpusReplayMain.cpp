// Runs a fuzz target once over every file of the corpus folders (or files) it is given,
// without a fuzzer: every build's tests replay the checked-in corpora this way, so an
// input that once broke a parser keeps proving the fix.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size);

namespace
{
bool RunFile(const std::filesystem::path& Path)
{
    std::ifstream File(Path, std::ios::binary);
    if (!File)
    {
        std::fprintf(stderr, "cannot read %s\n", Path.c_str());
        return false;
    }
    const std::vector<char> Bytes{std::istreambuf_iterator<char>(File),
                                  std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
    return true;
}
} // namespace

int main(int Argc, char** Argv)
{
    std::size_t Runs = 0;
    for (int Index = 1; Index < Argc; ++Index)
    {
        const std::filesystem::path Path(Argv[Index]);
        std::error_code Error;
        if (std::filesystem::is_directory(Path, Error))
        {
            for (const auto& Entry : std::filesystem::recursive_directory_iterator(Path))
            {
                if (Entry.is_regular_file())
                {
                    Runs += RunFile(Entry.path()) ? 1 : 0;
                }
            }
        }
        else if (!RunFile(Path))
        {
            return 1;
        }
        else
        {
            ++Runs;
        }
    }
    std::printf("replayed %zu inputs\n", Runs);
    // An empty or missing corpus proves nothing; say so instead of passing.
    return Runs > 0 ? 0 : 1;
}
