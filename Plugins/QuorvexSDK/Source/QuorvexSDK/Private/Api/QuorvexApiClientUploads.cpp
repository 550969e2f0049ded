// Object-store uploads: what exactly to send for one batch archive (a GCS form, or
// the raw archive with B2 headers) and sending it.
#include "QuorvexApiClient.h"

#include "Files.h"
#include "Guid.h"
#include "Hashing.h"
#include "QuorvexLog.h"
#include "QuorvexMultipartFormBuilder.h"
#include "StringUtils.h"
#include "Tasks.h"
#include "UrlEncoding.h"

namespace
{
// The SHA1 is fed in 64 KiB chunks, so an archive is never held in memory whole.
constexpr int64 HashChunkBytes = 64 * 1024;

void PrepareGcsForm(const FQuorvexUploadTarget& Target, const FString& ZipPath,
                    FQuorvexPreparedUpload& Out)
{
    if (Target.FormFields.IsEmpty())
    {
        Out.Error = "Media upload form fields are missing for GCS";
        QUORVEX_LOG(Error, "QuorvexSDK: %s", Out.Error.c_str());
        return;
    }
    // The multipart body is written next to the archive under a fresh GUID name, so two uploads of
    // one directory do not share a body file.
    const FString BodyPath =
        FPaths::Combine(FPaths::GetPath(ZipPath),
                        "multipart_" + FGuid::NewGuid().ToString(EGuidFormats::Digits) + ".bin");
    auto Builder = std::make_shared<FQuorvexMultipartFormBuilder>();
    if (!Builder->Build(Target.FormFields, ZipPath, FPaths::GetCleanFilename(ZipPath),
                        "application/zip", BodyPath))
    {
        Out.Error = "Could not assemble the GCS multipart body";
        QUORVEX_LOG(Error, "QuorvexSDK: %s", Out.Error.c_str());
        return;
    }
    Out.BodyFilePath = Builder->GetBodyPath();
    // A negative file size is clamped to 0 before it is reported.
    Out.BodyBytes = std::max<int64>(0, IFileManager::Get().FileSize(Out.BodyFilePath));
    Out.ContentType = Builder->GetContentType();
    Out.LogBody = "<gcs multipart body: " + Target.ObjectKey + ">";
    // The policy travels in the form fields; the target's headers are not sent.
    Out.MultipartBody = std::move(Builder);
}

} // namespace

FString FQuorvexApiClient::ComputeFileSha1Hex(const FString& Path)
{
    std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    if (!Reader)
    {
        // An empty string marks failure, whether the file could not be opened or a read went
        // wrong.
        return {};
    }
    FSHA1 Hash;
    std::vector<uint8> Buffer(static_cast<size_t>(HashChunkBytes));
    for (int64 Left = Reader->TotalSize(); Left > 0;)
    {
        const int64 Chunk = std::min(Left, HashChunkBytes);
        Reader->Serialize(Buffer.data(), Chunk);
        if (Reader->IsError())
        {
            return {};
        }
        Hash.Update(Buffer.data(), static_cast<size_t>(Chunk));
        Left -= Chunk;
    }
    // Lowercase hex, two characters per digest byte. An empty file still yields the digest of no
    // input, which is not an empty string.
    const FSHA1::FDigest Digest = Hash.Final();
    FString Hex;
    for (const uint8 Byte : Digest)
    {
        Hex += FStringUtils::Printf("%02x", Byte);
    }
    return Hex;
}

