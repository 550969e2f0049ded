// The sample game as a user runs it: bad input gets a clear message and a non-zero
// exit before anything is recorded, --help names every option and fault script, and
// the exit status says whether every frame the recorder captured reached the store.
#include "DevBackendFaultScripts.h"
#include "DevBackendServer.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
struct FRun
{
    int32 Exit = -1;
    FString Output; // stdout and stderr
};

FRun RunDemo(const FString& Arguments)
{
    FRun Run;
    Run.Exit = RunCommand(FString("'") + QUORVEX_DEMOGAME + "' " + Arguments, Run.Output);
    return Run;
}

// A socket listening on a free loopback port, which another server cannot take.
class FBusyPort
{
public:
    FBusyPort()
    {
        Socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Size = sizeof(Address);
        bind(Socket, reinterpret_cast<sockaddr*>(&Address), Size);
        listen(Socket, 1);
        getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Size);
        Port = ntohs(Address.sin_port);
    }
    ~FBusyPort() { close(Socket); }
    int Socket = -1;
    int Port = 0;
};

// A loopback port nothing listens on: taken and given back.
int ClosedPort()
{
    return FBusyPort().Port;
}

// The recorder's own account, as the summary prints it.
struct FRecorderAccount
{
    int32 Captured = -1;
    int32 Uploaded = -1;
    int32 Dropped = -1;
};

FRecorderAccount ReadRecorderAccount(const FString& Output)
{
    FRecorderAccount Account;
    const size_t At = Output.find("recorder's account: ");
    if (At != FString::npos)
    {
        std::sscanf(Output.c_str() + At, "recorder's account: %d captured, %d uploaded, %d dropped",
                    &Account.Captured, &Account.Uploaded, &Account.Dropped);
    }
    return Account;
}
} // namespace

TEST(DemoGameCommandLine, BadInputIsRefusedWithAMessageBeforeAnythingRuns)
{
    const struct
    {
        const char* Arguments;
        const char* Message;
    } Cases[] = {
        {"--frobnicate", "unknown option '--frobnicate'"},
        {"--seconds", "--seconds needs a value"},
        {"--seconds abc", "bad value for --seconds"},
        {"--seconds 0", "bad value for --seconds"},
        {"--store ftp", "bad value for --store"},
        {"--rhi metal", "bad value for --rhi"},
        {"--quality 101", "bad value for --quality"},
        {"--interval -5", "bad value for --interval"},
        {"--port 70000", "bad value for --port"},
        {"--faults flaky", "unknown fault script 'flaky'"},
        {"--backend ftp://example.com", "bad value for --backend"},
        {"--backend http://127.0.0.1:9 --faults flaky-store", "cannot be used with --backend"},
        {"--backend http://127.0.0.1:9 --serve", "cannot be used with --backend"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Arguments);
        const FRun Run = RunDemo(Case.Arguments);
        EXPECT_EQ(Run.Exit, 2) << Run.Output;
        EXPECT_NE(Run.Output.find(Case.Message), FString::npos) << Run.Output;
        EXPECT_NE(Run.Output.find("Usage: DemoGame"), FString::npos) << Run.Output;
    }
}

TEST(DemoGameCommandLine, HelpNamesEveryOptionAndFaultScript)
{
    const FRun Run = RunDemo("--help");
    EXPECT_EQ(Run.Exit, 0);
    for (const char* Option :
         {"--seconds", "--backend", "--store", "--rhi", "--quality", "--interval", "--faults",
          "--serve", "--port", "--out", "--saved", "--crash-after"})
    {
        EXPECT_NE(Run.Output.find(Option), FString::npos) << Option;
    }
    for (const FDevBackendFaultScriptInfo& Script : FDevBackendFaultScript::All())
    {
        EXPECT_NE(Run.Output.find(Script.Name), FString::npos) << Script.Name;
    }
}

TEST(DemoGameCommandLine, APortInUseIsRefused)
{
    const FBusyPort Busy;
    const FRun Run = RunDemo("--seconds 1 --port " + std::to_string(Busy.Port));
    EXPECT_EQ(Run.Exit, 2) << Run.Output;
    EXPECT_NE(Run.Output.find("could not start the dev backend"), FString::npos) << Run.Output;
}

