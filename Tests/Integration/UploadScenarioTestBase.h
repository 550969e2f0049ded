// A recording scene against the dev backend with uploads on a short send interval,
// parameterised by the store the backend hands out, and the frame ledger to audit
// what reached the stores.
#pragma once

#include "FrameLedger.h"
#include "SceneBackendTestBase.h"

#include "FileFaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

class FUploadScenarioTestBase : public FSceneBackendTestBase,
                                public ::testing::WithParamInterface<EDevBackendStore>
{
public:
    static std::string StoreParamName(const ::testing::TestParamInfo<EDevBackendStore>& Info)
    {
        return DevBackendStoreName(Info.param);
    }

protected:
    // A batch goes out every SendEveryFrames engine frames of TickSeconds.
    static constexpr int SendEveryFrames = 4;

    void SetUp() override
    {
        FSceneBackendTestBase::SetUp();
        Server.SetStore(GetParam());
    }

    nlohmann::json CaptureConfig() const override
    {
        nlohmann::json Config = FSceneBackendTestBase::CaptureConfig();
        Config["uploadIntervalMs"] = static_cast<int>(TickSeconds * 1000.f) * SendEveryFrames;
        // Loopback uploads of a few kilobytes are latency, not bandwidth: the slow-network
        // threshold is set where a scenario tests it.
        Config["minUploadBitsPerSecond"] = 1;
        Config["heartbeatIntervalSeconds"] = 0;
        return Config;
    }

    // An upload over loopback takes no game time: before each frame the upload in
    // flight is let finish, however long the machine takes, so a send tick finds the
    // previous upload busy only when the store holds it (a stalled answer) or when it
    // waits for game time itself (a retry after a pause, which only frames bring). The
    // file work handed to a worker (a batch parked, read or deleted) takes no game time
    // either, and is let finish the same way. So is the encoding of a frame already read
    // back (one still waiting for the GPU needs frames): a sanitizer build on a busy
    // machine must not leave a send interval without the frames its game time captured.
    void BeforeFrame() override
    {
        PumpUntil(
            [&]
            {
                return (Peer->InFlightUploads() < 1 || Server.StalledCount() > 0 ||
                        Peer->ScheduledCallbacks() > 0) &&
                       Peer->FileWorkIdle() &&
                       (!bFramesWaitForEncodes || !Peer->IsEncodingAReadBackFrame());
            });
    }

    // A test that holds the background workers (so nothing encodes) turns this off.
    bool bFramesWaitForEncodes = true;

    // Runs engine frames until Count more batch uploads have completed in the store.
    bool FramesUntilObjects(size_t Count)
    {
        return FramesUntil([&] { return ObjectCount() >= Count; });
    }

    // The file operations the game thread ran since FFileFaults::WatchGameThread, less the
    // one it keeps: the HTTP module opens a streamed body where the request is made, as
    // the engine's does (its bytes are read on the HTTP thread).
    static std::vector<FString> GameThreadFileWorkBesidesTheUploadBody()
    {
        std::vector<FString> Operations = FFileFaults::GameThreadOperations();
        std::erase_if(Operations,
                      [](const FString& Operation) {
                          return Operation.starts_with("read ") &&
                                 Operation.find("/MediaZips/") != FString::npos;
                      });
        return Operations;
    }

    // Stops and returns the summary the stop's completion handed over, once the file
    // work the stop queued has run (unset when the stop never completed).
    std::optional<FQuorvexRecordingSummary> StopWithSummary()
    {
        std::optional<FQuorvexRecordingSummary> Summary;
        Subsystem->StopSessionWithSummaryNative(
            [&](EQuorvexSdkResponse, const FString&, const FQuorvexRecordingSummary& Final)
            { Summary = Final; });
        EXPECT_TRUE(FramesUntil([&] { return Summary.has_value(); }));
        WaitForFileWork();
        return Summary;
    }

    size_t ObjectCount() const
    {
        size_t Count = 0;
        for (const FDevBackendSession& Session : Server.Sessions().All())
        {
            Count += Server.Objects(Session.Id).size();
        }
        return Count;
    }

    // The ledger of everything logged and stored so far; a failed balance prints it all.
    void ExpectLedgerBalances(int MinUploaded = 1)
    {
        WaitForFileWork();
        const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
        EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
        EXPECT_GE(Balance.Uploaded, MinUploaded) << Balance.Describe();
    }

    // The store endpoint of the store under test, for scripting its answers.
    static EDevBackendEndpoint StoreEndpoint() { return DevBackendStoreEndpoint(GetParam()); }
};

#define QUORVEX_UPLOAD_SCENARIOS(Fixture)                                                          \
    INSTANTIATE_TEST_SUITE_P(EveryStore, Fixture,                                                  \
                             ::testing::Values(EDevBackendStore::Gcs, EDevBackendStore::B2,        \
                                               EDevBackendStore::SignedPut),                       \
                             FUploadScenarioTestBase::StoreParamName)
