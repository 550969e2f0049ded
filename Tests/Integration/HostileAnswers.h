// The answers a broken or hostile backend can give to the calls that keep a session
// going, as scripts for the hostile server, and the well-formed answers the other
// calls get meanwhile. Every credential they carry contains HostileSecretMarker, so a
// test can look for it in what the SDK logs.
#pragma once

#include "HostileServer.h"

#include <functional>
#include <string>
#include <vector>

inline constexpr const char* HostileSecretMarker = "SEKRIT";

// The backend calls a hostile answer can be aimed at.
enum class EHostileEndpoint
{
    SessionCreate,
    Heartbeat,
    CredentialRefresh,
    StoreUpload, // the upload URL of the session's credentials
};

const char* HostileEndpointName(EHostileEndpoint Endpoint);
// The part of the request path that tells the call apart.
std::string HostileEndpointPath(EHostileEndpoint Endpoint);

// The object stores' upload shapes: a signed form POST, a POST with a bearer token and
// per-file headers, and a PUT to a signed URL.
enum class EHostileStore
{
    Gcs,
    B2,
    SignedPut,
};
const char* HostileStoreName(EHostileStore Store);
// What the backend calls the store in its answers.
const char* HostileStoreProvider(EHostileStore Store);

// Well-formed answers, credentials (with planted secrets) pointing at BaseUrl's store.
// A session whose heartbeat, upload and capture come every so many seconds (0: never).
struct FHostileSessionTimes
{
    int HeartbeatSeconds = 1;
    int UploadIntervalMs = 600000;
    double CaptureIntervalSeconds = 1.0;
};
std::string GoodCreateBody(const std::string& BaseUrl, const FHostileSessionTimes& Times = {},
                           EHostileStore Store = EHostileStore::Gcs);
// What the store answers an upload with.
std::string GoodStoreBody();
std::string GoodHeartbeatBody();
std::string GoodRefreshBody(const std::string& BaseUrl, EHostileStore Store = EHostileStore::Gcs);

// The credential values of the answers above for Store, each carrying
// HostileSecretMarker: what a server that repeats them has to work with.
std::vector<std::string> HostileIssuedSecrets(const std::string& BaseUrl,
                                              EHostileStore Store = EHostileStore::Gcs);

// What a case's script may depend on; made and read on the test's thread.
struct FHostileContext
{
    EHostileEndpoint Endpoint;
    std::string BaseUrl;
    std::string Good; // the well-formed answer body of Endpoint
    // The credential values the SDK holds when the answer comes (HostileIssuedSecrets);
    // none for a session create, which comes before any.
    std::vector<std::string> Issued;
};

struct FHostileCase
{
    const char* Name;
    std::function<FHostileScript(const FHostileContext&)> Script;
    bool bHugeAnswer = false; // megabytes on the wire: the memory check applies
};

// Every hostile answer, each the same for every endpoint.
const std::vector<FHostileCase>& HostileCases();
