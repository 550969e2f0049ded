#include "HostileServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// A request head longer than this is not a client we are testing.
constexpr size_t MaxRequestHead = 64 * 1024;

void SetNonBlocking(int Fd)
{
    // Adds O_NONBLOCK to the descriptor's existing flags; neither fcntl result is checked.
    fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL, 0) | O_NONBLOCK);
}

std::string ReasonPhrase(int Status)
{
    switch (Status)
    {
    case 200:
        return "OK";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        // Any status not listed gets this phrase, e.g. 404 yields "404 Status".
        return "Status";
    }
}

bool EndsWith(const std::string& Text, const std::string& Suffix)
{
    return Text.size() >= Suffix.size() &&
           Text.compare(Text.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

size_t ParseContentLength(const std::string& Head)
{
    std::string Lower = Head;
    std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                   [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
    // Lowercasing makes the header name match in any case, and the leading CRLF keeps the match at
    // the start of a header line. The 17 skips "\r\ncontent-length:". strtoull skips leading
    // spaces, and an absent or unparsable value gives 0.
    const size_t At = Lower.find("\r\ncontent-length:");
    return At == std::string::npos ? 0 : std::strtoull(Lower.c_str() + At + 17, nullptr, 10);
}
} // namespace

FHostileStep FHostileStep::Send(std::string Bytes)
{
    return {EKind::Send, std::move(Bytes), {}};
}

FHostileStep FHostileStep::Pause(std::chrono::milliseconds Interval)
{
    return {EKind::Pause, {}, Interval};
}

FHostileStep FHostileStep::Drip(std::string Bytes, std::chrono::milliseconds Interval)
{
    return {EKind::Drip, std::move(Bytes), Interval};
}

FHostileStep FHostileStep::Hold()
{
    return {EKind::Hold, {}, {}};
}

FHostileStep FHostileStep::Reset()
{
    return {EKind::Reset, {}, {}};
}

std::string HttpHead(int Status, const std::string& ContentType, size_t ContentLength)
{
    return "HTTP/1.1 " + std::to_string(Status) + " " + ReasonPhrase(Status) +
           "\r\nContent-Type: " + ContentType +
           "\r\nContent-Length: " + std::to_string(ContentLength) + "\r\nConnection: close\r\n\r\n";
}

FHostileScript HttpAnswer(int Status, const std::string& Body, const std::string& ContentType)
{
    // Content-Length is the body's byte count, so the client knows where the answer ends without
    // waiting for the close.
    return {FHostileStep::Send(HttpHead(Status, ContentType, Body.size()) + Body)};
}

FHostileServer::~FHostileServer()
{
    Stop();
}

bool FHostileServer::Start(std::string& OutError)
{
    // Both descriptors are created before either is checked; Stop closes whichever one succeeded.
    WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (WakeFd < 0 || Listener < 0)
    {
        OutError = "socket or eventfd failed";
        return false;
    }
    const int One = 1;
    setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname reads back the chosen one.
    Address.sin_port = 0;
    socklen_t Length = sizeof(Address);
    if (bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        listen(Listener, 64) != 0 ||
        getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
    {
        OutError = "bind or listen failed: errno " + std::to_string(errno);
        return false;
    }
    // With a non-blocking listener, an accept that finds nothing after poll fails instead of
    // blocking the acceptor past a stop.
    SetNonBlocking(Listener);
    Port = ntohs(Address.sin_port);
    Acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void FHostileServer::Stop()
{
    // exchange lets only the first call proceed; any later call returns at once.
    if (bStopping.exchange(true))
    {
        return;
    }
    if (WakeFd >= 0)
    {
        const uint64_t One = 1;
        // The eventfd is never read, so it stays readable and every current and later wait returns
        // false.
        [[maybe_unused]] const ssize_t Written = write(WakeFd, &One, sizeof(One));
    }
    if (Acceptor.joinable())
    {
        // The acceptor is joined before Connections is swapped out, so no thread can be added
        // after the swap.
        Acceptor.join();
    }
    std::vector<std::thread> Threads;
    {
        std::lock_guard Lock(Mutex);
        Threads.swap(Connections);
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    // Descriptors are closed only after every thread that polls them has been joined.
    for (int* Fd : {&Listener, &WakeFd})
    {
        if (*Fd >= 0)
        {
            close(*Fd);
            *Fd = -1;
        }
    }
}

std::string FHostileServer::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(Port);
}

void FHostileServer::Answer(const std::string& PathSuffix, FHostileScript Script)
{
    std::lock_guard Lock(Mutex);
    Rules.erase(std::remove_if(Rules.begin(), Rules.end(),
                               [&](const auto& Rule) { return Rule.first == PathSuffix; }),
                Rules.end());
    // The shared_ptr keeps a script alive for a connection still playing it, even if Answer
    // replaces the rule meanwhile.
    Rules.emplace_back(PathSuffix, std::make_shared<const FHostileScript>(std::move(Script)));
}

size_t FHostileServer::Requests(const std::string& PathSuffix) const
{
    std::lock_guard Lock(Mutex);
    return static_cast<size_t>(std::count_if(Paths.begin(), Paths.end(),
                                             [&](const std::string& Path)
                                             { return EndsWith(Path, PathSuffix); }));
}

bool FHostileServer::WaitFor(int Fd, short Events, int TimeoutMs) const
{
    // With Fd -1 only the wake fd is polled; Sleep and Hold use this.
    pollfd Fds[2] = {{WakeFd, POLLIN, 0}, {Fd, Events, 0}};
    const int Count = Fd >= 0 ? 2 : 1;
    while (!bStopping.load())
    {
        const int Ready = poll(Fds, Count, TimeoutMs);
        if (Ready < 0 && errno == EINTR)
        {
            continue;
        }
        // Returns true on a timeout or when Fd is ready and the wake fd is quiet; returns false
        // once the stop is signalled.
        return !bStopping.load() && (Ready == 0 || Fds[0].revents == 0);
    }
    return false;
}

bool FHostileServer::Sleep(std::chrono::milliseconds Interval) const
{
    return WaitFor(-1, 0, static_cast<int>(Interval.count()));
}

void FHostileServer::AcceptLoop()
{
    // The loop ends only on the stop.
    while (WaitFor(Listener, POLLIN, -1))
    {
        const int Socket = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (Socket < 0)
        {
            continue;
        }
        std::lock_guard Lock(Mutex);
        // Registered under Mutex so that Stop's swap sees every thread that was started.
        Connections.emplace_back([this, Socket] { Serve(Socket); });
    }
}

void FHostileServer::Serve(int Socket)
{
    // The lowest priority: a connection blasting megabytes must not take the core the
    // game thread under test is measured on.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    const std::string Path = ReadRequest(Socket);
    if (!Path.empty())
    {
        Play(Socket, *ScriptFor(Path));
    }
    // After a Reset step, SO_LINGER 0 makes this close abort the connection with an RST.
    close(Socket);
}

std::string FHostileServer::ReadRequest(int Socket)
{
    std::string Head;
    char Buffer[16 * 1024];
    size_t HeadEnd = std::string::npos;
    // The cap is checked before each read, so Head can exceed MaxRequestHead by up to one buffer.
    while (HeadEnd == std::string::npos && Head.size() < MaxRequestHead)
    {
        if (!WaitFor(Socket, POLLIN, -1))
        {
            return {};
        }
        const ssize_t Got = recv(Socket, Buffer, sizeof(Buffer), 0);
        if (Got <= 0)
        {
            if (Got < 0 && (errno == EAGAIN || errno == EINTR))
            {
                continue;
            }
            return {};
        }
        Head.append(Buffer, static_cast<size_t>(Got));
        HeadEnd = Head.find("\r\n\r\n");
    }
    if (HeadEnd == std::string::npos)
    {
        return {};
    }
    // The body is read and dropped, so the client is never stuck sending it.
    size_t BodyLeft = ParseContentLength(Head.substr(0, HeadEnd + 2));
    // Bytes already read past the blank line count toward the body. With Content-Length 100 and 30
    // such bytes, 70 remain. min keeps this from going below zero when more arrived than was
    // declared.
    BodyLeft -= std::min(BodyLeft, Head.size() - (HeadEnd + 4));
    while (BodyLeft > 0 && WaitFor(Socket, POLLIN, -1))
    {
        const ssize_t Got = recv(Socket, Buffer, std::min(sizeof(Buffer), BodyLeft), 0);
        if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EINTR))
        {
            break;
        }
        BodyLeft -= Got > 0 ? static_cast<size_t>(Got) : 0;
    }
    const size_t PathStart = Head.find(' ');
    // For "GET /a/b?x=1 HTTP/1.1" the path lies between the first two spaces: "/a/b?x=1".
    const size_t PathEnd = Head.find(' ', PathStart + 1);
    if (PathStart == std::string::npos || PathEnd == std::string::npos)
    {
        return {};
    }
    // Rules and counts go by the path alone: signed URLs carry ever-changing queries.
    std::string Path = Head.substr(PathStart + 1, PathEnd - PathStart - 1);
    // Without a '?', find returns npos and substr keeps the whole path.
    Path = Path.substr(0, Path.find('?'));
    std::lock_guard Lock(Mutex);
    // The path is recorded before any step plays, so Requests counts it even if the script holds
    // or resets.
    Paths.push_back(Path);
    return Path;
}

std::shared_ptr<const FHostileScript> FHostileServer::ScriptFor(const std::string& Path)
{
    std::lock_guard Lock(Mutex);
    // Searching from the back lets the most recently added matching suffix win.
    for (auto Rule = Rules.rbegin(); Rule != Rules.rend(); ++Rule)
    {
        if (EndsWith(Path, Rule->first))
        {
            return Rule->second;
        }
    }
    return std::make_shared<const FHostileScript>(HttpAnswer(404, "{}"));
}

bool FHostileServer::SendAll(int Socket, const char* Data, size_t Size)
{
    while (Size > 0)
    {
        if (!WaitFor(Socket, POLLOUT, -1))
        {
            return false;
        }
        // MSG_NOSIGNAL turns a hang-up into an EPIPE error instead of a SIGPIPE.
        const ssize_t Sent = send(Socket, Data, Size, MSG_NOSIGNAL);
        if (Sent < 0)
        {
            if (errno == EAGAIN || errno == EINTR)
            {
                continue;
            }
            return false; // the client hung up: the rest of the script is moot
        }
        Data += Sent;
        Size -= static_cast<size_t>(Sent);
    }
    return true;
}

void FHostileServer::Play(int Socket, const FHostileScript& Script)
{
    using EKind = FHostileStep::EKind;
    for (const FHostileStep& Step : Script)
    {
        bool bGoOn = true;
        switch (Step.Kind)
        {
        case EKind::Send:
            bGoOn = SendAll(Socket, Step.Bytes.data(), Step.Bytes.size());
            break;
        case EKind::Pause:
            bGoOn = Sleep(Step.Interval);
            break;
        case EKind::Drip:
            for (size_t At = 0; bGoOn && At < Step.Bytes.size(); ++At)
            {
                // Each byte is followed by its own Sleep: "abc" at 100 ms takes about 300 ms.
                bGoOn = SendAll(Socket, Step.Bytes.data() + At, 1) && Sleep(Step.Interval);
            }
            break;
        case EKind::Hold:
            bGoOn = false;
            // Blocks until the stop. Because bGoOn is false, the shutdown is skipped and Serve
            // just closes the socket.
            WaitFor(-1, 0, -1);
            break;
        case EKind::Reset:
        {
            const linger Abort{1, 0};
            setsockopt(Socket, SOL_SOCKET, SO_LINGER, &Abort, sizeof(Abort));
            bGoOn = false;
            break;
        }
        }
        if (!bGoOn)
        {
            // A failed send, a stopped wait, Hold or Reset ends the script here, skipping any
            // later steps and the shutdown.
            return;
        }
    }
    // Let the client see the end of the answer before the close.
    shutdown(Socket, SHUT_WR);
}
