// Whole sessions whose uploads meet a failing network or a refusing store, on each of
// the dev backend's stores, audited by the frame ledger: a batch that fails for a
// passing reason waits on disk and reaches the store later, oldest first; rejected
// credentials are refreshed at most twice; a rejection that cannot pass stops capture
// and says so; and whichever way it goes, every stored frame is in the store once or
// was dropped by a rule that logged it.
#include "UploadScenarioTestBase.h"

#include "Clock.h"
#include "FileFaults.h"
#include "HttpModule.h"
#include "PlatformTime.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexRecovery.h"
#include "SlateApplication.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr const char* RenewingLine = "QuorvexSDK: renewing upload credentials before expiry.";
constexpr const char* RefreshLimitLine =
    "QuorvexSDK: Upload still rejected after 2 credential refreshes; stopping capture.";

class UploadNetworkFault : public FUploadScenarioTestBase
{
protected:
    void TearDown() override
    {
        FUploadScenarioTestBase::TearDown();
        FHttpModule::Get().SetHttpTimeoutCap(0.f);
    }

    // Waits, without running engine frames or moving game time, until Condition holds.
    // The subsystem is still ticked, so that the client's retries (due on the clock)
    // go out; the frozen clock is moved on a little each time.
    bool SettleUntil(const std::function<bool()>& Condition)
    {
        return PumpUntil(
            [&]
            {
                if (Subsystem->IsTickable())
                {
                    Subsystem->Tick(0.f);
                }
                FClock::Advance(0.01);
                return Condition();
            });
    }

    // Runs frames up to the next send and waits, without running more frames, until
    // the upload it started is over. Frames that ran on while an upload is out would
    // each be a slow observation; this keeps the scenarios about the failure itself.
    bool NextSendSettles()
    {
        const int32 Before = Peer->Sends();
        return FramesUntil([&] { return Peer->Sends() > Before; }) &&
               SettleUntil([&] { return Peer->InFlightUploads() == 0; });
    }

    bool SendsUntil(const std::function<bool()>& Condition)
    {
        for (int Send = 0; Send < 60; ++Send)
        {
            if (Condition())
            {
                return true;
            }
            if (!NextSendSettles())
            {
                return false;
            }
        }
        return Condition();
    }

    // Runs sends until capture stops. The store's scripts are cleared the moment the
    // stop is seen, before the stop's own final upload can go out, so that upload meets
    // a store that accepts again and the stop is the refusal's alone.
    bool SendsUntilCaptureStops()
    {
        const auto StoppedClearsScripts = [&]
        {
            if (Subsystem->IsCapturing())
            {
                return false;
            }
            Server.ClearScripts();
            return true;
        };
        for (int Send = 0; Send < 60; ++Send)
        {
            const int32 Before = Peer->Sends();
            if (!FramesUntil([&] { return StoppedClearsScripts() || Peer->Sends() > Before; }) ||
                !SettleUntil([&]
                             { return StoppedClearsScripts() || Peer->InFlightUploads() == 0; }))
            {
                return false;
            }
            if (!Subsystem->IsCapturing())
            {
                return true;
            }
        }
        return false;
    }

    // The sequence numbers of the batches the store accepted, in the order they were accepted.
    std::vector<long long> AcceptedSequences() const
    {
        std::vector<long long> Sequences;
        for (const FLogLine& Line : Log.Matching("QuorvexSDK: event upload success seq="))
        {
            long long Seq = 0;
            if (std::sscanf(Line.Message.c_str(), "QuorvexSDK: event upload success seq=%lld",
                            &Seq) == 1)
            {
                Sequences.push_back(Seq);
            }
        }
        return Sequences;
    }

    // Batches that waited on disk and then reached the store.
    int PendingAccepted() const
    {
        int Count = 0;
        for (const FLogLine& Line : Log.Matching("QuorvexSDK: event upload success seq="))
        {
            Count += Line.Message.find("source=pending") != std::string::npos ? 1 : 0;
        }
        return Count;
    }

    size_t StoreRequests() const { return Server.Requests().Count(StoreEndpoint()); }
    size_t Refreshes() const
    {
        return Server.Requests().Count(EDevBackendEndpoint::RefreshUploadUrl);
    }

