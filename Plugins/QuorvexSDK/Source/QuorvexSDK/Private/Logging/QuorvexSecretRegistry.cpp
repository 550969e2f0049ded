#include "QuorvexSecretRegistry.h"

#include "UrlEncoding.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
// Every value is found by its first KeyBytes bytes, read as one integer.
constexpr size_t KeyBytes = 8;
static_assert(FQuorvexSecretRegistry::MinValueBytes >= KeyBytes);
constexpr size_t FilterBits = 4096;

uint64 KeyAt(const char* Bytes)
{
    uint64 Key = 0;
    std::memcpy(&Key, Bytes, KeyBytes);
    return Key;
}

size_t FilterBit(uint64 Key)
{
    static_assert(FilterBits == 1u << 12);
    return static_cast<size_t>((Key * 0x9E3779B97F4A7C15ull) >> (64 - 12));
}

// "{objectKey}" and the like are filled in per upload; they carry nothing secret.
bool IsBarePlaceholder(std::string_view Value)
{
    return Value.size() >= 2 && Value.front() == '{' && Value.back() == '}' &&
           Value.find_first_of("{} ", 1) == Value.size() - 1;
}

// Value as it stands inside a JSON string, written by a serializer that escapes '/' as
// "\/" or by one that leaves it.
FString JsonEscaped(std::string_view Value, bool bEscapeSlash)
{
    FString Out;
    Out.reserve(Value.size() + 8);
    for (const char C : Value)
    {
        const unsigned char Byte = static_cast<unsigned char>(C);
        if (C == '"' || C == '\\' || (C == '/' && bEscapeSlash))
        {
            Out += '\\';
            Out += C;
        }
        else if (Byte < 0x20)
        {
            char Escaped[8];
            std::snprintf(Escaped, sizeof(Escaped), "\\u%04x", Byte);
            Out += Escaped;
        }
        else
        {
            Out += C;
        }
    }
    return Out;
}

// The token of "<scheme> <token>" (as in "Bearer abc"), or empty.
std::string_view SchemeToken(std::string_view Value)
{
    const size_t Space = Value.find(' ');
    if (Space == std::string_view::npos || Space == 0)
    {
        return {};
    }
    for (const char C : Value.substr(0, Space))
    {
        if (!std::isalnum(static_cast<unsigned char>(C)) && C != '-')
        {
            return {};
        }
    }
    const size_t Token = Value.find_first_not_of(' ', Space);
    return Token == std::string_view::npos ? std::string_view() : Value.substr(Token);
}

FString ToLowerAscii(std::string_view Text)
{
    FString Out(Text);
    for (char& C : Out)
    {
        if (C >= 'A' && C <= 'Z')
        {
            C = static_cast<char>(C - 'A' + 'a');
        }
    }
    return Out;
}
} // namespace

// An immutable snapshot of the values, indexed for one pass over a text. Built under
// the registry's Mutex, then only read, by any thread.
struct FQuorvexSecretRegistry::FIndex
{
    struct FEntry
    {
        uint64 Key = 0;
        uint32 Value = 0; // into Values
    };

    // Shared with the registry and with older snapshots: a snapshot copies no text.
    std::vector<std::shared_ptr<const FString>> Values;
    std::vector<FEntry> Entries; // by key, the longest value first among equal keys
    std::bitset<FilterBits> Filter;

    explicit FIndex(const std::deque<std::shared_ptr<const FString>>& From)
        : Values(From.begin(), From.end())
    {
        Entries.reserve(Values.size());
        for (uint32 Value = 0; Value < Values.size(); ++Value)
        {
            const uint64 Key = KeyAt(Values[Value]->data());
            Entries.push_back({Key, Value});
            Filter.set(FilterBit(Key));
        }
        std::sort(Entries.begin(), Entries.end(),
                  [this](const FEntry& A, const FEntry& B) {
                      return A.Key != B.Key ? A.Key < B.Key
                                            : Values[A.Value]->size() > Values[B.Value]->size();
                  });
    }

    FString Redact(std::string_view Text, bool bCutShort) const;
};

namespace
{
// The output of one redaction: the text, with runs of it replaced by one marker each.
// Runs arrive by their start, in order; one that starts inside the last is merged into it.
// Lives on the stack of the redacting thread.
class FRedactedText
{
public:
    explicit FRedactedText(std::string_view InText) : Text(InText) { Out.reserve(Text.size()); }

    void Cover(size_t Begin, size_t End)
    {
        if (bInRun && Begin <= RunEnd)
        {
            RunEnd = std::max(RunEnd, End);
            return;
        }
        CloseRun();
        Out.append(Text.substr(Copied, Begin - Copied));
        bInRun = true;
        RunEnd = End;
    }

    FString Finish()
    {
        CloseRun();
        Out.append(Text.substr(Copied));
        return std::move(Out);
    }

private:
    void CloseRun()
    {
        if (bInRun)
        {
            Out += FQuorvexSecretRegistry::Redacted;
            Copied = RunEnd;
            bInRun = false;
        }
    }

    std::string_view Text;
    FString Out;
    size_t Copied = 0; // Text before this is in Out or covered by a marker
    size_t RunEnd = 0; // end of the run being covered, while bInRun
    bool bInRun = false;
};
} // namespace

