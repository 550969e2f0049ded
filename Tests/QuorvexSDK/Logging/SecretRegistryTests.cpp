// The registry of credential values: which forms of a value it redacts, where, within
// which bounds, and under concurrent use. Each test has a registry of its own.
#include "QuorvexSecretRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
using FRegistry = FQuorvexSecretRegistry;

struct FRegistryCase
{
    const char* Text;
    const char* Redacted;
};

void ExpectRedactions(const FRegistry& Registry, const std::vector<FRegistryCase>& Cases,
                      bool bCutShort = false)
{
    for (const FRegistryCase& Case : Cases)
    {
        EXPECT_EQ(Registry.Redact(Case.Text, bCutShort), Case.Redacted)
            << Case.Text << (bCutShort ? " (cut short)" : "");
    }
}
} // namespace

TEST(SecretRegistry, EveryFormOfAValueIsRedactedWhereverItStands)
{
    FRegistry Registry;
    Registry.Add("Bearer tok/en+12345=");
    Registry.Add("sig-0123456789");
    Registry.Add("0123456789-more"); // overlaps the signature's tail
    ExpectRedactions(Registry,
                     {
                         {"", ""},
                         {"sig-0123456789", "<redacted>"},
                         {"a sig-0123456789 b sig-0123456789", "a <redacted> b <redacted>"},
                         {"xsig-0123456789y", "x<redacted>y"},
                         // Overlapping values go as one run.
                         {"sig-0123456789-more!", "<redacted>!"},
                         // The header value, its token alone, escaped for JSON (with and without
                         // "\/") and percent-encoded.
                         {"h: Bearer tok/en+12345=;", "h: <redacted>;"},
                         {"t=tok/en+12345=;", "t=<redacted>;"},
                         {R"("tok\/en+12345=")", R"("<redacted>")"},
                         {"tok%2Fen%2B12345%3D", "<redacted>"},
                         // Only the whole value is a match.
                         {"sig-012345678", "sig-012345678"},
                         {"SIG-0123456789", "SIG-0123456789"},
                     });
}

TEST(SecretRegistry, ShortValuesPlaceholdersAndHugeValuesAreNotKept)
{
    FRegistry Registry;
    Registry.Add("");
    Registry.Add("seven77");
    Registry.Add("{authorizationToken}");
    Registry.Add(FString(FRegistry::MaxValueBytes + 1, 'h'));
    Registry.Add("1797179979"); // a number: an expiry is no secret
    EXPECT_EQ(Registry.Num(), 0u);
    // Nor is a signed URL's expiry: redacting it would cut every timestamp beginning with it.
    FRegistry SignedUrl;
    SignedUrl.AddUrl("https://s.example/put?expires=1797179979&sig=abcdef012345");
    ExpectRedactions(SignedUrl, {{"stored ts=1797179979873 sig abcdef012345",
                                  "stored ts=1797179979873 sig <redacted>"}});
    Registry.Add("Bearer {authorizationToken}"); // the header, not its placeholder
    Registry.Add("eight888");
    Registry.Add("{a}b{c}-filled");
    ExpectRedactions(Registry, {{"seven77 eight888 {authorizationToken} {a}b{c}-filled",
                                 "seven77 <redacted> {authorizationToken} <redacted>"},
                                {"Bearer {authorizationToken}", "<redacted>"}});
}

TEST(SecretRegistry, AnUploadUrlGivesItsQueryItsValuesAndABackblazeTail)
{
    FRegistry Registry;
    Registry.AddUrl("https://s.example/o/k?X-Sig=abcdef012345&X-Cred=svc%40p%2Fday&n=1#frag");
    Registry.AddUrl("https://pod.example/b2api/v2/B2_Upload_File/bucket0001/upload0001");
    Registry.AddUrl("https://plain.example/path/only");
    ExpectRedactions(
        Registry,
        {
            {"q=X-Sig=abcdef012345&X-Cred=svc%40p%2Fday&n=1 end", "q=<redacted> end"},
            {"sig abcdef012345 cred svc@p/day", "sig <redacted> cred <redacted>"},
            {"n=1 frag", "n=1 frag"},
            {"tail bucket0001/upload0001, id upload0001", "tail <redacted>, id <redacted>"},
            {"https://plain.example/path/only", "https://plain.example/path/only"},
        });
}