    // Every frame stored reached the store: nothing was dropped.
    void ExpectNothingDropped()
    {
        const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
        EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
        EXPECT_EQ(Balance.Dropped, 0) << Balance.Describe();
        EXPECT_GT(Balance.Uploaded, 0) << Balance.Describe();
    }
};

// ---- A store that cannot be reached for a while ----

TEST_P(UploadNetworkFault, BatchesWaitOnDiskWhileTheStoreRefusesAndDrainOldestFirstOnceItIsBack)
{
    // The session's credentials name a port nobody listens on: every upload is refused.
    FDevBackendStoreOptions Unreachable;
    Unreachable.Style = GetParam();
    Unreachable.UploadBaseUrl = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    Unreachable.TtlSeconds = 30;
    Server.SetStoreOptions(Unreachable);
    Start();
    // Saving, reading and deleting the backlog is file work: none of it on the game
    // thread, which would stall a frame on every slow disk.
    FFileFaults::WatchGameThread(Saved.Path());
    // A backlog of two batches at least: a slow machine's first sends may find no frame.
    ASSERT_TRUE(SendsUntil(
        [&]
        {
            return Log.Count("QuorvexSDK: Event upload failed") >= 3 &&
                   Peer->OfflineStore().GetPendingBatchCount() >= 2;
        }));
    EXPECT_EQ(ObjectCount(), 0u);
    EXPECT_TRUE(Log.Contains("savedFallback=true status=0"));
    EXPECT_TRUE(Peer->OfflineStore().HasPendingBatches());
    EXPECT_TRUE(FFrameLedger::Balance(Log, Server).DroppedByRule.empty());

    // The store is back for credentials issued from now on; the renewal before expiry
    // fetches them, and the backlog goes out ahead of anything newer.
    FDevBackendStoreOptions Reachable;
    Reachable.Style = GetParam();
    Server.SetStoreOptions(Reachable);
    ASSERT_TRUE(SendsUntil(
        [&] { return PendingAccepted() >= 2 && !Peer->OfflineStore().HasPendingBatches(); }));
    EXPECT_TRUE(Log.Contains(RenewingLine));
    EXPECT_EQ(GameThreadFileWorkBesidesTheUploadBody(), std::vector<FString>{});
    const std::optional<FQuorvexRecordingSummary> Summary = StopWithSummary();
    ASSERT_TRUE(Summary);

    const std::vector<long long> Accepted = AcceptedSequences();
    EXPECT_TRUE(std::is_sorted(Accepted.begin(), Accepted.end()))
        << "batches reached the store out of order";
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_IDLE);
    ExpectNothingDropped();
    // Every frame counted once, though the batches that waited were read back from disk
    // and tried again: the totals are the frames the game stored, not one more.
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_EQ(Summary->FramesCaptured, Balance.Stored) << Balance.Describe();
    EXPECT_EQ(Summary->FramesUploaded, Balance.Stored) << Balance.Describe();
    const auto Ends = Server.Requests().ForEndpoint(EDevBackendEndpoint::EndSession);
    ASSERT_EQ(Ends.size(), 1u);
    const nlohmann::json End = Ends[0].JsonBody();
    EXPECT_EQ(End.value("totalFramesCaptured", -1), Balance.Stored) << Balance.Describe();
    EXPECT_EQ(End["recordingSummary"].value("framesCaptured", -1), Balance.Stored)
        << End["recordingSummary"];
}

// ---- One upload fails for a passing reason; its batch goes out later ----

struct FPassingFailure
{
    const char* Name;
    std::function<FDevBackendAnswer(const std::string& BaseUrl)> Answer;
    const char* FailureLine;
};