void FQuorvexApiClient::PrepareUploadBody(const FQuorvexUploadTarget& Target,
                                          const FString& ZipPath, FQuorvexPreparedUpload& Out)
{
    // Out is reset first, so an error return never carries stale fields from an earlier use.
    Out = FQuorvexPreparedUpload();
    if (Target.UploadUrl.empty())
    {
        Out.Error = "Upload URL is empty";
        return;
    }
    if (!IFileManager::Get().FileExists(ZipPath))
    {
        Out.Error = FStringUtils::Printf("Upload payload missing: %s", ZipPath.c_str());
        QUORVEX_LOG(Error, "QuorvexSDK: %s", Out.Error.c_str());
        return;
    }
    // The verb defaults to POST when the target names none.
    Out.Verb = Target.Verb.empty() ? FString("POST") : Target.Verb;
    if (IsGcsProvider(Target.StorageProvider))
    {
        PrepareGcsForm(Target, ZipPath, Out);
        return;
    }
    Out.Headers = Target.Headers;
    if (!Target.AuthorizationToken.empty())
    {
        const FString* Given = Out.Headers.Find("Authorization");
        // The token fills the Authorization header when that header is missing, empty, or the
        // literal placeholder "{authorizationToken}" in any case. A concrete value from the store
        // is kept.
        if (!Given || Given->empty() ||
            FStringUtils::EqualsIgnoreCase(*Given, "{authorizationToken}"))
        {
            Out.Headers.Add("Authorization", Target.AuthorizationToken);
        }
    }
    if (!Target.ObjectKey.empty())
    {
        Out.Headers.Add("X-Bz-File-Name", FGenericPlatformHttp::UrlEncode(Target.ObjectKey));
    }
    // This is true only when there is no token, no object key and no X-Bz header. A plain signed
    // URL, for example, then skips reading the archive for a hash.
    const bool bNothingAsksForAHash =
        Target.AuthorizationToken.empty() && Target.ObjectKey.empty() &&
        !Out.Headers.Contains("X-Bz-File-Name") && !Out.Headers.Contains("X-Bz-Content-Sha1");
    // A SHA1 the store already supplied is kept and not recomputed.
    if (!bNothingAsksForAHash && !Out.Headers.Contains("X-Bz-Content-Sha1"))
    {
        const FString Sha1 = ComputeFileSha1Hex(ZipPath);
        if (Sha1.empty())
        {
            Out.Error = "Media upload SHA1 calculation failed";
            QUORVEX_LOG(Error, "QuorvexSDK: %s path=%s", Out.Error.c_str(), ZipPath.c_str());
            return;
        }
        Out.Headers.Add("X-Bz-Content-Sha1", Sha1);
    }
    Out.ContentType = "application/zip";
    // A non-empty Content-Type header given by the store overrides the application/zip default.
    if (const FString* Given = Out.Headers.Find("Content-Type"); Given && !Given->empty())
    {
        Out.ContentType = *Given;
    }
    // The archive itself is streamed as the body. Nothing is copied.
    Out.BodyFilePath = ZipPath;
    Out.BodyBytes = std::max<int64>(0, IFileManager::Get().FileSize(ZipPath));
    Out.LogBody = "<zip body: " + Target.ObjectKey + ">";
}

void FQuorvexApiClient::SendPreparedUploadAsync(const FQuorvexUploadTarget& Target,
                                                FQuorvexPreparedUpload Prepared,
                                                FQuorvexHttpComplete OnComplete)
{
    // A preparation error ends the upload without any request.
    if (!Prepared.Error.empty())
    {
        FQuorvexHttpResult Failed;
        Failed.Error = Prepared.Error;
        // Like every completion, in a later game-thread task and never inside the call.
        AsyncTask(ENamedThreads::GameThread,
                  [OnComplete = std::move(OnComplete), Failed]
                  {
                      if (OnComplete)
                      {
                          OnComplete(Failed);
                      }
                  });
        return;
    }
    auto Body = std::make_shared<FRequestBody>();
    Body->FilePath = Prepared.BodyFilePath;
    Body->FileBytes = Prepared.BodyBytes;
    QUORVEX_LOG_DEBUG("QuorvexSDK: UploadEventZip (%s) -> %s objectKey=%s bytes=%lld",
                      Prepared.MultipartBody ? "GCS" : "B2", Prepared.Verb.c_str(),
                      Target.ObjectKey.c_str(), static_cast<long long>(Prepared.BodyBytes));
    // The completion keeps a GCS body file alive until the result is delivered.
    FQuorvexHttpComplete Complete =
        [OnComplete = std::move(OnComplete),
         Multipart = std::move(Prepared.MultipartBody)](const FQuorvexHttpResult& Result) mutable
    {
        // The caller's callback runs first. The multipart body, and with it the body file, is
        // released only afterwards.
        if (OnComplete)
        {
            OnComplete(Result);
        }
        if (Multipart)
        {
            // The last reference deletes the body file: on a worker, off the game thread.
            AsyncTask(ENamedThreads::AnyBackgroundThreadNormalTask,
                      [Body = std::move(Multipart)]() mutable { Body.reset(); });
        }
    };
    // A 503 from the store is delivered without a retry. The chain is cancelable and marked as a
    // store upload, so CancelInFlightRequests(true) spares it.
    SendContentAsync(
        Target.UploadUrl, Prepared.ContentType, std::move(Body), Prepared.Headers, Prepared.LogBody,
        std::move(Complete), Prepared.Verb,
        [](const FQuorvexHttpResult& Result) { return Result.StatusCode == 503; }, true,
        /*bStoreUpload=*/true);
}

void FQuorvexApiClient::UploadEventZipAsync(const FQuorvexUploadTarget& Target,
                                            const FString& ZipPath, FQuorvexHttpComplete OnComplete)
{
    FQuorvexPreparedUpload Prepared;
    // Preparing fills the body or an error, and sending reports either one through OnComplete in a
    // later task.
    PrepareUploadBody(Target, ZipPath, Prepared);
    SendPreparedUploadAsync(Target, std::move(Prepared), std::move(OnComplete));
}
