// Bodies the backend refuses: 400 with the error shape naming the faulty key, 415 for
// a body that is not declared JSON, 404/405 for routes it does not serve. A refused
// request changes no state.
#include "DevBackendTestFixture.h"

#include <functional>

namespace
{
// One row of the refusal table: a valid body for Endpoint is built, Break spoils one thing in it,
// and the backend must answer with exactly Message.
struct FBodyCase
{
    const char* Name;
    EDevBackendEndpoint Endpoint;
    // Receives the body by reference and changes it in place before it is serialized and sent.
    std::function<void(nlohmann::json&)> Break;
    // Compared by exact equality with data.message in the answer, so the wording must match
    // character for character.
    const char* Message; // expected error message
};

// A valid account of a session as the SDK sends it with the end, with some keys replaced.
nlohmann::json Summary(const nlohmann::json& Replaced = nlohmann::json::object())
{
    // The counts agree with each other: 11 uploaded plus 3 dropped make 14 captured, and the 3
    // dropped all sit under the one rule "refused".
    nlohmann::json Out = {{"framesCaptured", 14}, {"framesUploaded", 11},
                          {"framesDropped", 3},   {"framesDroppedByRule", {{"refused", 3}}},
                          {"framesUnsent", 0},    {"batchesSent", 4},
                          {"batchesPending", 0},  {"bytesSent", 90210}};
    // update merges only the top level: keys in Replaced overwrite or add, and a nested object
    // such as framesDroppedByRule is replaced whole rather than merged.
    Out.update(Replaced);
    return Out;
}

// Builds the accepted body for each endpoint; endpoints without a case, such as Heartbeat and
// RefreshUploadUrl, get an empty object.
nlohmann::json ValidBodyFor(EDevBackendEndpoint Endpoint, const std::string& SessionId)
{
    switch (Endpoint)
    {
    case EDevBackendEndpoint::SessionCreate:
        return ValidCreateBody();
    case EDevBackendEndpoint::SessionUpdate:
        // Carries the session id in the body, because the update route has no id in its path; "p"
        // is a value the refused cases must never let through.
        return {{"sessionId", SessionId}, {"inGameId", "p"}};
    case EDevBackendEndpoint::EndSession:
        return ValidEndBody();
    case EDevBackendEndpoint::GameEvent:
        return ValidGameEventBody(SessionId);
    default:
        return nlohmann::json::object();
    }
}
} // namespace

// Adds Send, which maps an endpoint to its verb and path so the table-driven tests can drive every
// route the same way.
class FDevBackendValidationTest : public FDevBackendTest
{
protected:
    // Id is used only by the routes that carry it in the path; ContentType defaults to JSON and is
    // overridden only to provoke a 415.
    httplib::Result Send(EDevBackendEndpoint Endpoint, const std::string& Id,
                         const std::string& Body, const char* ContentType = "application/json")
    {
        const auto C = Client();
        switch (Endpoint)
        {
        case EDevBackendEndpoint::SessionCreate:
            return C->Post("/api/v4/session", Body, ContentType);
        case EDevBackendEndpoint::SessionUpdate:
            // Update is the only route sent with PATCH; it shares its path with creation.
            return C->Patch("/api/v4/session", Body, ContentType);
        case EDevBackendEndpoint::Heartbeat:
            return C->Post(HeartbeatPath(Id), Body, ContentType);
        case EDevBackendEndpoint::EndSession:
            return C->Post("/api/v4/sessions/" + Id + "/end", Body, ContentType);
        case EDevBackendEndpoint::RefreshUploadUrl:
            return C->Post("/api/v4/sessions/" + Id + "/refresh-upload-url", Body, ContentType);
        // GameEvent and any other endpoint, Unknown included, all land on the game event route.
        default:
            return C->Post("/api/v4/send_game_event", Body, ContentType);
        }
    }
};

