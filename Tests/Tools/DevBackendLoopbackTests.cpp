// The dev backend takes uploads from anyone who can reach it and serves them back, so by
// default it listens on loopback only. Checked two ways that do not trust the server's
// own account: the kernel's table of listening sockets (/proc/net/tcp), and connecting
// to the machine's other addresses, which a listener on every interface would answer.
// The quorvex-dev-backend program is run too, to see --host reach the server.
#include "DevBackendServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// The local IPv4 addresses of the sockets listening on Port, as the kernel lists them.
std::vector<std::string> ListeningAddresses(int Port)
{
    std::ifstream Table("/proc/net/tcp");
    std::vector<std::string> Found;
    std::string Line;
    std::getline(Table, Line); // the header
    while (std::getline(Table, Line))
    {
        std::istringstream Fields(Line);
        std::string Slot;
        std::string Local;
        std::string Remote;
        std::string State;
        Fields >> Slot >> Local >> Remote >> State;
        const std::size_t Colon = Local.find(':');
        if (State != "0A" || Colon == std::string::npos ||
            std::stoi(Local.substr(Colon + 1), nullptr, 16) != Port)
        {
            continue;
        }
        // The address is written as the hex of the 32-bit value in host byte order.
        in_addr Address = {};
        Address.s_addr = static_cast<in_addr_t>(std::stoul(Local.substr(0, Colon), nullptr, 16));
        char Text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &Address, Text, sizeof(Text));
        Found.emplace_back(Text);
    }
    return Found;
}

// This machine's IPv4 addresses that are not loopback ones.
std::vector<std::string> OtherAddresses()
{
    std::vector<std::string> Found;
    ifaddrs* List = nullptr;
    if (getifaddrs(&List) != 0)
    {
        return Found;
    }
    for (const ifaddrs* Entry = List; Entry; Entry = Entry->ifa_next)
    {
        if (!Entry->ifa_addr || Entry->ifa_addr->sa_family != AF_INET ||
            (Entry->ifa_flags & IFF_LOOPBACK) || !(Entry->ifa_flags & IFF_UP))
        {
            continue;
        }
        char Text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(Entry->ifa_addr)->sin_addr, Text,
                  sizeof(Text));
        Found.emplace_back(Text);
    }
    freeifaddrs(List);
    return Found;
}

// Whether a TCP connection to Address:Port is accepted.
bool Reachable(const std::string& Address, int Port)
{
    const int Socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Peer = {};
    Peer.sin_family = AF_INET;
    Peer.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, Address.c_str(), &Peer.sin_addr);
    const bool bConnected =
        connect(Socket, reinterpret_cast<const sockaddr*>(&Peer), sizeof(Peer)) == 0;
    close(Socket);
    return bConnected;
}

// The port in "listening on http://HOST:PORT" of the program's first line; 0 when the
// line does not come before the deadline.
int ListeningPort(int Output, const std::string& Host)
{
    const std::string Marker = "listening on http://" + Host + ":";
    const auto Until = std::chrono::steady_clock::now() + TestDeadline;
    std::string Text;
    while (Text.find('\n', Text.find(Marker)) == std::string::npos &&
           std::chrono::steady_clock::now() < Until)
    {
        pollfd Poll = {Output, POLLIN, 0};
        char Buffer[512];
        const ssize_t Got = poll(&Poll, 1, 100) > 0 ? read(Output, Buffer, sizeof(Buffer)) : -2;
        if (Got == 0 || Got == -1)
        {
            break;
        }
        Text.append(Buffer, Got > 0 ? static_cast<std::size_t>(Got) : 0);
    }
    const std::size_t At = Text.find(Marker);
    return At == std::string::npos ? 0 : std::atoi(Text.c_str() + At + Marker.size());
}

// quorvex-dev-backend run with Args until it printed where it listens, then stopped.
struct FProgramRun
{
    int Port = 0;
    std::vector<std::string> Listening; // the kernel's view while it ran
    int Exit = -1;
};

