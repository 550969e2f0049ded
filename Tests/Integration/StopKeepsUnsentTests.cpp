// A stop the store cannot take (unreachable, or answering 503 until the stop's time
// runs out) keeps what it could not send instead of deleting it, and the next session
// sends it, ahead of its own batches, under its own credentials: nothing is dropped,
// the replay shows the stopped session whole and says how it ended.
#include "UploadScenarioTestBase.h"

#include "DevBackendReplay.h"
#include "QuorvexRecovery.h"

#include <functional>
#include <map>
#include <set>

namespace
{
class StopKeepsUnsent : public FUploadScenarioTestBase
{
};

struct FStoreDown
{
    const char* Name;
    std::function<void(FDevBackendServer&, EDevBackendStore, EDevBackendEndpoint)> Break;
};
} // namespace

TEST_P(StopKeepsUnsent, WhatAStopCouldNotSendGoesOutWithTheNextSession)
{
    const FStoreDown Cases[] = {
        {"unreachable",
         [](FDevBackendServer& Server, EDevBackendStore Style, EDevBackendEndpoint)
         {
             FDevBackendStoreOptions Unreachable;
             Unreachable.Style = Style;
             Unreachable.UploadBaseUrl = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
             Server.SetStoreOptions(Unreachable);
         }},
        {"answering 503", [](FDevBackendServer& Server, EDevBackendStore, EDevBackendEndpoint Store)
         { Server.ScriptAlways(Store, FDevBackendAnswer::Respond(503)); }},
    };
    for (const FStoreDown& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Case.Break(Server, GetParam(), StoreEndpoint());
        Start();
        const std::string Stopped = Subsystem->GetCurrentSessionId();
        ASSERT_TRUE(
            FramesUntil([&] { return Subsystem->GetRecordingSummary().FramesCaptured >= 3; }));
        const std::optional<FQuorvexRecordingSummary> Summary = StopWithSummary();
        ASSERT_TRUE(Summary.has_value());
        EXPECT_EQ(Summary->FramesDroppedByRule.count("stop"), 0u) << "the stop dropped frames";
        EXPECT_EQ(Server.Objects(Stopped).size(), 0u);
        ASSERT_EQ(FQuorvexRecovery::ListRecoveredSessions().size(), 1u);
        const int32 Kept = FQuorvexRecovery::ListRecoveredSessions()[0].FramesKept;
        EXPECT_GE(Kept, 3);

        // The store is back: the next session sends the kept batches first.
        Server.ClearScripts();
        FDevBackendStoreOptions Reachable;
        Reachable.Style = GetParam();
        Server.SetStoreOptions(Reachable);
        const int32 SentBefore = Subsystem->GetRecoveryReport().FramesUploaded;
        Start();
        const std::string Next = Subsystem->GetCurrentSessionId();
        // They start as capture begins, not at the first send tick: the first is in the
        // store within a second of game time (two frames), however long the machine takes.
        int Frames = 0;
        ASSERT_TRUE(FramesUntil(
            [&]
            {
                ++Frames;
                return !Server.Objects(Next).empty();
            }));
        EXPECT_LE(Frames - 1, 2) << "frames run before the first kept batch was sent";
        ASSERT_TRUE(FramesUntil(
            [&]
            {
                return Subsystem->GetRecoveryReport().FramesUploaded - SentBefore == Kept &&
                       Subsystem->GetRecoveryReport().BatchesPending == 0;
            }));
        Stop();
        EXPECT_TRUE(FQuorvexRecovery::ListRecoveredSessions().empty());
        EXPECT_GE(Server.Objects(Next).size(), 1u);
        const std::optional<nlohmann::json> Detail =
            Server.ReplayCatalogue().Detail(Server, Stopped, EDevBackendFrameUrls::Served);
        ASSERT_TRUE(Detail.has_value());
        EXPECT_EQ(Detail->value("frames", nlohmann::json::array()).size(),
                  static_cast<size_t>(Summary->FramesCaptured));
        ASSERT_TRUE((*Detail)["interruption"].is_object()) << Detail->dump(1);
        EXPECT_EQ((*Detail)["interruption"].value("endReason", ""), "stopped");
    }
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_EQ(Balance.Dropped, 0) << Balance.Describe();
}

QUORVEX_UPLOAD_SCENARIOS(StopKeepsUnsent);

TEST_P(StopKeepsUnsent, TeardownKeepsWhatItCouldNotSendAsWell)
{
    FDevBackendStoreOptions Unreachable;
    Unreachable.Style = GetParam();
    Unreachable.UploadBaseUrl = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    Server.SetStoreOptions(Unreachable);
    Start();
    const std::string Session = Subsystem->GetCurrentSessionId();
    ASSERT_TRUE(FramesUntil([&] { return Subsystem->GetRecordingSummary().FramesCaptured >= 3; }));
    Subsystem->Deinitialize();
    WaitForFileWork();
    const std::vector<FQuorvexRecoveredSession> Kept = FQuorvexRecovery::ListRecoveredSessions();
    ASSERT_EQ(Kept.size(), 1u);
    EXPECT_EQ(Kept[0].SessionId, Session);
    EXPECT_EQ(Kept[0].EndReason, "stopped");
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_GE(Balance.Kept, 3) << Balance.Describe();
    EXPECT_EQ(Balance.Kept + Balance.Dropped, Balance.Stored) << Balance.Describe();
}