TEST_F(FDevBackendValidationTest, BrokenBodiesAreRefusedNamingTheKey)
{
    using E = EDevBackendEndpoint;
    // Each row spoils exactly one thing in an otherwise valid body, so the message names that one
    // key; a non-object summary is reported as its first missing key, not as a type error.
    const FBodyCase Cases[] = {
        {"rollover as text", E::SessionCreate, [](auto& B) { B["isRollover"] = "false"; },
         "isRollover must be a boolean"},
        {"no device", E::SessionCreate, [](auto& B) { B.erase("device"); }, "missing key device"},
        {"app not an object", E::SessionCreate, [](auto& B) { B["app"] = "demo"; },
         "app must be an object"},
        {"fractional width", E::SessionCreate,
         [](auto& B) { B["device"]["resolution"]["width"] = 1.5; },
         "device.resolution.width must be an integer"},
        {"wave ops as text", E::SessionCreate,
         [](auto& B) { B["device"]["deviceGraphicsConfig"]["d3dSupportsWaveOps"] = "yes"; },
         "device.deviceGraphicsConfig.d3dSupportsWaveOps must be a boolean"},
        {"no sdk engine", E::SessionCreate, [](auto& B) { B["sdk"].erase("engine"); },
         "missing key sdk.engine"},
        {"sdk version as number", E::SessionCreate, [](auto& B) { B["sdk"]["version"] = 2; },
         "sdk.version must be a string"},
        {"end without reason", E::EndSession, [](auto& B) { B.erase("reason"); },
         "missing key reason"},
        {"frames as text", E::EndSession, [](auto& B) { B["totalFramesCaptured"] = "3"; },
         "totalFramesCaptured must be an integer"},
        {"fractional events", E::EndSession, [](auto& B) { B["totalEventsRecorded"] = 2.5; },
         "totalEventsRecorded must be an integer"},
        {"negative frames", E::EndSession, [](auto& B) { B["totalFramesCaptured"] = -1; },
         "totalFramesCaptured and totalEventsRecorded must not be negative"},
        {"summary not an object", E::EndSession, [](auto& B) { B["recordingSummary"] = 3; },
         "missing key recordingSummary.framesCaptured"},
        {"summary without uploads", E::EndSession,
         [](auto& B)
         {
             // The summary is first made valid and then loses one key, so the only fault is the
             // missing framesUploaded.
             B["recordingSummary"] = Summary();
             B["recordingSummary"].erase("framesUploaded");
         },
         "missing key recordingSummary.framesUploaded"},
        {"negative summary count", E::EndSession,
         [](auto& B) {
             // Every count in the summary is checked for sign, not only the frame totals at the
             // top level.
             B["recordingSummary"] = Summary({{"batchesSent", -1}});
         },
         "recordingSummary.batchesSent must not be negative"},
        {"drop rule count as text", E::EndSession,
         [](auto& B) {
             // Because update replaces nested objects whole, the rule map here holds only "stop"
             // with the text "2".
             B["recordingSummary"] = Summary({{"framesDroppedByRule", {{"stop", "2"}}}});
         },
         "recordingSummary.framesDroppedByRule needs short rule names and non-negative integer "
         "counts"},
        {"summary end reason as number", E::EndSession,
         [](auto& B) {
             // endReason is absent from the default summary, so these cases add it with a wrong
             // type or an unknown value.
             B["recordingSummary"] = Summary({{"endReason", 1}});
         },
         "recordingSummary.endReason must be \"interrupted\" or \"stopped\""},
        {"summary end reason unknown", E::EndSession,
         [](auto& B) {
             B["recordingSummary"] = Summary({{"endReason", "exploded"}});
         },
         "recordingSummary.endReason must be \"interrupted\" or \"stopped\""},
        {"last frame as text", E::EndSession,
         [](auto& B) {
             // A string of digits is still refused; the timestamp must arrive as a JSON number.
             B["recordingSummary"] = Summary({{"lastFrameTimestamp", "1765000000000"}});
         },
         "recordingSummary.lastFrameTimestamp must be an integer"},
        {"fractional last frame", E::EndSession,
         [](auto& B) {
             B["recordingSummary"] = Summary({{"lastFrameTimestamp", 1765000000000.5}});
         },
         "recordingSummary.lastFrameTimestamp must be an integer"},
        {"negative last frame", E::EndSession,
         [](auto& B) {
             B["recordingSummary"] = Summary({{"lastFrameTimestamp", -1}});
         },
         "recordingSummary.lastFrameTimestamp must not be negative"},
        {"masked frames as text", E::EndSession,
         [](auto& B) {
             // framesMasked and framesDroppedForPrivacy travel as a pair, so each of these cases
             // supplies a valid partner to leave one fault.
             B["recordingSummary"] =
                 Summary({{"framesMasked", "12"}, {"framesDroppedForPrivacy", 0}});
         },
         "recordingSummary.framesMasked must be an integer"},
        {"fractional frames dropped for doubt", E::EndSession,
         [](auto& B) {
             B["recordingSummary"] =
                 Summary({{"framesMasked", 12}, {"framesDroppedForPrivacy", 0.5}});
         },
         "recordingSummary.framesDroppedForPrivacy must be an integer"},
        {"negative masked frames", E::EndSession,
         [](auto& B) {
             B["recordingSummary"] =
                 Summary({{"framesMasked", -1}, {"framesDroppedForPrivacy", 0}});
         },
         "recordingSummary.framesMasked must not be negative"},
        {"masked frames without those dropped for doubt", E::EndSession,
         [](auto& B) {
             // Either key of the pair on its own is refused as missing the other.
             B["recordingSummary"] = Summary({{"framesMasked", 12}});
         },
         "missing key recordingSummary.framesDroppedForPrivacy"},
        {"frames dropped for doubt without the masked ones", E::EndSession,
         [](auto& B) {
             B["recordingSummary"] = Summary({{"framesDroppedForPrivacy", 2}});
         },
         "missing key recordingSummary.framesMasked"},
        {"in-game id as number", E::SessionUpdate, [](auto& B) { B["inGameId"] = 5; },
         "inGameId must be a string or null"},
        {"empty session id", E::SessionUpdate, [](auto& B) { B["sessionId"] = ""; },
         "sessionId must not be empty"},
        {"event data embedded as object", E::GameEvent,
         [](auto& B) {
             // The event data must arrive already serialized as a string, not embedded as a JSON
             // object.
             B["eventDataJson"] = {{"level", 4}};
         },
         "eventDataJson must be a string"},
        {"blank event name", E::GameEvent, [](auto& B) { B["eventName"] = "  "; },
         "eventName must not be blank"},
        {"timestamp as text", E::GameEvent, [](auto& B) { B["timestamp"] = "1700000000123"; },
         "timestamp must be an integer"},
    };
    // All cases share this one session; update, end and event cases target it by Id.
    const std::string Id = CreateSession();
    for (const FBodyCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // A fresh valid body for each case keeps one case's change from leaking into the next.
        nlohmann::json Body = ValidBodyFor(Case.Endpoint, Id);
        Case.Break(Body);
        httplib::Result Result = Send(Case.Endpoint, Id, Body.dump());
        // Stops the test on a transport failure, because Result is dereferenced below.
        ASSERT_TRUE(Result);
        EXPECT_EQ(Result->status, 400);
        const nlohmann::json Answer = JsonOf(Result);
        EXPECT_EQ(Answer["success"], false);
        EXPECT_EQ(Answer["data"]["code"], "InvalidRequest");
        EXPECT_EQ(Answer["data"]["message"], Case.Message);
    }
    // Nothing refused left a trace in the sessions.
    EXPECT_EQ(Server->Sessions().Count(), 1u);
    // Dereferenced without a check: the session made above must still be there.
    const FDevBackendSession Session = *Server->Sessions().Find(Id);
    EXPECT_EQ(Session.State, EDevBackendSessionState::Active);
    // The valid update body would set "p", so the unchanged value shows that no update case was
    // applied.
    EXPECT_EQ(Session.InGameId, std::optional<std::string>("player-7"));
    // Zero shows that none of the refused game events was counted.
    EXPECT_EQ(Session.GameEvents, 0);
}

