// The credential values the SDK was handed, remembered so that they can be taken out of
// any text wherever they stand. Key-based redaction only finds a credential under a key
// it knows; a server that repeats a signature or a token in prose ("signature <value>
// rejected"), as object stores do with the request they refused, would otherwise put it
// into a log line or into the message handed to the host.
//
// Bounded: at most MaxValues values are kept, each form of a value counting as one (the
// oldest are forgotten first), none longer than MaxValueBytes; values shorter than MinValueBytes
// are not kept, so ordinary words are never redacted. Redact is linear in its text plus at most
// MaxCompareBytes of comparisons; a text that would need more is redacted from there to its end.
//
// Thread-safe: values are added by whichever thread reads credentials (the game thread)
// and texts are redacted on every thread that logs. Add builds a new immutable index
// under Mutex; Redact takes the current index under Mutex and scans without it.
#pragma once

#include "CoreTypes.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

class FQuorvexSecretRegistry
{
public:
    static constexpr size_t MinValueBytes = 8;
    static constexpr size_t MaxValueBytes = 4096;
    static constexpr size_t MaxValues = 256;
    static constexpr size_t MaxCompareBytes = 1u << 20;
    // A text cut short that ends in the first bytes of a value loses them from this many on.
    static constexpr size_t MinCutTailBytes = 4;
    static constexpr std::string_view Redacted = "<redacted>";

    FQuorvexSecretRegistry();
    ~FQuorvexSecretRegistry();
    FQuorvexSecretRegistry(const FQuorvexSecretRegistry&) = delete;
    FQuorvexSecretRegistry& operator=(const FQuorvexSecretRegistry&) = delete;

    // The process-wide registry the credential reader feeds and every redaction consults.
    static FQuorvexSecretRegistry& Get();

    // Remembers Value and the forms a server may echo it in: JSON-escaped (with and
    // without "\/"), percent-encoded and percent-decoded, and for "<scheme> <token>" the
    // token alone. A bare placeholder such as "{authorizationToken}" is not a secret, nor
    // is a plain number (an expiry in a signed URL's query).
    void Add(std::string_view Value);
    // Remembers the secret parts of an upload URL: its whole query, the value of every
    // query parameter, and the path after "b2_upload_file/" of a Backblaze upload URL.
    void AddUrl(std::string_view Url);

    // Text with every remembered value replaced by Redacted. bCutShort says Text is the
    // head of a longer text: a tail that begins a remembered value is replaced too.
    FString Redact(std::string_view Text, bool bCutShort = false) const;

    // How many values (forms included) are remembered.
    size_t Num() const;

private:
    struct FIndex;

    void AddOne(std::string_view Value);
    void Rebuild();

    mutable std::mutex Mutex; // any thread
    // Every form counts as one value. Guarded by Mutex; oldest first.
    std::deque<std::shared_ptr<const FString>> Values;
    // Guarded by Mutex; replaced whole by Add, never changed, scanned by any thread.
    std::shared_ptr<const FIndex> Index;
};