// The kept batches go out on this session's send ticks: a tick that finds one of them in
// flight says nothing of this session's network, and three of them must not stop capture.
TEST_P(StopKeepsUnsent, SendTicksThatFindAKeptBatchInFlightAreNoSlowObservations)
{
    Server.ScriptAlways(StoreEndpoint(), FDevBackendAnswer::Respond(503));
    Start();
    ASSERT_TRUE(FramesUntil([&] { return Subsystem->GetRecordingSummary().FramesCaptured >= 3; }));
    StopWithSummary();
    ASSERT_EQ(FQuorvexRecovery::ListRecoveredSessions().size(), 1u);

    Server.ClearScripts();
    // The store holds the first kept batch while this session's send ticks come and go.
    Server.Script(StoreEndpoint(), {FDevBackendAnswer::Stall()});
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Server.StalledCount() == 1; }));
    const std::string Parked = "QuorvexSDK: buffered batch while previous upload still in flight";
    ASSERT_TRUE(FramesUntil([&] { return Log.Count(Parked) >= 3; }));
    EXPECT_FALSE(Log.Contains("QuorvexSDK: Entered slow network mode"));
    EXPECT_EQ(Subsystem->GetSdkState(), EQuorvexSdkState::SDK_STATE_CAPTURING);
    Server.ReleaseStalled();
    ASSERT_TRUE(FramesUntil([&] { return Subsystem->GetRecoveryReport().BatchesPending == 0; }));
    Stop();
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_EQ(Balance.Dropped, 0) << Balance.Describe();
}

// With recovery switched off there is nowhere to keep what the store could not take: a
// stop drops it under its rule, and a teardown drops it too, each frame once, however the
// sweep of its files is put off by an upload still in flight. The host hears every drop
// as it happens and finds it in the summary.
TEST_P(StopKeepsUnsent, WithRecoveryOffAStopOrATeardownDropsWhatItCouldNotSend)
{
    Subsystem->SetSessionRecoveryEnabled(false);
    FDevBackendStoreOptions Unreachable;
    Unreachable.Style = GetParam();
    Unreachable.UploadBaseUrl = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    Server.SetStoreOptions(Unreachable);
    std::map<FString, int32> Heard;
    const FDelegateHandle Handler = Subsystem->OnFramesDropped.Add(
        [&](const FString& Rule, int32 Frames) { Heard[Rule] += Frames; });
    struct FSessionEnd
    {
        const char* Name;
        std::function<FQuorvexRecordingSummary()> End;
        std::set<FString> Rules; // the rules its drops may be counted under
    };
    const FSessionEnd Ends[] = {
        {"stop", [&] { return StopWithSummary().value_or(FQuorvexRecordingSummary()); }, {"stop"}},
        // Teardown is final: the last case.
        {"teardown",
         [&]
         {
             Subsystem->Deinitialize();
             WaitForFileWork();
             return Subsystem->GetRecordingSummary();
         },
         {"teardown"}},
    };
    for (const FSessionEnd& Case : Ends)
    {
        SCOPED_TRACE(Case.Name);
        Heard.clear();
        Start();
        ASSERT_TRUE(
            FramesUntil([&] { return Subsystem->GetRecordingSummary().FramesCaptured >= 3; }));
        const FQuorvexRecordingSummary Summary = Case.End();
        Pump(); // the drops are told in a later game-thread task
        EXPECT_EQ(Summary.FramesUploaded, 0);
        EXPECT_GE(Summary.FramesCaptured, 3);
        EXPECT_EQ(Summary.FramesDropped, Summary.FramesCaptured);
        for (const auto& [Rule, Frames] : Summary.FramesDroppedByRule)
        {
            EXPECT_TRUE(Case.Rules.contains(Rule)) << Rule << ": " << Frames;
        }
        EXPECT_EQ(Heard, Summary.FramesDroppedByRule);
        EXPECT_TRUE(FQuorvexRecovery::ListRecoveredSessions().empty());
    }
    Subsystem->OnFramesDropped.Remove(Handler); // it refers to this test's locals
    const FLedgerBalance Balance = FFrameLedger::Balance(Log, Server);
    EXPECT_TRUE(Balance.Balances()) << Balance.Describe();
    EXPECT_EQ(Balance.Kept, 0) << Balance.Describe();
    EXPECT_EQ(Balance.Dropped, Balance.Stored) << Balance.Describe();
}