TEST_P(UploadNetworkFault, AnUploadThatFailsForAPassingReasonIsSavedAndSentAgainLater)
{
    const std::vector<FPassingFailure> Cases = {
        {"connection dropped", [](const std::string&) { return FDevBackendAnswer::Drop(); },
         "savedFallback=true status=0"},
        {"reset in the middle of the body",
         [](const std::string&) { return FDevBackendAnswer::ResetMidBody(200); },
         "savedFallback=true status=0"},
        {"429",
         [](const std::string&)
         { return FDevBackendAnswer::Error(429, "rate_limited", "Too many requests"); },
         "savedFallback=true status=429"},
        {"302 redirect",
         [](const std::string& Base)
         { return FDevBackendAnswer::Redirect(302, Base + "/elsewhere/take-it-here"); },
         "savedFallback=true status=302"},
        {"307 redirect",
         [](const std::string& Base)
         { return FDevBackendAnswer::Redirect(307, Base + "/elsewhere/take-it-here"); },
         "savedFallback=true status=307"},
    };
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 1; }));
    for (const FPassingFailure& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const size_t Objects = ObjectCount();
        const int32 Failures = Log.Count(Case.FailureLine);
        // Every attempt of the client's own retries meets the failure.
        Server.ScriptAlways(StoreEndpoint(), Case.Answer(Server.BaseUrl()));
        ASSERT_TRUE(SendsUntil([&] { return Log.Count(Case.FailureLine) > Failures; }));
        Server.ClearScripts();
        // The failed batch and the next live one both reach the store.
        ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= Objects + 2; }));
        EXPECT_TRUE(Subsystem->IsCapturing());
    }
    Stop();

    for (const FDevBackendRecordedRequest& Request : Server.Requests().All())
    {
        EXPECT_EQ(Request.Path.find("/elsewhere/"), std::string::npos)
            << "a redirect was followed to " << Request.Path;
    }
    const std::vector<long long> Accepted = AcceptedSequences();
    EXPECT_TRUE(std::is_sorted(Accepted.begin(), Accepted.end()));
    EXPECT_EQ(Peer->UploadUrlRefreshAttempts(), 0);
    EXPECT_EQ(Refreshes(), 0u);
    ExpectNothingDropped();
}

TEST_P(UploadNetworkFault, AStallPastTheTimeoutIsASlowObservationAndTheBatchGoesOutLater)
{
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 1; }));
    FHttpModule::Get().SetHttpTimeoutCap(0.3f);
    // Held without an answer, and never stored: a store that went silent.
    Server.ScriptAlways(StoreEndpoint(), FDevBackendAnswer::Drop().Stalled());
    // A send of a busy machine may find no frame yet: run on to one that uploads.
    const int32 Dispatched = Log.Count("QuorvexSDK: dispatching live batch");
    ASSERT_TRUE(
        FramesUntil([&] { return Log.Count("QuorvexSDK: dispatching live batch") > Dispatched; }));
    // No frames run while it is held, so the timeout is the only slow observation.
    ASSERT_TRUE(
        SettleUntil([&] { return Log.Contains("QuorvexSDK: upload timed out, slow tick"); }));
    // The failed batch is saved on a worker, which says how that went.
    ASSERT_TRUE(SettleUntil([&] { return Peer->InFlightUploads() == 0 && Peer->FileWorkIdle(); }));
    EXPECT_TRUE(Log.Contains("QuorvexSDK: Entered slow network mode. reason=timeout"));
    EXPECT_TRUE(Peer->IsSlowNetworkMode());
    EXPECT_TRUE(Log.Contains("savedFallback=true"));
    FHttpModule::Get().SetHttpTimeoutCap(0.f);
    Server.ClearScripts();
    Server.ReleaseStalled();

    const size_t Objects = ObjectCount();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= Objects + 2; }));
    EXPECT_FALSE(Peer->IsSlowNetworkMode());
    EXPECT_TRUE(Subsystem->IsCapturing());
    Stop();
    ExpectNothingDropped();
}

// ---- Rejected credentials ----