TEST_F(FDevBackendValidationTest, ValidBodiesOfEveryEndpointAreAccepted)
{
    const std::string Id = CreateSession();
    nlohmann::json Create = ValidCreateBody();
    // A whole number sent as a double, 1920.0, must pass the integer check that refuses 1.5.
    Create["device"]["resolution"]["width"] = 1920.0; // numbers travel as doubles
    for (const auto& [Endpoint, Body] : std::vector<std::pair<EDevBackendEndpoint, nlohmann::json>>{
             {EDevBackendEndpoint::SessionCreate, Create},
             {EDevBackendEndpoint::SessionUpdate,
              ValidBodyFor(EDevBackendEndpoint::SessionUpdate, Id)},
             {EDevBackendEndpoint::Heartbeat, nlohmann::json::object()},
             {EDevBackendEndpoint::RefreshUploadUrl, nlohmann::json::object()},
             {EDevBackendEndpoint::GameEvent, ValidGameEventBody(Id)},
             {EDevBackendEndpoint::EndSession, ValidEndBody()},
         })
    {
        // Labels any failure with the endpoint being tried.
        SCOPED_TRACE(DevBackendEndpointName(Endpoint));
        httplib::Result Result = Send(Endpoint, Id, Body.dump());
        ASSERT_TRUE(Result);
        // Prints the response body on failure, which carries the backend's refusal message.
        EXPECT_EQ(Result->status, 200) << Result->body;
    }
    // The SDK's account of a session comes with its end and is kept as sent; a later run
    // ends a crashed session as "interrupted", with how and when it ended, possibly
    // after the backend swept it. An SDK that masks private content counts what it did.
    const nlohmann::json Interrupted =
        Summary({{"endReason", "interrupted"}, {"lastFrameTimestamp", 1765000005500.0}});
    // Pairs a top-level reason with the summary to send; nullptr means the body carries no
    // recordingSummary at all. The fifth row shows that the reason and the summary's endReason
    // need not match.
    const std::pair<const char*, nlohmann::json> Ends[] = {
        {"HostStopped", Summary()},
        {"HostStopped", Summary({{"framesMasked", 12}, {"framesDroppedForPrivacy", 0}})},
        {"HostStopped", Summary({{"framesMasked", 0.0}, {"framesDroppedForPrivacy", 3.0}})},
        {"interrupted", Interrupted},
        {"interrupted", Summary({{"endReason", "stopped"}})},
        {"interrupted", nullptr},
    };
    for (const auto& [Reason, Account] : Ends)
    {
        SCOPED_TRACE(std::string(Reason) + " " + Account.dump());
        // Each end gets its own new session, so ending one leaves the next row unaffected.
        const std::string Other = CreateSession();
        if (std::string(Reason) == "interrupted")
        {
            // Marks the session inactive first, as a sweep would, so the interrupted end is shown
            // to be accepted after that.
            ASSERT_TRUE(Server->Sessions().MarkInactive(Other));
        }
        nlohmann::json End = ValidEndBody();
        End["reason"] = Reason;
        // A null account leaves the key out entirely instead of sending it as null.
        if (!Account.is_null())
        {
            End["recordingSummary"] = Account;
        }
        httplib::Result Ended = Send(EDevBackendEndpoint::EndSession, Other, End.dump());
        ASSERT_TRUE(Ended);
        EXPECT_EQ(Ended->status, 200) << Ended->body;
        const FDevBackendSession Session = *Server->Sessions().Find(Other);
        EXPECT_EQ(Session.EndReason, Reason);
        // The stored summary equals what was sent, and is null when none was sent.
        EXPECT_EQ(Session.RecordingSummary, Account);
    }
}

