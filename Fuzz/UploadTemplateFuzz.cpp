// The placeholders of object keys and upload URLs. Whatever the values, an expanded URL
// keeps the query exactly as issued and gains no query or fragment of its own.
#include "FuzzSupport.h"

#include "QuorvexApiClientTestPeer.h"

namespace
{
std::size_t QueryStart(const FString& Url)
{
    return std::min(Url.find('?'), Url.find('#'));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    FFuzzInput Input(Data, Size);
    const std::int64_t Sequence = Input.I64();
    const std::int64_t Timestamp = Input.I64();
    const FString SessionId = Input.Line();
    const FString FilePath = Input.Line();
    const FString ObjectKey = Input.Line();
    const FString Template = Input.Remaining();

    FQuorvexApiClientTestPeer::ApplyUploadTemplate(Template, SessionId, Sequence, Timestamp,
                                                   FilePath, ObjectKey);
    const FString Url = FQuorvexApiClientTestPeer::ExpandUploadUrlPath(
        Template, SessionId, Sequence, Timestamp, FilePath, ObjectKey);
    const std::size_t Before = QueryStart(Template);
    const std::size_t After = QueryStart(Url);
    FUZZ_CHECK((Before == FString::npos) == (After == FString::npos));
    if (Before != FString::npos)
    {
        FUZZ_CHECK(Url.substr(After) == Template.substr(Before));
    }
    return 0;
}