FString FQuorvexSecretRegistry::FIndex::Redact(std::string_view Text, bool bCutShort) const
{
    FRedactedText Out(Text);
    const size_t Size = Text.size();
    size_t Budget = MaxCompareBytes;
    for (size_t At = 0; At + KeyBytes <= Size; ++At)
    {
        const uint64 Key = KeyAt(Text.data() + At);
        if (!Filter.test(FilterBit(Key)))
        {
            continue;
        }
        const auto Equal =
            std::equal_range(Entries.begin(), Entries.end(), FEntry{Key, 0},
                             [](const FEntry& A, const FEntry& B) { return A.Key < B.Key; });
        const size_t Room = Size - At;
        for (auto Entry = Equal.first; Entry != Equal.second; ++Entry)
        {
            const FString& Value = *Values[Entry->Value];
            if (Value.size() > Room && !bCutShort)
            {
                continue;
            }
            const size_t Length = std::min(Value.size(), Room);
            if (Length > Budget)
            {
                // Only a text built to defeat the scan gets here: it loses the rest.
                Out.Cover(At, Size);
                return Out.Finish();
            }
            Budget -= Length;
            if (std::memcmp(Text.data() + At, Value.data(), Length) == 0)
            {
                Out.Cover(At, At + Length);
                break;
            }
        }
    }
    if (bCutShort)
    {
        // The last few bytes, too few to hold a key, may still begin a value.
        const size_t First = Size >= KeyBytes ? Size - KeyBytes + 1 : 0;
        for (size_t At = First; At + MinCutTailBytes <= Size; ++At)
        {
            const std::string_view Tail = Text.substr(At);
            const bool bBeginsValue = std::any_of(Values.begin(), Values.end(),
                                                  [&](const std::shared_ptr<const FString>& Value)
                                                  { return Value->starts_with(Tail); });
            if (bBeginsValue)
            {
                Out.Cover(At, Size);
                break;
            }
        }
    }
    return Out.Finish();
}

FQuorvexSecretRegistry::FQuorvexSecretRegistry() = default;
FQuorvexSecretRegistry::~FQuorvexSecretRegistry() = default;

FQuorvexSecretRegistry& FQuorvexSecretRegistry::Get()
{
    // Never destroyed: threads may still log while the process exits.
    static FQuorvexSecretRegistry* const Registry = new FQuorvexSecretRegistry();
    return *Registry;
}

void FQuorvexSecretRegistry::Add(std::string_view Value)
{
    // A number (an expiry, a size) is no secret, and redacting it would cut into every
    // log line that carries a timestamp or a count beginning with its digits.
    const bool bNumber =
        std::all_of(Value.begin(), Value.end(), [](char C) { return C >= '0' && C <= '9'; });
    if (Value.size() < MinValueBytes || bNumber)
    {
        return;
    }
    std::lock_guard Lock(Mutex);
    for (const std::string_view Form : {Value, SchemeToken(Value)})
    {
        if (IsBarePlaceholder(Form))
        {
            continue;
        }
        AddOne(Form);
        AddOne(JsonEscaped(Form, false));
        AddOne(JsonEscaped(Form, true));
        AddOne(FGenericPlatformHttp::UrlEncode(Form));
        AddOne(FGenericPlatformHttp::UrlDecode(Form));
    }
    Rebuild();
}

void FQuorvexSecretRegistry::AddUrl(std::string_view Url)
{
    const size_t Query = Url.find('?');
    const std::string_view Path = Url.substr(0, Query);
    if (Query != std::string_view::npos)
    {
        const std::string_view Rest = Url.substr(Query + 1);
        const std::string_view Parameters = Rest.substr(0, Rest.find('#'));
        Add(Parameters);
        for (size_t Begin = 0; Begin <= Parameters.size();)
        {
            const size_t End = std::min(Parameters.find('&', Begin), Parameters.size());
            const std::string_view Parameter = Parameters.substr(Begin, End - Begin);
            const size_t Equals = Parameter.find('=');
            if (Equals != std::string_view::npos)
            {
                Add(Parameter.substr(Equals + 1));
            }
            Begin = End + 1;
        }
    }
    // A Backblaze upload URL carries its authorisation in the path.
    constexpr std::string_view Upload = "b2_upload_file/";
    const size_t At = ToLowerAscii(Path).find(Upload);
    if (At != FString::npos)
    {
        const std::string_view Tail = Path.substr(At + Upload.size());
        Add(Tail);
        Add(Tail.substr(Tail.rfind('/') + 1));
    }
}

void FQuorvexSecretRegistry::AddOne(std::string_view Value)
{
    if (Value.size() < MinValueBytes || Value.size() > MaxValueBytes)
    {
        return;
    }
    const auto Known =
        std::find_if(Values.begin(), Values.end(),
                     [&](const std::shared_ptr<const FString>& Kept) { return *Kept == Value; });
    if (Known != Values.end())
    {
        // Seen again: it is in use, so it is the last to be forgotten.
        std::shared_ptr<const FString> Again = *Known;
        Values.erase(Known);
        Values.push_back(std::move(Again));
        return;
    }
    Values.push_back(std::make_shared<const FString>(Value));
    while (Values.size() > MaxValues)
    {
        Values.pop_front();
    }
}

void FQuorvexSecretRegistry::Rebuild()
{
    Index = std::make_shared<const FIndex>(Values);
}

FString FQuorvexSecretRegistry::Redact(std::string_view Text, bool bCutShort) const
{
    std::shared_ptr<const FIndex> Current;
    {
        std::lock_guard Lock(Mutex);
        Current = Index;
    }
    if (!Current || Current->Values.empty())
    {
        return FString(Text);
    }
    return Current->Redact(Text, bCutShort);
}

size_t FQuorvexSecretRegistry::Num() const
{
    std::lock_guard Lock(Mutex);
    return Values.size();
}