FProgramRun RunProgram(std::vector<std::string> Args, const std::string& Host)
{
    Args.insert(Args.begin(), QUORVEX_DEV_BACKEND_PROGRAM);
    std::vector<char*> Argv;
    for (std::string& Arg : Args)
    {
        Argv.push_back(Arg.data());
    }
    Argv.push_back(nullptr);
    int Pipe[2] = {-1, -1};
    FProgramRun Run;
    if (pipe(Pipe) != 0)
    {
        return Run;
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
    pid_t Child = -1;
    const bool bSpawned =
        posix_spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    if (bSpawned)
    {
        Run.Port = ListeningPort(Pipe[0], Host);
        Run.Listening = Run.Port > 0 ? ListeningAddresses(Run.Port) : std::vector<std::string>{};
        kill(Child, SIGTERM);
        int Status = 0;
        waitpid(Child, &Status, 0);
        Run.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    }
    close(Pipe[0]);
    return Run;
}

std::unique_ptr<FDevBackendServer> Started(FDevBackendOptions Options)
{
    auto Server = std::make_unique<FDevBackendServer>(std::move(Options));
    std::string Error;
    EXPECT_TRUE(Server->Start(Error)) << Error;
    return Server;
}
} // namespace

TEST(DevBackendLoopbackTest, ADefaultServerListensOnLoopbackOnly)
{
    const std::unique_ptr<FDevBackendServer> Server = Started({});
    ASSERT_TRUE(Server->IsRunning());
    EXPECT_EQ(Server->BaseUrl(), "http://127.0.0.1:" + std::to_string(Server->Port()));
    EXPECT_EQ(ListeningAddresses(Server->Port()), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(Reachable("127.0.0.1", Server->Port()));
    for (const std::string& Address : OtherAddresses())
    {
        EXPECT_FALSE(Reachable(Address, Server->Port())) << Address;
    }
}

TEST(DevBackendLoopbackTest, AServerAskedForEveryAddressListensOnThem)
{
    // The other side of the test above: the probes do see a listener that is there.
    FDevBackendOptions Options;
    Options.Host = "0.0.0.0";
    const std::unique_ptr<FDevBackendServer> Server = Started(Options);
    ASSERT_TRUE(Server->IsRunning());
    EXPECT_EQ(ListeningAddresses(Server->Port()), std::vector<std::string>{"0.0.0.0"});
    for (const std::string& Address : OtherAddresses())
    {
        EXPECT_TRUE(Reachable(Address, Server->Port())) << Address;
    }
}

TEST(DevBackendLoopbackTest, TheProgramListensWhereHostSays)
{
    struct FCase
    {
        std::vector<std::string> Args;
        std::string Host; // in the printed URL and the kernel's table
    };
    const FCase Cases[] = {
        {{}, "127.0.0.1"},
        {{"--host", "127.0.0.1"}, "127.0.0.1"},
        {{"--host=0.0.0.0"}, "0.0.0.0"},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(::testing::PrintToString(Case.Args));
        const FProgramRun Run = RunProgram(Case.Args, Case.Host);
        ASSERT_GT(Run.Port, 0) << "no \"listening on http://" << Case.Host << ":\" line";
        EXPECT_EQ(Run.Listening, std::vector<std::string>{Case.Host});
        EXPECT_EQ(Run.Exit, 0);
    }
}

TEST(DevBackendLoopbackTest, TheProgramRefusesAnEmptyHost)
{
    for (const char* Args : {"--host=", "--host ''", "--host"})
    {
        SCOPED_TRACE(Args);
        FString Output;
        EXPECT_EQ(RunCommand(FString("'") + QUORVEX_DEV_BACKEND_PROGRAM + "' " + Args, Output), 2);
        EXPECT_NE(Output.find("quorvex-dev-backend: --host needs"), std::string::npos) << Output;
        EXPECT_NE(Output.find("Usage:"), std::string::npos) << Output;
    }
}