TEST_P(UploadNetworkFault, ABusyStoreIsWaitedForAsItAsksWithoutNewCredentialsOrAStop)
{
    constexpr const char* BusyLine = "QuorvexSDK: The store is busy (status=503)";
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 1; }));
    // "Slow down" for a few sends: each batch waits on disk, and nothing is refreshed.
    Server.ScriptAlways(StoreEndpoint(),
                        FDevBackendAnswer::Error(503, "SlowDown", "Please reduce your rate"));
    ASSERT_TRUE(SendsUntil([&] { return Log.Count(BusyLine) >= 3; }));
    EXPECT_TRUE(Subsystem->IsCapturing());
    EXPECT_EQ(Refreshes(), 0u);

    // A busy answer that names its wait: no upload reaches the store before it is over.
    FDevBackendAnswer Named = FDevBackendAnswer::Error(503, "ServerBusy", "The server is busy");
    Named.Headers = {{"Retry-After", "10"}};
    Server.ScriptAlways(StoreEndpoint(), Named);
    const int32 BusyBefore = Log.Count(BusyLine);
    ASSERT_TRUE(SendsUntil([&] { return Log.Count(BusyLine) > BusyBefore; }));
    EXPECT_TRUE(Log.Contains("its batch waits 10s, as it asked"));
    Server.ClearScripts();
    const size_t Requests = StoreRequests();
    const double AskedAt = FPlatformTime::Seconds();
    ASSERT_TRUE(SendsUntil([&] { return StoreRequests() > Requests; }));
    EXPECT_GE(FPlatformTime::Seconds() - AskedAt, 9.0);

    // Then what waited goes out, oldest first, and nothing was lost or refreshed.
    ASSERT_TRUE(SendsUntil([&] { return !Peer->OfflineStore().HasPendingBatches(); }));
    EXPECT_TRUE(Subsystem->IsCapturing());
    EXPECT_EQ(Refreshes(), 0u);
    Stop();
    const std::vector<long long> Accepted = AcceptedSequences();
    EXPECT_TRUE(std::is_sorted(Accepted.begin(), Accepted.end()));
    ExpectNothingDropped();
}

TEST_P(UploadNetworkFault, CredentialsThatExpireWhileTheUploadIsOnItsWayAreRefreshedOnRejection)
{
    // The SDK judges the credentials good for two more minutes; the request is held
    // at the store past their expiry, which the store itself then enforces.
    FDevBackendStoreOptions Store;
    Store.Style = GetParam();
    Store.TtlSeconds = 10; // the SDK renews one second before expiry
    Store.ExpiresInSeconds = 120;
    Server.SetStoreOptions(Store);
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 1; }));
    Server.Script(StoreEndpoint(), {FDevBackendAnswer::Stall()});
    // A send of a busy machine may find no frame yet: run on to one that uploads.
    const int32 Dispatched = Log.Count("QuorvexSDK: dispatching live batch");
    ASSERT_TRUE(
        FramesUntil([&] { return Log.Count("QuorvexSDK: dispatching live batch") > Dispatched; }));
    ASSERT_TRUE(SettleUntil([&] { return Server.StalledCount() >= 1; }));
    FClock::Advance(600.0);
    const size_t Objects = ObjectCount();
    Server.ReleaseStalled();
    ASSERT_TRUE(
        SettleUntil([&] { return ObjectCount() > Objects && Peer->InFlightUploads() == 0; }));

    const std::vector<FDevBackendRecordedRequest> Uploads =
        Server.Requests().ForEndpoint(StoreEndpoint());
    ASSERT_GE(Uploads.size(), 2u);
    const FDevBackendRecordedRequest& Held = Uploads[Uploads.size() - 2];
    EXPECT_TRUE(Held.Status == 400 || Held.Status == 401 || Held.Status == 403) << Held.Status;
    EXPECT_NE(Held.ResponseBody.find("xpired"), std::string::npos) << Held.ResponseBody;
    EXPECT_TRUE(Log.Contains("refreshing upload URL and retrying (1/2)."));
    EXPECT_EQ(Peer->UploadUrlRefreshAttempts(), 0);
    Stop();
    ExpectNothingDropped();
}

