// A raw TCP peer on 127.0.0.1 that answers each HTTP request with a script of bytes,
// pauses, drips, silences and resets: whatever a broken or hostile server might do.
// Plain sockets on its own threads, so nothing between it and the client tidies the
// bytes up. Stop returns promptly whatever the scripts are doing: every wait in a
// script also wakes on the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One step of an answer.
struct FHostileStep
{
    enum class EKind
    {
        Send,  // Bytes, as fast as the client reads them
        Pause, // wait Interval
        Drip,  // Bytes one at a time, Interval after each
        Hold,  // never answer again: wait for the server to stop
        Reset, // close with an RST (SO_LINGER 0)
    };
    EKind Kind = EKind::Send;
    std::string Bytes;
    std::chrono::milliseconds Interval{0};

    static FHostileStep Send(std::string Bytes);
    static FHostileStep Pause(std::chrono::milliseconds Interval);
    static FHostileStep Drip(std::string Bytes, std::chrono::milliseconds Interval);
    static FHostileStep Hold();
    static FHostileStep Reset();
};

// The answer to one request; the connection closes after its last step.
using FHostileScript = std::vector<FHostileStep>;

// A whole HTTP/1.1 answer with Content-Length and "Connection: close".
FHostileScript HttpAnswer(int Status, const std::string& Body,
                          const std::string& ContentType = "application/json");
// The head of an HTTP/1.1 answer (status line and headers, up to the blank line).
std::string HttpHead(int Status, const std::string& ContentType, size_t ContentLength);

class FHostileServer
{
public:
    FHostileServer() = default;
    ~FHostileServer();
    FHostileServer(const FHostileServer&) = delete;
    FHostileServer& operator=(const FHostileServer&) = delete;

    bool Start(std::string& OutError);
    // Ends every script where it stands, closes every connection and joins every
    // thread. Safe to call twice.
    void Stop();
    std::string BaseUrl() const;

    // Answers requests whose path (without its query) ends with PathSuffix with Script, every time;
    // a later rule for the same suffix replaces it. Unmatched requests get a 404.
    void Answer(const std::string& PathSuffix, FHostileScript Script);
    // Requests seen whose path ended with PathSuffix.
    size_t Requests(const std::string& PathSuffix) const;

private:
    void AcceptLoop();
    void Serve(int Socket);
    // Reads one request head and skips its body; the path, or empty.
    std::string ReadRequest(int Socket);
    std::shared_ptr<const FHostileScript> ScriptFor(const std::string& Path);
    void Play(int Socket, const FHostileScript& Script);
    // Waits for Fd to become ready for Events, or the stop; false on the stop.
    bool WaitFor(int Fd, short Events, int TimeoutMs) const;
    bool SendAll(int Socket, const char* Data, size_t Size);
    bool Sleep(std::chrono::milliseconds Interval) const;

    int Listener = -1;                  // set by Start; closed by Stop (caller's thread)
    int WakeFd = -1;                    // an eventfd signalled by Stop; read by every wait
    int Port = 0;                       // set by Start, before any other thread runs
    std::atomic<bool> bStopping{false}; // set by Stop; read by every thread
    std::thread Acceptor;               // owned by the caller's thread

    mutable std::mutex Mutex;
    // Shared with the connections playing them: a script of megabytes is not copied.
    std::vector<std::pair<std::string, std::shared_ptr<const FHostileScript>>>
        Rules;                            // guarded by Mutex
    std::vector<std::string> Paths;       // guarded by Mutex
    std::vector<std::thread> Connections; // guarded by Mutex
};
