// The readers of any answer: heartbeat, refresh, and the classifiers that decide what a
// failed upload or session create means. Input: flags, a status code, then the body.
#include "FuzzSupport.h"

#include "QuorvexApiClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    FFuzzInput Input(Data, Size);
    const std::uint8_t Flags = Input.Byte();
    FQuorvexHttpResult Result;
    Result.StatusCode = Input.U16() % 1000;
    Result.bSuccess = Result.StatusCode >= 200 && Result.StatusCode < 300;
    Result.bTimedOut = (Flags & 1) != 0;
    Result.bCanceled = (Flags & 2) != 0;
    Result.Error = (Flags & 4) != 0 ? Input.Line() : FString();
    Result.ResponseBody = Input.Remaining();

    bool bHttpSuccess = false;
    FString Code;
    FString Message;
    FQuorvexApiClient::ParseHeartbeatAlive(Result, bHttpSuccess, Code, Message);
    FQuorvexApiClient::ClassifyUploadFailure(Result);
    FQuorvexApiClient::IsInactiveSessionResponse(Result);
    FQuorvexApiClient::IsTerminalSessionCreateResponse(Result, Code, Message);

    FQuorvexUploadCredentials Credentials;
    FString Error;
    if (FQuorvexApiClient::ParseRefreshedCredentials(Result.ResponseBody, Credentials, Error))
    {
        FUZZ_CHECK(!Credentials.UploadUrl.empty());
    }
    return 0;
}