TEST_P(UploadNetworkFault, ShortLivedCredentialsAreRenewedBeforeTheyExpireAndNothingIsRejected)
{
    // Some backends leave the storage provider out of a refresh answer: the session's
    // stands, or a form upload would turn into a raw PUT the store refuses.
    for (const bool bRefreshNamesProvider : {true, false})
    {
        SCOPED_TRACE(bRefreshNamesProvider ? "refresh names the provider" : "refresh does not");
        FDevBackendStoreOptions Store;
        Store.Style = GetParam();
        Store.TtlSeconds = 20; // renewed two seconds before expiry: every eight sends or so
        Store.bRefreshNamesProvider = bRefreshNamesProvider;
        Server.SetStoreOptions(Store);
        const size_t RefreshesBefore = Refreshes();
        const size_t ObjectsBefore = ObjectCount();
        const int RenewalsBefore = Log.Count(RenewingLine);
        Start();
        ASSERT_TRUE(SendsUntil(
            [&]
            { return Refreshes() >= RefreshesBefore + 2 && ObjectCount() >= ObjectsBefore + 12; }));
        Stop();
        EXPECT_GE(Log.Count(RenewingLine), RenewalsBefore + 2);
    }
    for (const FDevBackendRecordedRequest& Upload : Server.Requests().ForEndpoint(StoreEndpoint()))
    {
        EXPECT_TRUE(Upload.Status >= 200 && Upload.Status < 300)
            << Upload.Status << " " << Upload.ResponseBody;
    }
    EXPECT_FALSE(Log.Contains("refreshing upload URL and retrying"));
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_IDLE);
    ExpectNothingDropped();
}

TEST_P(UploadNetworkFault, AClockJumpForwardRenewsCredentialsAndAWallClockSetBackIsHarmless)
{
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 2; }));
    EXPECT_FALSE(Log.Contains(RenewingLine));
    FClock::Advance(3600.0);
    const size_t Objects = ObjectCount();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= Objects + 3; }));
    EXPECT_TRUE(Log.Contains(RenewingLine));
    EXPECT_GE(Refreshes(), 1u);
    EXPECT_TRUE(Subsystem->IsCapturing());
    // The wall clock set three hours back (a player changing the time) while the
    // monotonic clock goes on: frame times go backwards and uploads simply go on.
    FClock::Freeze(FClock::UtcMicroseconds() - 3 * 3600LL * 1000 * 1000);
    const size_t BeforeSetBack = ObjectCount();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= BeforeSetBack + 3; }));
    EXPECT_TRUE(Subsystem->IsCapturing());
    EXPECT_FALSE(Log.Contains("savedFallback="));
    Stop();
    ExpectNothingDropped();
}

// ---- A frame whose file is gone before its batch is sent ----

TEST_P(UploadNetworkFault, AFrameWhoseFileIsGoneIsLeftOutAndCountedAsUnreadable)
{
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 1; }));
    // The oldest file of the batch being gathered is finished (newer ones may still
    // be written): it vanishes, as if something outside the game removed it.
    const std::filesystem::path Folder(FQuorvexOfflineStore::GetBufferedScreenshotDirectory());
    auto FrameFiles = [&]
    {
        std::set<std::filesystem::path> Files;
        std::error_code Error;
        for (const auto& Entry : std::filesystem::directory_iterator(Folder, Error))
        {
            Files.insert(Entry.path());
        }
        return Files;
    };
    // With no upload under way and the sent batches' files deleted (on a worker), the
    // files left are the gathering batch's, which no archive has read yet.
    ASSERT_TRUE(FramesUntil(
        [&] {
            return Peer->InFlightUploads() == 0 && Peer->FileWorkIdle() && FrameFiles().size() >= 2;
        }));
    ASSERT_TRUE(std::filesystem::remove(*FrameFiles().begin()));
    const size_t Objects = ObjectCount();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= Objects + 1; }));
    std::optional<FQuorvexRecordingSummary> Summary = StopWithSummary();
    ASSERT_TRUE(Summary);

    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_EQ(Balance.Dropped, 1) << Balance.Describe();
    EXPECT_EQ(Summary->FramesDroppedByRule, (std::map<FString, int32>{{"unreadable", 1}}));
    EXPECT_EQ(Summary->FramesUploaded, Balance.Uploaded) << Balance.Describe();
    EXPECT_EQ(Summary->FramesCaptured, Summary->FramesUploaded + Summary->FramesDropped);
}

// ---- One batch that can never be sent ----

// A way one batch is refused on every try, set up for the batch of the given session and
// sequence number; returns what lifts it.
struct FRefusedBatch
{
    const char* Name;
    std::function<std::function<void()>(FDevBackendServer&, const FString& SessionId,
                                        long long Sequence)>
        Refuse;
    int32 LastStatus; // of the refusal that drops the batch
};