TEST_F(FDevBackendValidationTest, BodiesThatAreNotJsonObjectsAreRefused)
{
    const std::string Id = CreateSession();
    struct FRawCase
    {
        const char* Body;
        const char* ContentType;
        int Status;
        const char* Code;
    };
    // Truncated JSON, an array and an empty body are refused as 400; a valid object declared as
    // text/plain is refused as 415.
    const FRawCase Cases[] = {
        {"{", "application/json", 400, "InvalidRequest"},
        {"[]", "application/json", 400, "InvalidRequest"},
        {"", "application/json", 400, "InvalidRequest"},
        {"{}", "text/plain", 415, "UnsupportedMediaType"},
    };
    for (const FRawCase& Case : Cases)
    {
        // Includes Heartbeat and RefreshUploadUrl, whose valid body is just an empty object, so
        // only the raw text decides the refusal.
        for (EDevBackendEndpoint Endpoint :
             {EDevBackendEndpoint::SessionCreate, EDevBackendEndpoint::Heartbeat,
              EDevBackendEndpoint::RefreshUploadUrl})
        {
            SCOPED_TRACE(std::string(Case.Body) + " as " + Case.ContentType + " to " +
                         DevBackendEndpointName(Endpoint));
            httplib::Result Result = Send(Endpoint, Id, Case.Body, Case.ContentType);
            ASSERT_TRUE(Result);
            EXPECT_EQ(Result->status, Case.Status);
            EXPECT_EQ(JsonOf(Result)["data"]["code"], Case.Code);
        }
    }
    // Four cases on three endpoints make twelve refused requests; none of them counted a
    // heartbeat.
    EXPECT_EQ(Server->Sessions().Find(Id)->Heartbeats, 0);
    // The count stays at 1, so neither refused creations nor refused refreshes added to it.
    EXPECT_EQ(Server->Sessions().Find(Id)->CredentialsIssued, 1);
}

TEST_F(FDevBackendValidationTest, UnservedRoutesAreRecordedAndRefused)
{
    const auto C = Client();
    // An unknown action on a session path is refused as 404 NotFound.
    httplib::Result Missing = C->Post("/api/v4/sessions/x/pause", "{}", "application/json");
    ASSERT_TRUE(Missing);
    EXPECT_EQ(Missing->status, 404);
    EXPECT_EQ(JsonOf(Missing)["data"]["code"], "NotFound");

    // A served path asked with the wrong verb gives 405 rather than 404.
    httplib::Result WrongVerb = C->Get("/api/v4/sessions/x/heartbeat");
    ASSERT_TRUE(WrongVerb);
    EXPECT_EQ(WrongVerb->status, 405);

    // An empty id segment does not match the end route and falls through to 404.
    httplib::Result EmptyId = C->Post("/api/v4/sessions//end", "{}", "application/json");
    ASSERT_TRUE(EmptyId);
    EXPECT_EQ(EmptyId->status, 404);

    const std::vector<FDevBackendRecordedRequest> Unknown =
        Server->Requests().ForEndpoint(EDevBackendEndpoint::Unknown);
    // The three requests above are all recorded under Unknown, in the order they were sent, so
    // index 1 is the GET.
    ASSERT_EQ(Unknown.size(), 3u);
    EXPECT_EQ(Unknown[1].Method, "GET");
    EXPECT_EQ(Unknown[1].Status, 405);
}
