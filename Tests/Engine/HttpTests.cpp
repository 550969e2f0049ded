// The HTTP module against a real loopback server: verbs, bodies, streamed files,
// redirects, timeouts, cancellation, connection failures and Flush.
#include "FileFaults.h"
#include "Files.h"
#include "Hashing.h"
#include "HttpModule.h"
#include "Tasks.h"
#include "TestSupport.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

namespace
{
// What the echo handler recorded about one request it received.
struct FSeen
{
    FString Method;
    FString Body;
    FString ExpectHeader;
    bool bHadExpect = false;
    FString ContentType;
};

// An httplib server on loopback. It binds to a port chosen at bind time and is served on its own
// thread, with one handler per scenario.
class FLoopbackServer
{
public:
    FLoopbackServer()
    {
        Server.Get("/hello",
                   [](const httplib::Request&, httplib::Response& Res)
                   {
                       Res.set_header("X-Test", "yes");
                       Res.set_content("hello world", "text/plain");
                   });
        // About as many kilobytes of header lines as the query parameter "kb" says.
        Server.Get("/headers",
                   [](const httplib::Request& Req, httplib::Response& Res)
                   {
                       // std::stoi throws if "kb" is missing or not a number. Each header value is
                       // 1000 characters, so kb lines make roughly kb kilobytes of headers.
                       const int Kilobytes = std::stoi(Req.get_param_value("kb"));
                       for (int Line = 0; Line < Kilobytes; ++Line)
                       {
                           Res.set_header("X-Pad-" + std::to_string(Line), std::string(1000, 'h'));
                       }
                       Res.set_content("ok", "text/plain");
                   });
        Server.Get("/big", [](const httplib::Request&, httplib::Response& Res)
                   { Res.set_content(std::string(4u << 20, 'b'), "text/plain"); });
        Server.Get("/redirect",
                   [](const httplib::Request&, httplib::Response& Res)
                   {
                       Res.status = 302;
                       Res.set_header("Location", "/hello");
                   });
        // Records each request under the mutex, because handlers run on server threads while the
        // test reads Requests. It then replies 201 with the SHA-1 hex of the body, so the client
        // can verify every byte arrived.
        auto Echo = [this](const httplib::Request& Req, httplib::Response& Res)
        {
            {
                std::lock_guard Lock(Mutex);
                Seen.push_back({Req.method, Req.body, Req.get_header_value("Expect"),
                                Req.has_header("Expect"), Req.get_header_value("Content-Type")});
            }
            const auto Digest = FSHA1::HashBuffer(Req.body.data(), Req.body.size());
            Res.status = 201;
            Res.set_content(FSHA1::ToHex(Digest), "text/plain");
        };
        Server.Post("/echo", Echo);
        Server.Put("/echo", Echo);
        Server.Patch("/echo", Echo);
        // Holds the reply until Release or TestDeadline. The predicate covers spurious wakeups and
        // a Release that came before the wait.
        Server.Get("/stall",
                   [this](const httplib::Request&, httplib::Response& Res)
                   {
                       std::unique_lock Lock(Mutex);
                       Released.wait_for(Lock, TestDeadline, [this] { return bReleased; });
                       Res.set_content("late", "text/plain");
                   });
        // One request per connection, so stopping the server never waits on an idle
        // keep-alive connection.
        Server.set_keep_alive_max_count(1);
        // Binding before the listen thread starts makes the port known, so Url works as soon as
        // the constructor returns.
        Port = Server.bind_to_any_port("127.0.0.1");
        Thread = std::thread([this] { Server.listen_after_bind(); });
    }

    ~FLoopbackServer()
    {
        // Release comes first so any handler stalled in /stall returns; otherwise stop and join
        // could wait up to TestDeadline.
        Release();
        Server.stop();
        Thread.join();
    }

    void Release()
    {
        {
            std::lock_guard Lock(Mutex);
            bReleased = true;
        }
        Released.notify_all();
    }

    FString Url(const FString& Path) const
    {
        return "http://127.0.0.1:" + std::to_string(Port) + Path;
    }

