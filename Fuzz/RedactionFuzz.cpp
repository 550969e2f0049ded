// Log redaction on any text: bounded output, no control character after escaping, and a
// token placed in a credential member never survives, whatever surrounds it. Input: a
// key choice, a prefix line, a secret line, then the suffix.
#include "FuzzSupport.h"

#include "QuorvexApiClient.h"
#include "QuorvexRedaction.h"

#include <algorithm>

namespace
{
// Quotes and backslashes could move our member into another string; keep them out of the
// text around it so the member stays a member.
std::string Plain(std::string Text)
{
    std::erase_if(Text, [](char C) { return C == '"' || C == '\\'; });
    return Text.substr(0, 600);
}

std::size_t Occurrences(std::string_view Text, std::string_view Part)
{
    std::size_t Count = 0;
    for (std::size_t At = Text.find(Part); At != std::string_view::npos;
         At = Text.find(Part, At + 1))
    {
        ++Count;
    }
    return Count;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view Raw(reinterpret_cast<const char*>(Data), Size);
    const FString Redacted = FQuorvexApiClient::RedactForLog(FString(Raw));
    FUZZ_CHECK(Redacted.size() <= 8 * QuorvexRedaction::MaxServerTextBytes);
    const FString Escaped = QuorvexRedaction::EscapeControlCharacters(Raw);
    FUZZ_CHECK(std::none_of(Escaped.begin(), Escaped.end(),
                            [](char C)
                            { return static_cast<unsigned char>(C) < 0x20 || C == 0x7f; }));

    static const char* const Keys[] = {"authorizationToken", "uploadUrl", "Authorization"};
    FFuzzInput Input(Data, Size);
    const char* Key = Keys[Input.Byte() % std::size(Keys)];
    const std::string Prefix = Plain(Input.Line());
    std::string Secret = Plain(Input.Line());
    Secret = "S3CR3T" + Secret.substr(0, 64) + "T0K3N";
    const std::string Suffix = Plain(Input.Remaining());
    const std::string Text = Prefix + "\"" + Key + "\": \"" + Secret + "\"" + Suffix;
    // The text around the member may hold the same bytes elsewhere; those may stay.
    FUZZ_CHECK(Occurrences(FQuorvexApiClient::RedactForLog(Text), Secret) <=
               Occurrences(Prefix + Suffix, Secret));
    return 0;
}
