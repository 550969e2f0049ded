// The named fault scripts: each makes the backend misbehave the way it says, and a
// name that is not a script is refused with the names that are.
#include "DevBackendFaultScripts.h"
#include "DevBackendStoreTestFixture.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
// A failing name records a test failure with the parser's error but still returns null, so the
// caller decides whether to stop.
std::unique_ptr<FDevBackendFaultScript> MakeScript(const char* Name)
{
    std::string Error;
    std::unique_ptr<FDevBackendFaultScript> Script = FDevBackendFaultScript::Make(Name, Error);
    EXPECT_TRUE(Script) << Error;
    return Script;
}

int StatusOf(const httplib::Result& Result)
{
    // A dropped or reset connection has no answer, and it is reported as status 0 so it can sit in
    // a list of statuses.
    return Result ? Result->status : 0; // 0: no answer (dropped or reset)
}
} // namespace

// Runs the dev backend with one named fault script attached, and collects the lines that script
// adds to the log for each answered request.
class DevBackendFaultScriptsTest : public FDevBackendStoreTest
{
protected:
    // Restarts the server with a script that sees every answered request.
    void StartWithScript(const char* Name)
    {
        Script = MakeScript(Name);
        FDevBackendOptions Options;
        // The callback runs for every answered request. It lets the script react to the record,
        // keeps any non-empty line the script returns, and counts each request so Injected can
        // wait for them all.
        Options.OnAnswered = [this](const FDevBackendRecordedRequest& Record)
        {
            const std::string Injected = Script->OnAnswered(*Server, Record);
            std::lock_guard Lock(InjectedMutex);
            if (!Injected.empty())
            {
                InjectedLines.push_back(Injected);
            }
            ++Observed;
            ObservedChanged.notify_all();
        };
        StartServer(std::move(Options));
        // Apply runs after StartServer, because it works on the running Server.
        Script->Apply(*Server);
    }

    // The lines the script injected, once it has seen every request the server answered
    // (it sees each one just after the client got its answer).
    std::vector<std::string> Injected()
    {
        std::unique_lock Lock(InjectedMutex);
        // The answered count is read once, under the lock, so requests answered after this point
        // are not waited for.
        const size_t Answered = Server->Requests().All().size();
        // Waits at most 10 seconds. On a timeout it records a failure but still returns the lines
        // collected so far.
        EXPECT_TRUE(ObservedChanged.wait_for(Lock, std::chrono::seconds(10),
                                             [&] { return Observed >= Answered; }));
        return InjectedLines;
    }

    std::unique_ptr<FDevBackendFaultScript> Script;
    std::mutex InjectedMutex;
    std::condition_variable ObservedChanged;
    std::vector<std::string> InjectedLines; // guarded by InjectedMutex
    size_t Observed = 0;                    // guarded by InjectedMutex
};

// Every script in All must be made from its own name and report that name. A near miss such as
// "flaky-stor" must be refused, with an error naming every script.
TEST_F(DevBackendFaultScriptsTest, EveryListedScriptExistsAndAnUnknownNameListsThem)
{
    for (const FDevBackendFaultScriptInfo& Info : FDevBackendFaultScript::All())
    {
        SCOPED_TRACE(Info.Name);
        const std::unique_ptr<FDevBackendFaultScript> Made = MakeScript(Info.Name);
        ASSERT_TRUE(Made);
        EXPECT_STREQ(Made->Info().Name, Info.Name);
    }
    std::string Error;
    EXPECT_FALSE(FDevBackendFaultScript::Make("flaky-stor", Error));
    for (const FDevBackendFaultScriptInfo& Info : FDevBackendFaultScript::All())
    {
        EXPECT_NE(Error.find(Info.Name), std::string::npos) << Error;
    }
}