    std::vector<FSeen> Requests()
    {
        std::lock_guard Lock(Mutex);
        // Returns a copy, so the caller reads it without holding the lock.
        return Seen;
    }

private:
    httplib::Server Server;
    std::thread Thread;
    int Port = 0;
    std::mutex Mutex;
    std::condition_variable Released;
    bool bReleased = false;  // guarded by Mutex
    std::vector<FSeen> Seen; // guarded by Mutex
};

// Filled in by the completion callback; the tests read it only after PumpUntil has seen bDone.
struct FOutcome
{
    bool bDone = false;
    bool bConnected = false;
    bool bOnGameThread = false;
    FHttpResponsePtr Response;
    EHttpFailureReason Reason = EHttpFailureReason::None;
};

// Starts the request and returns the outcome holder its completion fills.
std::shared_ptr<FOutcome> Send(const FHttpRequestPtr& Request)
{
    // Shared with the callback, so it stays valid whichever of the callback and the caller lets go
    // first.
    auto Outcome = std::make_shared<FOutcome>();
    Request->OnProcessRequestComplete() =
        [Outcome](FHttpRequestPtr Req, FHttpResponsePtr Response, bool bConnected)
    {
        Outcome->bDone = true;
        Outcome->bConnected = bConnected;
        Outcome->bOnGameThread = IsInGameThread();
        Outcome->Response = Response;
        // The reason is read from the request at completion, which is what tells a timeout, a
        // cancel and a connection error apart.
        Outcome->Reason = Req->GetFailureReason();
    };
    EXPECT_TRUE(Request->ProcessRequest());
    return Outcome;
}

FHttpRequestPtr Make(const FString& Verb, const FString& Url)
{
    FHttpRequestPtr Request = FHttpModule::Get().CreateRequest();
    Request->SetVerb(Verb);
    Request->SetURL(Url);
    return Request;
}
} // namespace

class HttpTest : public FEngineTestBase
{
protected:
    // Clearing the timeout cap and doing a full flush keeps any request from outliving the test.
    // The Server member is destroyed after TearDown, which releases stalled handlers.
    void TearDown() override
    {
        FHttpModule::Get().SetHttpTimeoutCap(0.f);
        FHttpModule::Get().GetHttpManager().Flush(EHttpFlushReason::FullFlush);
        FEngineTestBase::TearDown();
    }
    FLoopbackServer Server;
};

TEST_F(HttpTest, GetDeliversStatusBodyAndHeadersOnTheGameThread)
{
    auto Outcome = Send(Make("GET", Server.Url("/hello")));
    // PumpUntil returns false if bDone is never set, and the completion is expected to run on the
    // game thread.
    ASSERT_TRUE(PumpUntil([&] { return Outcome->bDone; }));
    EXPECT_TRUE(Outcome->bConnected);
    EXPECT_TRUE(Outcome->bOnGameThread);
    ASSERT_TRUE(Outcome->Response);
    EXPECT_EQ(Outcome->Response->GetResponseCode(), 200);
    EXPECT_EQ(Outcome->Response->GetContentAsString(), "hello world");
    // Header lookup ignores case, so "X-Test" is found as "x-test".
    EXPECT_EQ(Outcome->Response->GetHeader("x-test"), "yes");
}

TEST_F(HttpTest, RedirectIsAnAnswerNotFollowed)
{
    // The client does not follow Location; the 302 itself comes back as the response.
    auto Outcome = Send(Make("GET", Server.Url("/redirect")));
    ASSERT_TRUE(PumpUntil([&] { return Outcome->bDone; }));
    ASSERT_TRUE(Outcome->Response);
    EXPECT_EQ(Outcome->Response->GetResponseCode(), 302);
}