TEST_P(UploadNetworkFault, ABatchTheStoreAlwaysRefusesIsDroppedAfterThreeTriesAndTheRestGoOut)
{
    const std::vector<FRefusedBatch> Cases = {
        {"the store answers 500 for its object",
         [](FDevBackendServer& Store, const FString&, long long Sequence)
         {
             char Suffix[32];
             std::snprintf(Suffix, sizeof(Suffix), "%06lld.zip", Sequence);
             Store.RefuseObjectsEndingWith(Suffix);
             return std::function<void()>([&Store] { Store.RefuseObjectsEndingWith(""); });
         },
         500},
        // Its archive cannot be written (a full disk, a folder gone read-only): nothing
        // reaches the store, and the batch is refused as if the store had turned it down.
        {"its archive cannot be written",
         [](FDevBackendServer&, const FString& SessionId, long long Sequence)
         {
             char Name[64];
             std::snprintf(Name, sizeof(Name), "_%020lld_", Sequence);
             const int32 Rule = FFileFaults::Add(
                 {EFileFault::FailOpenForWrite, "/MediaZips/" + SessionId + Name, 0, -1});
             return std::function<void()>([Rule] { FFileFaults::Remove(Rule); });
         },
         0},
    };
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 1; }));
    std::map<FString, int32> Heard;
    const FDelegateHandle Handler = Subsystem->OnFramesDropped.Add(
        [&](const FString& Rule, int32 Frames) { Heard[Rule] += Frames; });
    for (const FRefusedBatch& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // The next batch is refused, every time.
        const long long Sequence = Peer->NextBatchSequence();
        const std::function<void()> Lift =
            Case.Refuse(Server, Subsystem->GetCurrentSessionId(), Sequence);
        const size_t Objects = ObjectCount();
        char Dropped[160];
        std::snprintf(Dropped, sizeof(Dropped),
                      " of batch seq=%lld: refused 3 times (last status=%d); it will not be sent "
                      "again.",
                      Sequence, Case.LastStatus);
        ASSERT_TRUE(SendsUntil([&] { return Log.Contains(Dropped); }));
        // The batches behind it were not held up for good: they go out, and capture goes on.
        ASSERT_TRUE(SendsUntil(
            [&]
            { return ObjectCount() >= Objects + 3 && !Peer->OfflineStore().HasPendingBatches(); }));
        EXPECT_TRUE(Subsystem->IsCapturing());
        Lift();
    }
    std::optional<FQuorvexRecordingSummary> Summary = StopWithSummary();
    ASSERT_TRUE(Summary);
    Subsystem->OnFramesDropped.Remove(Handler);

    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_GT(Balance.Dropped, 0) << Balance.Describe();
    // The host's account agrees with the audit, and every frame captured is in it.
    EXPECT_EQ(Summary->FramesUploaded, Balance.Uploaded) << Balance.Describe();
    EXPECT_EQ(Summary->BatchesSent, Balance.Objects) << Balance.Describe();
    EXPECT_GT(Summary->FramesDroppedByRule["refused"], 0);
    EXPECT_EQ(Summary->FramesCaptured, Summary->FramesUploaded + Summary->FramesDropped);
    EXPECT_EQ(Summary->FramesDroppedByRule, Heard) << "the host heard of every drop";
    EXPECT_EQ(Summary->BatchesPending, 0);
    EXPECT_GT(Summary->BytesSent, 0);
    // Every frame counted once in the session's totals, however often its batch was tried.
    const auto Ends = Server.Requests().ForEndpoint(EDevBackendEndpoint::EndSession);
    ASSERT_EQ(Ends.size(), 1u);
    const int Total = Ends[0].JsonBody().value("totalFramesCaptured", -1);
    EXPECT_LE(Total, Balance.Stored) << Balance.Describe();
    EXPECT_GE(Total, Balance.Uploaded) << Balance.Describe();
    // The backend hears the same account with the end.
    const nlohmann::json Sent = Ends[0].JsonBody()["recordingSummary"];
    EXPECT_EQ(Sent.value("framesCaptured", -1), Summary->FramesCaptured) << Sent;
    EXPECT_EQ(Sent.value("framesUploaded", -1), Summary->FramesUploaded) << Sent;
    EXPECT_EQ(Sent["framesDroppedByRule"].value("refused", -1),
              Summary->FramesDroppedByRule["refused"])
        << Sent;
    EXPECT_EQ(Sent.value("framesUnsent", -1), 0) << Sent;
    EXPECT_EQ(Sent.value("batchesSent", -1), Summary->BatchesSent) << Sent;
    EXPECT_EQ(Sent.value("bytesSent", -1), Summary->BytesSent) << Sent;
}