TEST(SecretRegistry, AnEndCutShortLosesTheHeadOfAValue)
{
    FRegistry Registry;
    Registry.Add("abcdefghijklmnop");
    const std::vector<FRegistryCase> Cases = {
        {"x abcdefghijklmno", "x <redacted>"}, // 15 of 16 bytes
        {"x abcdefgh", "x <redacted>"},
        {"x abcdefg", "x <redacted>"},
        {"x abcd", "x <redacted>"},
        {"abcd", "<redacted>"},
        {"x abc", "x abc"}, // too few bytes to tell
        {"x abcdefghijklmnop", "x <redacted>"},
        {"x abcdefghijklmnop abc", "x <redacted> abc"},
        {"x abcdefgZ", "x abcdefgZ"},
    };
    ExpectRedactions(Registry, Cases, true);
    // A whole text keeps what only begins a value.
    ExpectRedactions(Registry, {{"x abcdefghijklmno", "x abcdefghijklmno"}, {"x abcd", "x abcd"}});
}

TEST(SecretRegistry, TheOldestValuesAreForgottenFirstAndAValueSeenAgainIsKept)
{
    FRegistry Registry;
    const auto Value = [](size_t Index) { return "value-" + std::to_string(100000 + Index); };
    for (size_t Index = 0; Index < FRegistry::MaxValues; ++Index)
    {
        Registry.Add(Value(Index));
    }
    Registry.Add(Value(0)); // in use again
    Registry.Add(Value(FRegistry::MaxValues));
    Registry.Add(Value(FRegistry::MaxValues + 1));
    EXPECT_EQ(Registry.Num(), FRegistry::MaxValues);
    ExpectRedactions(Registry, {{"value-100000", "<redacted>"},
                                {"value-100001", "value-100001"},
                                {"value-100002", "value-100002"},
                                {"value-100003", "<redacted>"},
                                {"value-100257", "<redacted>"}});
}

TEST(SecretRegistry, ATextBuiltToDefeatTheScanLosesItsRestAfterTheBudget)
{
    // Every position of the text matches the value's first bytes and almost all of it,
    // so each comparison runs the value's length: the budget ends the scan, and what
    // is left of the text is not shown.
    FRegistry Registry;
    const FString Value = FString(FRegistry::MaxValueBytes - 1, 'a') + "b";
    Registry.Add(Value);
    const FString Text(2 * FRegistry::MaxValueBytes, 'a');
    const FString Out = Registry.Redact(Text);
    ASSERT_GE(Out.size(), FRegistry::Redacted.size());
    const size_t Kept = Out.size() - FRegistry::Redacted.size();
    EXPECT_EQ(Out.substr(Kept), FRegistry::Redacted);
    EXPECT_EQ(Out.substr(0, Kept), Text.substr(0, Kept));
    EXPECT_LE(Kept * FRegistry::MaxValueBytes,
              FRegistry::MaxCompareBytes + FRegistry::MaxValueBytes);
}

TEST(SecretRegistry, ValuesAddedOnOneThreadAreRedactedOnOthers)
{
    FRegistry Registry;
    constexpr int32 PerWriter = 100;
    const auto Value = [](int32 Writer, int32 Index)
    { return "w" + std::to_string(Writer) + "-secret-" + std::to_string(1000 + Index); };
    std::vector<std::thread> Threads;
    for (int32 Writer = 0; Writer < 2; ++Writer)
    {
        Threads.emplace_back(
            [&, Writer]
            {
                for (int32 Index = 0; Index < PerWriter; ++Index)
                {
                    Registry.Add(Value(Writer, Index));
                }
            });
    }
    std::vector<size_t> ReaderLeaks(2, 0);
    for (size_t Reader = 0; Reader < ReaderLeaks.size(); ++Reader)
    {
        Threads.emplace_back(
            [&, Reader]
            {
                // A value is either not known yet or redacted whole: never cut in two.
                for (int32 Index = 0; Index < PerWriter; ++Index)
                {
                    const FString Text = "[" + Value(static_cast<int32>(Reader), Index) + "]";
                    const FString Out = Registry.Redact(Text);
                    ReaderLeaks[Reader] += Out != Text && Out != "[<redacted>]";
                }
            });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    EXPECT_EQ(ReaderLeaks, std::vector<size_t>(2, 0));
    EXPECT_EQ(Registry.Num(), 2u * PerWriter);
    for (int32 Index = 0; Index < PerWriter; ++Index)
    {
        EXPECT_EQ(Registry.Redact(Value(1, Index)), "<redacted>");
    }
}