TEST_F(HttpTest, InMemoryBodiesForEachVerbWithoutExpectContinue)
{
    // A 3 MiB body is sent under each verb. The server must see no Expect header, and the caller's
    // Content-Type must pass through unchanged.
    const FString Big(3 * 1024 * 1024, 'z');
    for (const char* Verb : {"POST", "PUT", "PATCH"})
    {
        FHttpRequestPtr Request = Make(Verb, Server.Url("/echo"));
        Request->SetHeader("Content-Type", "application/json");
        Request->SetContentAsString(Big);
        auto Outcome = Send(Request);
        ASSERT_TRUE(PumpUntil([&] { return Outcome->bDone; })) << Verb;
        ASSERT_TRUE(Outcome->Response) << Verb;
        EXPECT_EQ(Outcome->Response->GetResponseCode(), 201);
        EXPECT_EQ(Outcome->Response->GetContentAsString(),
                  FSHA1::ToHex(FSHA1::HashBuffer(Big.data(), Big.size())));
    }
    const auto Seen = Server.Requests();
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[0].Method, "POST");
    EXPECT_EQ(Seen[1].Method, "PUT");
    EXPECT_EQ(Seen[2].Method, "PATCH");
    for (const FSeen& Request : Seen)
    {
        EXPECT_FALSE(Request.bHadExpect) << Request.Method;
        EXPECT_EQ(Request.ContentType, "application/json");
    }
}

TEST_F(HttpTest, StreamedFileArrivesByteIdenticalOnEveryAttempt)
{
    const FString Path = Saved.File("upload.zip");
    std::vector<uint8> Bytes(5 * 1024 * 1024 + 17);
    for (size_t I = 0; I < Bytes.size(); ++I)
    {
        // Fills the buffer with varied bytes, so a dropped or reordered chunk changes the hash.
        // The size, 5 MiB plus 17, is odd.
        Bytes[I] = static_cast<uint8>((I * 2654435761u) >> 13);
    }
    ASSERT_TRUE(FFileHelper::SaveArrayToFile(Bytes, Path));
    const FString Expected = FSHA1::ToHex(FSHA1::HashBuffer(Bytes.data(), Bytes.size()));
    // Two fresh requests stream the same file, which must be read from its start on each attempt.
    for (int Attempt = 0; Attempt < 2; ++Attempt)
    {
        FHttpRequestPtr Request = Make("PUT", Server.Url("/echo"));
        ASSERT_TRUE(Request->SetContentAsStreamedFile(Path));
        EXPECT_EQ(Request->GetContentLength(), static_cast<int64>(Bytes.size()));
        auto Outcome = Send(Request);
        ASSERT_TRUE(PumpUntil([&] { return Outcome->bDone; }));
        ASSERT_TRUE(Outcome->Response);
        EXPECT_EQ(Outcome->Response->GetContentAsString(), Expected);
    }
    // Streaming a file that does not exist fails when the content is set up.
    EXPECT_FALSE(Make("PUT", Server.Url("/echo"))->SetContentAsStreamedFile(Saved.File("missing")));
}

TEST_F(HttpTest, FileVanishingMidUploadFailsTheTransfer)
{
    const FString Path = Saved.File("vanishing.zip");
    ASSERT_TRUE(FFileHelper::SaveArrayToFile(std::vector<uint8>(1024 * 1024, 1), Path));
    FHttpRequestPtr Request = Make("PUT", Server.Url("/echo"));
    ASSERT_TRUE(Request->SetContentAsStreamedFile(Path));
    // The fault is installed after SetContentAsStreamedFile, so setup succeeds. The file then
    // vanishes after 64 KiB has been read mid-upload, and the completion reports not connected
    // with ConnectionError.
    FScopedFileFault Fault(EFileFault::VanishDuringRead, "vanishing.zip", 64 * 1024);
    auto Outcome = Send(Request);
    ASSERT_TRUE(PumpUntil([&] { return Outcome->bDone; }));
    EXPECT_FALSE(Outcome->bConnected);
    EXPECT_EQ(Outcome->Reason, EHttpFailureReason::ConnectionError);
}

TEST_F(HttpTest, FailureReasonsTellTimeoutCancelAndConnectionApart)
{
    // A 0.3 s cap makes /stall time out with no response. The cap is cleared again before the next
    // case.
    FHttpModule::Get().SetHttpTimeoutCap(0.3f);
    auto TimedOut = Send(Make("GET", Server.Url("/stall")));
    ASSERT_TRUE(PumpUntil([&] { return TimedOut->bDone; }));
    EXPECT_EQ(TimedOut->Reason, EHttpFailureReason::TimedOut);
    EXPECT_FALSE(TimedOut->Response);
    FHttpModule::Get().SetHttpTimeoutCap(0.f);

    FHttpRequestPtr Stalled = Make("GET", Server.Url("/stall"));
    auto Cancelled = Send(Stalled);
    // Cancelling right after the start still runs the completion, with Cancelled as the reason and
    // Failed as the status.
    Stalled->CancelRequest();
    ASSERT_TRUE(PumpUntil([&] { return Cancelled->bDone; }));
    EXPECT_EQ(Cancelled->Reason, EHttpFailureReason::Cancelled);
    EXPECT_EQ(Stalled->GetStatus(), EHttpRequestStatus::Failed);

    // The helper's port has nothing answering on it, so the connect fails.
    auto Refused =
        Send(Make("GET", "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/"));
    ASSERT_TRUE(PumpUntil([&] { return Refused->bDone; }));
    EXPECT_EQ(Refused->Reason, EHttpFailureReason::ConnectionError);
    // Lets the handlers still stalled by the first two cases return.
    Server.Release();
}