TEST(DemoGameCommandLine, AnUnreachableBackendIsReported)
{
    const FString Url = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const FRun Run = RunDemo("--seconds 2 --backend " + Url);
    EXPECT_EQ(Run.Exit, 1) << Run.Output;
    EXPECT_NE(Run.Output.find("could not start a session at " + Url), FString::npos) << Run.Output;
}

// Against a backend of the test's own (frames every quarter second, whatever the
// machine's load, and a batch a second), the run passes only when the store took every
// frame the recorder captured: one batch the store refuses on every try is dropped, and
// the summary and the exit status say so.
TEST(DemoGameCommandLine, TheExitStatusSaysWhetherEveryCapturedFrameReachedTheStore)
{
    const struct
    {
        const char* Name;
        const char* RefusedObject; // the store refuses (500) objects ending so; empty: none
        int32 Exit;
    } Cases[] = {
        {"every batch taken", "", 0},
        {"the second batch refused on every try", "000002.zip", 1},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FDevBackendServer Server;
        nlohmann::json Config = FDevBackendOptions::DefaultCaptureConfig();
        Config["captureIntervalSeconds"] = 0.25;
        Config["uploadIntervalMs"] = 1000;
        Config["stopCaptureCpuUsagePercent"] = 0;
        Server.SetCaptureConfig(Config);
        std::string Error;
        ASSERT_TRUE(Server.Start(Error)) << Error;
        Server.RefuseObjectsEndingWith(Case.RefusedObject);
        FTempDir Saved;
        const FRun Run = RunDemo("--seconds 6 --backend " + Server.BaseUrl() + " --saved '" +
                                 Saved.Path() + "'");
        EXPECT_EQ(Run.Exit, Case.Exit) << Run.Output;
        const FRecorderAccount Account = ReadRecorderAccount(Run.Output);
        EXPECT_GT(Account.Uploaded, 0) << Run.Output;
        EXPECT_EQ(Account.Captured, Account.Uploaded + Account.Dropped) << Run.Output;
        const bool bDropped = Case.Exit != 0;
        EXPECT_EQ(Account.Dropped > 0, bDropped) << Run.Output;
        EXPECT_EQ(Run.Output.find("dropped (refused)") != FString::npos, bDropped) << Run.Output;
        EXPECT_EQ(Run.Output.find("[demo] not every captured frame reached the store") !=
                      FString::npos,
                  bDropped)
            << Run.Output;
        EXPECT_EQ(Run.Output.find("dropped by design"), FString::npos) << Run.Output;
        Server.Stop();
    }
}

// A fault script that makes the recorder drop frames by design (a network too slow to
// record on) has the summary name why, and those drops do not count against the run.
TEST(DemoGameCommandLine, ASlowNetworkRunNamesItsDropsAsByDesign)
{
    // Large frames sent each second: uploads take the store longer than a send interval,
    // so capture stops after three slow observations, well inside the run.
    const FRun Run = RunDemo("--seconds 12 --faults slow-network --interval 1 --quality 100");
    // Whole by its own books: an upload still going when capture stopped is counted where
    // it ended, not dropped while the store takes it.
    EXPECT_EQ(Run.Exit, 0) << Run.Output;
    ASSERT_NE(Run.Output.find("Slow network threshold hit 3 times. Stopping capture."),
              FString::npos)
        << Run.Output;
    const FRecorderAccount Account = ReadRecorderAccount(Run.Output);
    EXPECT_GT(Account.Uploaded, 0) << Run.Output;
    EXPECT_GT(Account.Dropped, 0) << Run.Output;
    std::string Because;
    for (const FDevBackendFaultScriptInfo& Script : FDevBackendFaultScript::All())
    {
        if (std::string_view(Script.Name) == "slow-network" && Script.DropsFramesBecause)
        {
            Because = Script.DropsFramesBecause;
        }
    }
    ASSERT_FALSE(Because.empty());
    EXPECT_NE(Run.Output.find("dropped by design:  the fault script slow-network: " + Because),
              FString::npos)
        << Run.Output;
    EXPECT_EQ(Run.Output.find("[demo] not every captured frame reached the store"), FString::npos)
        << Run.Output;
    EXPECT_EQ(Run.Output.find("the recording is not whole: captured frames were dropped"),
              FString::npos)
        << Run.Output;
}
