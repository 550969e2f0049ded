// The session-create answer: whatever the body, a session is only taken with an id
// that is safe to put into a URL path.
#include "FuzzSupport.h"

#include "QuorvexApiClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const FString Body(reinterpret_cast<const char*>(Data), Size);
    FQuorvexSessionData Session;
    FString Error;
    if (FQuorvexApiClient::ParseSessionResponse(Body, Session, Error))
    {
        FUZZ_CHECK(FQuorvexApiClient::IsUsableSessionId(Session.SessionId));
        FQuorvexApiClient::ShouldRefreshCredentialsBeforeExpiry(Session.UploadCredentials);
    }
    else
    {
        FUZZ_CHECK(!Error.empty());
    }
    return 0;
}