TEST_F(HttpTest, AnAnswerWithMegabytesOfHeadersIsRefusedNotKept)
{
    // 64 lines of 1000 characters, about 64 KB of headers, are accepted; 4096 lines, about 4 MB,
    // are refused with no response.
    auto Modest = Send(Make("GET", Server.Url("/headers?kb=64")));
    ASSERT_TRUE(PumpUntil([&] { return Modest->bDone; }));
    ASSERT_TRUE(Modest->bConnected);
    EXPECT_EQ(Modest->Response->GetHeader("X-Pad-63"), std::string(1000, 'h'));
    // The body is just the two bytes of "ok".
    EXPECT_EQ(Modest->Response->GetContent().size(), 2u);

    auto Flood = Send(Make("GET", Server.Url("/headers?kb=4096")));
    ASSERT_TRUE(PumpUntil([&] { return Flood->bDone; }));
    EXPECT_FALSE(Flood->bConnected);
    EXPECT_FALSE(Flood->Response);
}

TEST_F(HttpTest, ALargeBodyTheCompletionDidNotKeepIsLetGoOfAfterIt)
{
    // Kept by the completion: intact for as long as it is held.
    auto Kept = Send(Make("GET", Server.Url("/big")));
    ASSERT_TRUE(PumpUntil([&] { return Kept->bDone; }));
    ASSERT_TRUE(Kept->Response);
    EXPECT_EQ(Kept->Response->GetContent().size(), 4u << 20);

    // Only looked at: the request no longer holds it once the completion has run.
    FHttpRequestPtr Request = Make("GET", Server.Url("/big"));
    size_t Seen = 0;
    Request->OnProcessRequestComplete() = [&Seen](FHttpRequestPtr, FHttpResponsePtr Response, bool)
    { Seen = Response ? Response->GetContent().size() : 0; };
    ASSERT_TRUE(Request->ProcessRequest());
    // Seen is set only inside the completion, which runs while PumpUntil pumps.
    ASSERT_TRUE(PumpUntil([&] { return Seen > 0; }));
    EXPECT_EQ(Seen, 4u << 20);
    EXPECT_EQ(Request->GetStatus(), EHttpRequestStatus::Succeeded);
    EXPECT_FALSE(Request->GetResponse());
}

TEST_F(HttpTest, FlushRunsCompletionsAndCancelsPastItsSoftLimit)
{
    auto Quick = Send(Make("GET", Server.Url("/hello")));
    // Called without limits set here, Flush blocks until the /hello completion has run.
    FHttpModule::Get().GetHttpManager().Flush();
    EXPECT_TRUE(Quick->bDone) << "Flush returns only after the completion ran";

    // With limits of 0.2 and 5.0 the stalled request is cancelled during the flush. Its completion
    // runs, and nothing is left outstanding.
    FHttpModule::Get().GetHttpManager().SetFlushLimits(0.2, 5.0);
    auto Stalled = Send(Make("GET", Server.Url("/stall")));
    FHttpModule::Get().GetHttpManager().Flush();
    EXPECT_TRUE(Stalled->bDone);
    EXPECT_EQ(Stalled->Reason, EHttpFailureReason::Cancelled);
    EXPECT_EQ(FHttpModule::Get().GetHttpManager().NumOutstanding(), 0);
    // Sets the limits to 2.0 and 4.0 for the tests that follow.
    FHttpModule::Get().GetHttpManager().SetFlushLimits(2.0, 4.0);
}
