// Upload credentials from a server, and the upload each one builds. Input: a sequence
// number, a timestamp, a session id line, a file path line, then the credentials' JSON.
#include "FuzzSupport.h"

#include "JsonSerializer.h"
#include "QuorvexApiClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    FFuzzInput Input(Data, Size);
    const std::int64_t Sequence = Input.I64();
    const std::int64_t Timestamp = Input.I64();
    const FString SessionId = Input.Line();
    const FString FilePath = Input.Line();
    FJsonObjectPtr Object;
    if (!FJsonSerializer::Deserialize(Input.Remaining(), Object) || !Object)
    {
        return 0;
    }
    FQuorvexUploadCredentials Credentials;
    if (!FQuorvexApiClient::ParseUploadCredentials(Object, Credentials))
    {
        return 0;
    }
    FQuorvexApiClient::ShouldRefreshCredentialsBeforeExpiry(Credentials);
    FQuorvexUploadTarget Target;
    FQuorvexApiClient::TryBuildUploadTarget(Credentials, SessionId, Sequence, Timestamp, FilePath,
                                            Target);
    return 0;
}