// ---- Rejections that cannot pass: capture stops and says why ----

struct FStoppingRejection
{
    const char* Name;
    FDevBackendAnswer Answer;
    size_t ExpectedStoreRequests; // from the first refusal to the stop
    size_t ExpectedRefreshes;
    bool bBatchesWaitBetweenTries; // refused batches are kept for their next try
    const char* StopLine;
};

TEST_P(UploadNetworkFault, ARejectionThatCannotPassStopsCaptureAndEveryFrameIsAccountedFor)
{
    constexpr const char* RefusedInARowLine =
        "QuorvexSDK: The store refused 3 batches in a row; stopping capture.";
    // Each case counts the store requests of its own session: what a stop keeps for the
    // next session would reach the next case's store. What a stop drops is the point here.
    Subsystem->SetSessionRecoveryEnabled(false);
    const std::vector<FStoppingRejection> Cases = {
        {"signature mismatch for good",
         FDevBackendAnswer::Error(403, "SignatureDoesNotMatch",
                                  "The request signature we calculated does not match"),
         3, 2, false, RefreshLimitLine},
        // Whatever words a store uses to refuse authorization, fresh credentials come first.
        {"403 in the store's own words",
         FDevBackendAnswer::Error(403, "AuthenticationFailed",
                                  "Server failed to authenticate the request"),
         3, 2, false, RefreshLimitLine},
        // Each batch is tried three times, then dropped; three dropped in a row stop.
        {"404 for every object", FDevBackendAnswer::Error(404, "no_such_bucket", "No such bucket"),
         9, 0, true, RefusedInARowLine},
        // A plain 400 is no sign of a dead session: no rollover. It gets fresh credentials
        // (while the session's refresh budget lasts), then counts as a refusal.
        {"400 for every object",
         FDevBackendAnswer::Error(400, "InvalidArgument", "Your proposed upload is invalid"), 11, 2,
         true, RefusedInARowLine},
    };
    for (const FStoppingRejection& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // One session after another in the same run: the ledger audits them all.
        const size_t RefreshesBefore = Refreshes();
        const size_t CreatesBefore = Server.Requests().Count(EDevBackendEndpoint::SessionCreate);
        const size_t ObjectsBefore = ObjectCount();
        const int32 StopsBefore = Log.Count(Case.StopLine);
        const int DroppedBefore = FFrameLedger::Balance(Log, Server).Dropped;
        Start();
        ASSERT_TRUE(SendsUntil([&] { return ObjectCount() > ObjectsBefore; }));
        const size_t StoreRequestsBefore = StoreRequests();
        Server.ScriptAlways(StoreEndpoint(), Case.Answer);
        ASSERT_TRUE(SendsUntilCaptureStops());
        EXPECT_EQ(StoreRequests() - StoreRequestsBefore, Case.ExpectedStoreRequests);
        EXPECT_EQ(Server.Requests().Count(EDevBackendEndpoint::SessionCreate), CreatesBefore + 1)
            << "a refusal is not a dead session";
        EXPECT_EQ(Refreshes() - RefreshesBefore, Case.ExpectedRefreshes);
        ASSERT_TRUE(SettleUntil([&] { return Peer->InFlightUploads() == 0; }));
        EXPECT_EQ(Log.Count(Case.StopLine), StopsBefore + 1);
        Stop();
        // The next case's counts start once this session's last upload is over.
        ASSERT_TRUE(SettleUntil([&] { return Peer->InFlightUploads() == 0; }));

        const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
        EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
        EXPECT_GT(Balance.Dropped, DroppedBefore) << Balance.Describe();
        EXPECT_EQ(Log.Contains("savedFallback="), Case.bBatchesWaitBetweenTries);
    }
}

// ---- An interim answer that never comes ----

