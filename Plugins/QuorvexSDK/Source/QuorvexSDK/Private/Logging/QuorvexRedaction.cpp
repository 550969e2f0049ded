#include "QuorvexRedaction.h"

#include "JsonSerializer.h"
#include "QuorvexSecretRegistry.h"
#include "StringUtils.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace
{
constexpr std::string_view Redacted = "<redacted>";

char LowerAscii(char C)
{
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

// Inline and size-first: it runs for every key of every body.
bool EqualsNoCase(std::string_view A, std::string_view B)
{
    if (A.size() != B.size())
    {
        return false;
    }
    for (size_t Index = 0; Index < A.size(); ++Index)
    {
        if (LowerAscii(A[Index]) != LowerAscii(B[Index]))
        {
            return false;
        }
    }
    return true;
}

bool IsAnyOf(std::string_view Key, std::initializer_list<std::string_view> Names)
{
    for (const std::string_view Name : Names)
    {
        if (EqualsNoCase(Key, Name))
        {
            return true;
        }
    }
    return false;
}

// Members whose value is a credential.
bool IsSecretKey(std::string_view Key)
{
    return IsAnyOf(Key, {"authorizationToken", "uploadUrl", "Authorization", "accessToken", "token",
                         "signature", "policy", "x-goog-signature", "x-goog-credential",
                         "x-amz-signature", "x-amz-credential", "x-amz-security-token"});
}

// Members whose object or array holds credentials in every string value.
bool IsSecretContainerKey(std::string_view Key)
{
    return IsAnyOf(Key, {"formFields", "requiredHeaders", "headers"});
}

bool IsStructural(char C)
{
    return C == '"' || C == '{' || C == '}' || C == '[' || C == ']' || C == ',';
}

bool IsSpace(char C)
{
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// How deep JSON carried inside a JSON string (an error echoing a request body, itself
// echoed) is looked into. Each level is one more pass over its strings only.
constexpr int MaxEncodedLevels = 2;

// The text of a JSON string's content with its escapes undone, except \uXXXX, which
// stays as written.
FString UnescapeJsonString(std::string_view Content)
{
    FString Out;
    Out.reserve(Content.size());
    for (size_t At = 0; At < Content.size(); ++At)
    {
        if (Content[At] != '\\' || At + 1 == Content.size())
        {
            Out += Content[At];
            continue;
        }
        const char Next = Content[++At];
        switch (Next)
        {
        case 'n':
            Out += '\n';
            break;
        case 'r':
            Out += '\r';
            break;
        case 't':
            Out += '\t';
            break;
        case 'u':
            Out += "\\u";
            break;
        default:
            Out += Next; // \" \\ \/ and anything unknown
            break;
        }
    }
    return Out;
}

// One pass over JSON-looking text: keys stay, credential values go. Text that is
// not JSON passes through, except for the strings a credential key announces. A
// string value that itself holds escaped JSON is scrubbed the same way, so a
// credential record echoed as text is caught too.
class FJsonSecretScrubber
{
public:
    // Writes into InOut (emptied first), so a caller can reuse its capacity.
    FJsonSecretScrubber(std::string_view InText, FString& InOut, int InLevel = 0)
        : Text(InText), Out(InOut), Level(InLevel)
    {
    }

    void Run()
    {
        Out.clear();
        Out.reserve(Text.size());
        size_t At = 0;
        while (At < Text.size())
        {
            At = Text[At] == '"' ? TakeString(At) : TakeOther(At);
        }
    }

private:
    bool InSecretContainer() const { return ContainerDepth >= 0; }

    // Index one past the closing quote of the string opening at Open, or npos.
    size_t FindStringEnd(size_t Open) const
    {
        for (size_t At = Open + 1; At < Text.size(); ++At)
        {
            if (Text[At] == '\\')
            {
                ++At;
            }
            else if (Text[At] == '"')
            {
                return At + 1;
            }
        }
        return std::string_view::npos;
    }

    size_t TakeString(size_t Open)
    {
        const size_t End = FindStringEnd(Open);
        const bool bSecretValue = bRedactNextValue || InSecretContainer();
        if (End == std::string_view::npos)
        {
            // A cut-off value still must not show what it began with.
            if (bSecretValue)
            {
                Out.append("\"").append(Redacted);
            }
            else
            {
                AppendValue(Text.substr(Open + 1));
                Out.pop_back(); // no closing quote that the text did not have
            }
            return Text.size();
        }
        size_t Next = End;
        while (Next < Text.size() && IsSpace(Text[Next]))
        {
            ++Next;
        }
        // The string right after a credential's key is its value, whatever follows it
        // ("token": "abc": ... must not pass the secret off as the next key).
        const bool bKey = !bRedactNextValue && Next < Text.size() && Text[Next] == ':';
        if (bKey)
        {
            Out.append(Text.substr(Open, End - Open));
            const std::string_view Key = Text.substr(Open + 1, End - Open - 2);
            if (!InSecretContainer())
            {
                bRedactNextValue = IsSecretKey(Key);
                bContainerNext = IsSecretContainerKey(Key);
            }
            return End;
        }
        if (bSecretValue)
        {
            Out.append("\"").append(Redacted).append("\"");
        }
        else
        {
            AppendValue(Text.substr(Open + 1, End - Open - 2));
        }
        bRedactNextValue = false;
        bContainerNext = false;
        return End;
    }

    // A string value that is not a credential, quoted; escaped JSON inside is scrubbed.
    void AppendValue(std::string_view Content)
    {
        if (Level < MaxEncodedLevels && Content.find("\\\"") != std::string_view::npos)
        {
            FString Inner;
            FJsonSecretScrubber(UnescapeJsonString(Content), Inner, Level + 1).Run();
            Out += FJsonSerializer::QuoteString(Inner);
        }
        else
        {
            Out.append("\"").append(Content).append("\"");
        }
    }

    // Copies a run of plain characters at once; acts on the structural ones.
    size_t TakeOther(size_t At)
    {
        size_t Run = At;
        while (Run < Text.size() && !IsStructural(Text[Run]))
        {
            ++Run;
        }
        if (Run > At)
        {
            Out.append(Text.substr(At, Run - At));
            return Run;
        }
        const char C = Text[At];
        Out += C;
        if (C == '{' || C == '[')
        {
            ++Depth;
            if ((bContainerNext || bRedactNextValue) && !InSecretContainer())
            {
                ContainerDepth = Depth - 1;
            }
            bRedactNextValue = false;
            bContainerNext = false;
        }
        else if (C == '}' || C == ']')
        {
            --Depth;
            if (InSecretContainer() && Depth <= ContainerDepth)
            {
                ContainerDepth = -1;
            }
        }
        else if (C == ',')
        {
            bRedactNextValue = false;
            bContainerNext = false;
        }
        return At + 1;
    }

    std::string_view Text;
    FString& Out;
    int Level = 0; // how many JSON strings the text sits in
    int64 Depth = 0;
    int64 ContainerDepth = -1; // depth outside the secret container being walked, or -1
    bool bRedactNextValue = false;
    bool bContainerNext = false;
};

bool EndsUrl(char C)
{
    return IsSpace(C) || C == '"' || C == '\'' || C == '<' || C == '>' || C == '\\' || C == '`';
}

// Jumps between occurrences of Needle's first character (either case) with memchr.
size_t FindNoCase(std::string_view Text, std::string_view Needle, size_t From)
{
    const char First = LowerAscii(Needle[0]);
    const char Other = static_cast<char>(std::toupper(static_cast<unsigned char>(First)));
    size_t At = From;
    while (At + Needle.size() <= Text.size())
    {
        const void* HitLower = std::memchr(Text.data() + At, First, Text.size() - At);
        const void* HitUpper =
            Other == First ? nullptr : std::memchr(Text.data() + At, Other, Text.size() - At);
        const char* Hit = static_cast<const char*>(HitLower);
        if (!Hit || (HitUpper && static_cast<const char*>(HitUpper) < Hit))
        {
            Hit = static_cast<const char*>(HitUpper);
        }
        if (!Hit)
        {
            return std::string_view::npos;
        }
        At = static_cast<size_t>(Hit - Text.data());
        if (At + Needle.size() <= Text.size() &&
            EqualsNoCase(Text.substr(At, Needle.size()), Needle))
        {
            return At;
        }
        ++At;
    }
    return std::string_view::npos;
}

bool IsAlnumAscii(char C)
{
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9');
}

// The characters of an RFC 6750 bearer token, before its '=' padding.
bool IsToken68(char C)
{
    return IsAlnumAscii(C) || C == '-' || C == '.' || C == '_' || C == '~' || C == '+' || C == '/';
}

// Where credentials written in prose after "Authorization:" end: the end of the line,
// a quote, a bracket, or an escape of the JSON string they sit in.
bool EndsProseCredentials(char C)
{
    return C == '\r' || C == '\n' || C == '"' || C == '\'' || C == '`' || C == '<' || C == '>' ||
           C == '\\' || C == '}' || C == ']';
}

// Authorization schemes whose name is kept readable; what follows them is the credential.
bool IsAuthorizationScheme(std::string_view Word)
{
    return IsAnyOf(Word, {"Bearer", "Basic", "Digest", "Token", "Negotiate", "NTLM", "OAuth", "AWS",
                          "AWS4-HMAC-SHA256", "GOOG4-HMAC-SHA256", "GOOG4-RSA-SHA256"});
}

bool StartsWithNoCase(std::string_view Text, size_t At, std::string_view Prefix)
{
    return Text.size() - At >= Prefix.size() &&
           EqualsNoCase(Text.substr(At, Prefix.size()), Prefix);
}

size_t SkipBlanks(std::string_view Text, size_t At)
{
    while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t'))
    {
        ++At;
    }
    return At;
}

// The token of "Bearer <token>" starting at At (the "B"), as [Begin, End); empty if none.
std::pair<size_t, size_t> BearerToken(std::string_view Text, size_t At)
{
    constexpr std::string_view Bearer = "Bearer";
    const size_t Begin = SkipBlanks(Text, At + Bearer.size());
    if (Begin == At + Bearer.size())
    {
        return {Begin, Begin}; // "Bearers", "Bearer:" and the like
    }
    size_t End = Begin;
    while (End < Text.size() && IsToken68(Text[End]))
    {
        ++End;
    }
    while (End > Begin && End < Text.size() && Text[End] == '=')
    {
        ++End;
    }
    return {Begin, End};
}

// The credentials of "Authorization: <credentials>" starting at At (the "A"), as
// [Begin, End); empty if none.
std::pair<size_t, size_t> AuthorizationCredentials(std::string_view Text, size_t At)
{
    constexpr std::string_view Authorization = "Authorization";
    size_t Begin = SkipBlanks(Text, At + Authorization.size());
    if (Begin == Text.size() || (Text[Begin] != ':' && Text[Begin] != '='))
    {
        return {Begin, Begin};
    }
    Begin = SkipBlanks(Text, Begin + 1);
    if (Begin < Text.size() && (Text[Begin] == '"' || Text[Begin] == '\''))
    {
        ++Begin;
    }
    size_t Word = Begin;
    while (Word < Text.size() && (IsAlnumAscii(Text[Word]) || Text[Word] == '-'))
    {
        ++Word;
    }
    if (Word < Text.size() && Text[Word] == ' ' &&
        IsAuthorizationScheme(Text.substr(Begin, Word - Begin)))
    {
        Begin = SkipBlanks(Text, Word);
    }
    size_t End = Begin;
    while (End < Text.size() && !EndsProseCredentials(Text[End]))
    {
        ++End;
    }
    while (End > Begin && (Text[End - 1] == ' ' || Text[End - 1] == '\t'))
    {
        --End;
    }
    return {Begin, End};
}

// Both passes of RedactSecrets; bCutShort as for RedactKnownSecrets.
FString RedactSecretsIn(std::string_view Text, bool bCutShort)
{
    // Values the SDK holds go first, wherever they stand, and again at the end, where
    // the scrubber may have written an escaped one back in plain.
    const FString Known = QuorvexRedaction::RedactKnownSecrets(Text, bCutShort);
    // The intermediate text keeps its capacity per thread (up to a bound), so the
    // common small bodies allocate nothing for it.
    thread_local FString Scrubbed;
    FJsonSecretScrubber(Known, Scrubbed).Run();
    FString Out = QuorvexRedaction::RedactUrlQueries(Scrubbed);
    if (Scrubbed.capacity() > (QuorvexRedaction::MaxServerTextBytes << 4))
    {
        Scrubbed = FString(); // no huge buffer kept for the thread's life
    }
    // A Backblaze upload URL carries its authorisation in the path.
    const size_t Api = FindNoCase(Out, "/b2api/", 0);
    if (Api != std::string_view::npos)
    {
        const size_t Upload = FindNoCase(Out, "b2_upload_file", Api);
        if (Upload != std::string_view::npos)
        {
            Out.resize(Upload);
            Out += "<redacted-upload-url>";
        }
    }
    return QuorvexRedaction::RedactKnownSecrets(QuorvexRedaction::RedactAuthorizationProse(Out),
                                                bCutShort);
}
} // namespace

// Signed URLs carry their signature, credential and expiry in the query.
FString QuorvexRedaction::RedactUrlQueries(std::string_view Text)
{
    FString Out;
    Out.reserve(Text.size());
    size_t Copied = 0;
    size_t Search = 0;
    while (true)
    {
        const size_t Scheme = Text.find("://", Search);
        if (Scheme == std::string_view::npos)
        {
            break;
        }
        size_t End = Scheme + 3;
        size_t Query = std::string_view::npos;
        while (End < Text.size() && !EndsUrl(Text[End]))
        {
            if (Text[End] == '?' && Query == std::string_view::npos)
            {
                Query = End;
            }
            ++End;
        }
        if (Query != std::string_view::npos && Query + 1 < End)
        {
            Out.append(Text.substr(Copied, Query + 1 - Copied)).append(Redacted);
            Copied = End;
        }
        Search = End;
    }
    Out.append(Text.substr(Copied));
    return Out;
}

FString QuorvexRedaction::RedactSecrets(std::string_view Text)
{
    return RedactSecretsIn(Text, false);
}

FString QuorvexRedaction::RedactBounded(std::string_view Text)
{
    if (Text.size() <= MaxServerTextBytes)
    {
        return RedactSecretsIn(Text, false);
    }
    return RedactSecretsIn(Text.substr(0, MaxServerTextBytes), true) +
           FStringUtils::Printf(" [... %zu bytes in all]", Text.size());
}

FString QuorvexRedaction::RedactKnownSecrets(std::string_view Text, bool bCutShort)
{
    return FQuorvexSecretRegistry::Get().Redact(Text, bCutShort);
}

FString QuorvexRedaction::RedactAuthorizationProse(std::string_view Text)
{
    FString Out;
    size_t Copied = 0;
    size_t At = 0;
    while (At < Text.size())
    {
        const char First = LowerAscii(Text[At]);
        if ((First != 'b' && First != 'a') || (At > 0 && IsAlnumAscii(Text[At - 1])))
        {
            ++At;
            continue;
        }
        std::pair<size_t, size_t> Secret{At, At};
        if (StartsWithNoCase(Text, At, "Bearer"))
        {
            Secret = BearerToken(Text, At);
        }
        else if (StartsWithNoCase(Text, At, "Authorization"))
        {
            Secret = AuthorizationCredentials(Text, At);
        }
        const auto [Begin, End] = Secret;
        // Already redacted text starts with '<', which ends both kinds of credentials.
        if (End <= Begin)
        {
            ++At;
            continue;
        }
        if (Out.empty())
        {
            Out.reserve(Text.size());
        }
        Out.append(Text.substr(Copied, Begin - Copied)).append(Redacted);
        Copied = End;
        At = End;
    }
    if (Copied == 0)
    {
        return FString(Text);
    }
    Out.append(Text.substr(Copied));
    return Out;
}

FString QuorvexRedaction::RedactLogLine(std::string_view Text, bool bCutShort)
{
    return EscapeControlCharacters(
        RedactUrlQueries(RedactAuthorizationProse(RedactKnownSecrets(Text, bCutShort))));
}

FString QuorvexRedaction::EscapeControlCharacters(std::string_view Text)
{
    FString Out;
    Out.reserve(Text.size());
    for (const char C : Text)
    {
        const unsigned char Byte = static_cast<unsigned char>(C);
        if (Byte >= 0x20 && Byte != 0x7F)
        {
            Out += C;
        }
        else if (C == '\n')
        {
            Out += "\\n";
        }
        else if (C == '\r')
        {
            Out += "\\r";
        }
        else if (C == '\t')
        {
            Out += "\\t";
        }
        else
        {
            char Escaped[8];
            std::snprintf(Escaped, sizeof(Escaped), "\\x%02X", Byte);
            Out += Escaped;
        }
    }
    return Out;
}
