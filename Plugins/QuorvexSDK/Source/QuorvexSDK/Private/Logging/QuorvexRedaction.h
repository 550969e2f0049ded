// Keeping credentials and hostile server text out of logs and out of what the host
// is handed. Every function is linear in its input and callable on any thread; besides
// their input, they read only the credential values the SDK holds
// (QuorvexSecretRegistry.h).
#pragma once

#include "CoreTypes.h"

#include <string_view>

namespace QuorvexRedaction
{
// At most this many bytes of server text are kept for a log line or a completion.
inline constexpr size_t MaxServerTextBytes = 2048;

// The text with every credential replaced by "<redacted>": the string values of the
// members "authorizationToken", "uploadUrl", "Authorization" and of the other
// credential keys, every string value inside "formFields" and "requiredHeaders",
// the query of every URL, the tail of a Backblaze upload URL, every credential value
// the SDK holds wherever it stands (RedactKnownSecrets) and the credentials of
// "Bearer ..." and "Authorization: ..." in prose (RedactAuthorizationProse).
FString RedactSecrets(std::string_view Text);

// Every credential value the SDK was handed (FQuorvexSecretRegistry) replaced, wherever
// it stands. bCutShort: Text is the head of a longer text, and a tail that begins such
// a value goes too.
FString RedactKnownSecrets(std::string_view Text, bool bCutShort = false);

// The token after "Bearer " and the credentials after "Authorization:" or
// "Authorization=" (up to the end of the line, a quote or a bracket; a known scheme
// name such as "Bearer" or "Basic" stays) replaced, as a server writes them in prose.
FString RedactAuthorizationProse(std::string_view Text);

// What every SDK log line goes through before it is written: known credential values,
// authorization prose and URL queries redacted, then control characters escaped.
// bCutShort: Text is the head of a longer line.
FString RedactLogLine(std::string_view Text, bool bCutShort);

// The query of every "scheme://" URL in Text replaced by "<redacted>".
FString RedactUrlQueries(std::string_view Text);

// RedactSecrets over the first MaxServerTextBytes of Text; a longer text ends with
// a note of its full length.
FString RedactBounded(std::string_view Text);

// Control characters (CR, LF, ESC, DEL, ...) written as visible escapes, so server
// text cannot break or forge a log line.
FString EscapeControlCharacters(std::string_view Text);
} // namespace QuorvexRedaction