TEST_P(UploadNetworkFault, AStoreThatNeverSays100ContinueStillGetsTheBodyAtOnce)
{
    // Requests that outlive one second fail: a client waiting for the interim answer
    // would run into it instead of delivering the batch.
    FHttpModule::Get().SetHttpTimeoutCap(1.f);
    Server.ScriptAlways(StoreEndpoint(), FDevBackendAnswer::NoContinue());
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 3; }));
    Stop();
    EXPECT_FALSE(Log.Contains("savedFallback="));
    EXPECT_FALSE(Log.Contains("timed out"));
    EXPECT_EQ(StoreRequests(), ObjectCount());
    ExpectNothingDropped();
}

// ---- Credentials that name one object ----

// A presigned PUT URL covers one object: every further batch needs fresh credentials, or
// it would overwrite the one before (or be refused, were its name put into the path).
class UploadSingleObjectCredentials : public UploadNetworkFault
{
};

TEST_P(UploadSingleObjectCredentials, EachBatchGetsFreshCredentialsAndAnObjectOfItsOwn)
{
    FDevBackendStoreOptions Store;
    Store.Style = GetParam();
    Store.bSignedPutPerObject = true;
    Server.SetStoreOptions(Store);
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 4; }));
    Stop();
    const size_t Accepted = AcceptedSequences().size();
    EXPECT_EQ(ObjectCount(), Accepted) << "no batch was written over another";
    EXPECT_EQ(Refreshes(), Accepted - 1) << "fresh credentials for every batch after the first";
    EXPECT_FALSE(Log.Contains("refreshing upload URL and retrying")) << "nothing was refused";
    ExpectNothingDropped();
}

INSTANTIATE_TEST_SUITE_P(SignedPut, UploadSingleObjectCredentials,
                         ::testing::Values(EDevBackendStore::SignedPut),
                         FUploadScenarioTestBase::StoreParamName);

// A batch whose last refusal comes in the stop's drain is dropped, and the way is clear:
// what is queued behind it (here the stop's final batch) goes out within the same stop
// instead of being left behind.
TEST_P(UploadNetworkFault, AStopWhoseDrainDropsARefusedBatchSendsTheBatchesBehindIt)
{
    Start();
    ASSERT_TRUE(SendsUntil([&] { return ObjectCount() >= 1; }));
    const long long Sequence = Peer->NextBatchSequence();
    char Suffix[32];
    std::snprintf(Suffix, sizeof(Suffix), "%06lld.zip", Sequence);
    Server.RefuseObjectsEndingWith(Suffix);
    char Failed[64];
    std::snprintf(Failed, sizeof(Failed), "QuorvexSDK: Event upload failed seq=%lld ", Sequence);
    // Two refusals while capturing, then a key press for the stop's own final batch,
    // which the drain sends after the refused one's third try (no send tick comes in
    // the one frame that delivers the key: one just went).
    ASSERT_TRUE(SendsUntil([&] { return Log.Count(Failed) >= 2; }));
    FSyntheticOsInput& Os = FSlateApplication::Get().GetPlatformApplication()->GetOsInput();
    Os.PressKey('W', 'w');
    Os.ReleaseKey('W');
    const int32 Sends = Peer->Sends();
    Scene->Loop.Tick(TickSeconds);
    ASSERT_EQ(Peer->Sends(), Sends);
    const size_t Objects = ObjectCount();
    std::optional<FQuorvexRecordingSummary> Summary = StopWithSummary();
    ASSERT_TRUE(Summary);
    char Dropped[96];
    std::snprintf(Dropped, sizeof(Dropped), " of batch seq=%lld: refused 3 times", Sequence);
    EXPECT_TRUE(Log.Contains(Dropped)) << "the third refusal came in the stop";
    EXPECT_GE(ObjectCount(), Objects + 1) << "the batches behind the refused one stayed behind";
    EXPECT_EQ(Summary->FramesCaptured,
              Summary->FramesUploaded + Summary->FramesDroppedByRule["refused"]);
    EXPECT_TRUE(FQuorvexRecovery::ListRecoveredSessions().empty());
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
}

QUORVEX_UPLOAD_SCENARIOS(UploadNetworkFault);
} // namespace