TEST_F(DevBackendFaultScriptsTest, FlakyStoreFailsInAFixedPatternAndKeepsTheRest)
{
    StartWithScript("flaky-store");
    const FStoreSession Session = Open(EDevBackendStore::SignedPut);
    std::vector<int> Statuses;
    // Each of the nine uploads has its own sequence number and seed, so every accepted one is
    // stored as a separate object.
    for (long long Sequence = 1; Sequence <= 9; ++Sequence)
    {
        const std::string Bytes = ArchiveBytes(64 * 1024, static_cast<unsigned>(Sequence));
        Statuses.push_back(StatusOf(Send(
            RequestFor(EDevBackendStore::SignedPut, Session, KeyFor(Session, Sequence), Bytes))));
    }
    // The fixed pattern mixes 503 and 429 refusals with 0 for connections the script dropped. Five
    // 200s give five objects, and the four failures give four announced lines.
    EXPECT_EQ(Statuses, (std::vector<int>{200, 503, 200, 0, 200, 200, 0, 200, 429}));
    EXPECT_EQ(Server->Objects(Session.Id).size(), 5u);
    // Every failure was announced; the successes were not.
    EXPECT_EQ(Injected().size(), 4u);
}

TEST_F(DevBackendFaultScriptsTest, StoreOutageRefusesTheFirstNineUploadsThenStoresAgain)
{
    StartWithScript("store-outage");
    const FStoreSession Session = Open(EDevBackendStore::B2);
    std::vector<int> Statuses;
    // All ten attempts use the key for sequence 1, so the single success leaves one object.
    for (long long Attempt = 1; Attempt <= 10; ++Attempt)
    {
        Statuses.push_back(StatusOf(Send(
            RequestFor(EDevBackendStore::B2, Session, KeyFor(Session, 1), ArchiveBytes(4096)))));
    }
    EXPECT_EQ(Statuses, (std::vector<int>{503, 503, 503, 503, 503, 503, 503, 503, 503, 200}));
    EXPECT_EQ(Server->Objects(Session.Id).size(), 1u);
}

TEST_F(DevBackendFaultScriptsTest, ExpiringCredentialsAreIssuedWithAShortLife)
{
    StartWithScript("expiring-credentials");
    const FStoreSession Session = Open(EDevBackendStore::B2);
    // The script issues credentials with a life of 6 seconds instead of the default 900.
    EXPECT_EQ(Session.Credentials["ttlSeconds"], 6) << Session.Credentials.dump();
    // A refresh must still be answered, and the script announces it as the one line it adds.
    ASSERT_EQ(
        PostJson("/api/v4/sessions/" + Session.Id + "/refresh-upload-url", nlohmann::json::object())
            ->status,
        200);
    const std::vector<std::string> Lines = Injected();
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_NE(Lines[0].find("fresh upload credentials"), std::string::npos);
}

TEST_F(DevBackendFaultScriptsTest, SessionEndedRefusesTheUploadAfterTheSecondAcceptedBatch)
{
    StartWithScript("session-ended");
    const FStoreSession Session = Open(EDevBackendStore::Gcs);
    const auto Upload = [&](long long Sequence)
    {
        return StatusOf(Send(RequestFor(EDevBackendStore::Gcs, Session, KeyFor(Session, Sequence),
                                        ArchiveBytes(4096))));
    };
    // Dividing by 100 accepts any 2xx status.
    EXPECT_EQ(Upload(1) / 100, 2);
    EXPECT_EQ(Upload(2) / 100, 2);
    // Waits until the script has handled the second answer before the third upload goes out.
    // Without this wait, the third upload could reach the server before the script ended the
    // session.
    Injected(); // the script has seen the second answer
    EXPECT_EQ(Upload(3), 404);
    const std::vector<std::string> Lines = Injected();
    // After the 404, the session must be marked Inactive, and the first line the script added must
    // name it.
    EXPECT_EQ(Server->Sessions().Find(Session.Id)->State, EDevBackendSessionState::Inactive);
    ASSERT_FALSE(Lines.empty());
    EXPECT_NE(Lines.front().find("ended session " + Session.Id), std::string::npos);
}
