/*
 * Helpers the store handlers share: the raw path and query parameters from the request target,
 * whether a body's length was declared, streaming a body into an upload whether it arrives live or
 * buffered, the current time, and the checks every object name must pass. Each is a free function
 * with no shared state; DevBackendObjectNameProblem relies on DevBackendIsValidUtf8.
 */
#include "DateTime.h"
#include "DevBackendStores.h"
#include "StringUtils.h"
#include "UrlEncoding.h"

std::string DevBackendRawPath(const FDevBackendRequest& Request)
{
    // With no '?', find returns npos and substr keeps the whole target.
    return Request.Target.substr(0, Request.Target.find('?'));
}

std::string DevBackendQueryValue(const FDevBackendRequest& Request, const std::string& Name)
{
    const std::size_t Question = Request.Target.find('?');
    if (Question == std::string::npos)
    {
        return {};
    }
    // Names are compared after percent-decoding and with case. The first match wins, so "a=1&a=2"
    // gives "1", and a bare "a" gives an empty value, the same as an absent parameter.
    for (const std::string& Pair :
         FStringUtils::Split(std::string_view(Request.Target).substr(Question + 1), "&"))
    {
        const std::size_t Equals = Pair.find('=');
        if (FGenericPlatformHttp::UrlDecode(Pair.substr(0, Equals)) == Name)
        {
            return Equals == std::string::npos
                       ? std::string()
                       : FGenericPlatformHttp::UrlDecode(Pair.substr(Equals + 1));
        }
    }
    return {};
}

bool DevBackendHasContentLength(const FDevBackendRequest& Request)
{
    const std::string Length = FindDevBackendHeader(Request.Headers, "Content-Length");
    const std::string Encoding = FindDevBackendHeader(Request.Headers, "Transfer-Encoding");
    // Any Transfer-Encoding header disqualifies the body, and Content-Length must be all digits,
    // so "-1" or "10 " fails.
    return !Length.empty() && FStringUtils::IsAllDigits(Length) && Encoding.empty();
}

bool DevBackendReceiveInto(const FDevBackendRequest& Request, FDevBackendUpload& Upload)
{
    // A buffered body is written whole and always counts as received.
    if (!Request.Connection)
    {
        Upload.Write(Request.Body.data(), Request.Body.size());
        return true;
    }
    // The sink keeps accepting after a failed write (which Finish reports) so that the
    // body is consumed.
    return Request.Connection->ReadBody(
        [&Upload](const char* Data, std::size_t Size)
        {
            Upload.Write(Data, Size);
            return true;
        });
}

std::int64_t DevBackendNowMicros()
{
    return FDateTime::UtcNow().ToUnixMicroseconds();
}

bool DevBackendIsValidUtf8(std::string_view Text)
{
    for (std::size_t I = 0; I < Text.size();)
    {
        const auto Lead = static_cast<unsigned char>(Text[I]);
        // The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2,
        // 1110xxxx gives 3 and 11110xxx gives 4. Anything else, a stray continuation byte
        // included, gives 0. For example "é" is C3 A9: C3 >> 5 is 6, so the length is 2, and A9 >>
        // 6 is 2, a valid continuation.
        const std::size_t Length = Lead < 0x80           ? 1
                                   : (Lead >> 5) == 0x6  ? 2
                                   : (Lead >> 4) == 0xe  ? 3
                                   : (Lead >> 3) == 0x1e ? 4
                                                         : 0;
        // A sequence cut short by the end of the text also fails.
        if (Length == 0 || I + Length > Text.size())
        {
            return false;
        }
        for (std::size_t K = 1; K < Length; ++K)
        {
            if ((static_cast<unsigned char>(Text[I + K]) >> 6) != 0x2)
            {
                return false;
            }
        }
        I += Length;
    }
    return true;
}

std::string DevBackendObjectNameProblem(std::string_view Name)
{
    // The checks run in this order, so a name with several problems reports only the first.
    if (Name.empty() || Name.size() > DevBackendMaxObjectNameBytes)
    {
        return "Object names must be 1 to 1024 bytes of UTF-8";
    }
    if (!DevBackendIsValidUtf8(Name))
    {
        return "Object names must be valid UTF-8";
    }
    for (const char C : Name)
    {
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7f)
        {
            return "Object names must not contain control characters";
        }
    }
    // front() is safe here because empty names were refused above.
    if (Name.front() == '/' || Name.find('\\') != std::string_view::npos)
    {
        return "Object names must not start with '/' or contain '\\'";
    }
    // Empty segments, as in "a//b" or a trailing "/", pass. Only whole "." and ".." segments are
    // refused, so "a/../b" fails but "a/..b" passes.
    for (const std::string& Segment : FStringUtils::Split(Name, "/"))
    {
        if (Segment == "." || Segment == "..")
        {
            return "Object names must not contain '.' or '..' segments";
        }
    }
    return {};
}
