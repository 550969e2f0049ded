// Reaches the backend client's private request writers for tests.
#pragma once

#include "Files.h"
#include "QuorvexApiClient.h"

// Static pass-throughs to FQuorvexApiClient's private members. The peer keeps no state of its own,
// so each call acts only on the client it is handed, and the JSON writers act on no client at all.
class FQuorvexApiClientTestPeer
{
public:
    static FString ConfigRequestToJson(const FQuorvexConfigRequest& Request)
    {
        return FQuorvexApiClient::ConfigRequestToJson(Request);
    }
    static FString GameEventRequestToJson(const FQuorvexGameEventRequest& Request)
    {
        return FQuorvexApiClient::GameEventRequestToJson(Request);
    }
    static FString EndSessionRequestToJson(const FQuorvexEndSessionRequest& Request)
    {
        return FQuorvexApiClient::EndSessionRequestToJson(Request);
    }

    static void PostJson(FQuorvexApiClient& Client, const FString& Url, const FString& Body,
                         FQuorvexHttpComplete OnComplete, bool bCancelable = true)
    {
        // The verb is always "POST", and bCancelable is passed on unchanged, true unless the test
        // says otherwise.
        Client.PostJsonAsync(Url, Body, std::move(OnComplete), "POST", bCancelable);
    }
    // Sends a file or bytes the way an upload does, optionally with a retry veto.
    static void SendContent(FQuorvexApiClient& Client, const FString& Url, const FString& Verb,
                            const FString& FilePath, const std::vector<uint8>& Bytes,
                            FQuorvexHttpComplete OnComplete,
                            std::function<bool(const FQuorvexHttpResult&)> Veto = nullptr)
    {
        // The body is built here the way an upload builds it: a file path, that file's size, and
        // in-memory bytes.
        auto Body = std::make_shared<FQuorvexApiClient::FRequestBody>();
        Body->FilePath = FilePath;
        // An empty FilePath means the body is only the in-memory Bytes, so FileBytes stays 0 and
        // no file size is read from disk.
        Body->FileBytes = FilePath.empty() ? 0 : IFileManager::Get().FileSize(FilePath);
        Body->Bytes = Bytes;
        // The content type is always application/zip, and the optional Veto is moved through to
        // the client's retry handling.
        Client.SendContentAsync(Url, "application/zip", Body, {}, "<zip>", std::move(OnComplete),
                                Verb, std::move(Veto), true);
    }
    static FString ApplyUploadTemplate(const FString& Template, const FString& SessionId,
                                       int64 SequenceNumber, int64 TimestampMs,
                                       const FString& FilePath, const FString& ObjectKey)
    {
        return FQuorvexApiClient::ApplyUploadTemplate(Template, SessionId, SequenceNumber,
                                                      TimestampMs, FilePath, ObjectKey);
    }
    static FString ExpandUploadUrlPath(const FString& Url, const FString& SessionId,
                                       int64 SequenceNumber, int64 TimestampMs,
                                       const FString& FilePath, const FString& ObjectKey)
    {
        return FQuorvexApiClient::ExpandUploadUrlPath(Url, SessionId, SequenceNumber, TimestampMs,
                                                      FilePath, ObjectKey);
    }
    static std::shared_ptr<FQuorvexConfigRequest> LastConfigPayload(const FQuorvexApiClient& Client)
    {
        // Returns the client's own shared pointer, so the test sees the very request object the
        // client keeps.
        return Client.LastConfigPayload;
    }
};
