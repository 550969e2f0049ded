// The dev backend takes uploads from anyone who can reach it and serves them back, so by
// default it listens on loopback only. Checked two ways that do not trust the server's
// own account: the kernel's table of listening sockets (/proc/net/tcp), and connecting
// to the machine's other addresses, which a listener on every interface would answer.
#include "DevBackendServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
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
