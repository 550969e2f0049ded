// Object names and URL paths chosen by whoever talks to the dev backend never reach
// outside its data folder. The backend runs with its data folder inside a temporary
// parent that also holds a sentinel file; every hostile name is sent through each of
// the three stores, and every hostile path is asked of the object and replay routes.
// Afterwards the sentinel is unchanged and was never served, the only new files are
// under the data folder, and every hostile request was answered with a 4xx.
#include "DevBackendStoreTestFixture.h"

#include <cctype>
#include <filesystem>
#include <map>

namespace
{
namespace fs = std::filesystem;

// Every file below Root with its contents.
std::map<std::string, std::string> Snapshot(const fs::path& Root)
{
    std::map<std::string, std::string> Files;
    for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(Root))
    {
        if (Entry.is_regular_file())
        {
            Files[Entry.path().string()] = ReadWholeFile(Entry.path().string());
        }
    }
    return Files;
}

// Percent-encodes every byte but the unreserved ones, and "/" unless bEncodeSlash, so a
// "../" can stay a real path step in the URL.
std::string PathEncode(const std::string& Name, bool bEncodeSlash)
{
    std::string Out;
    for (const char C : Name)
    {
        const auto Byte = static_cast<unsigned char>(C);
        if (std::isalnum(Byte) || C == '-' || C == '_' || C == '.' || C == '~' ||
            (C == '/' && !bEncodeSlash))
        {
            Out += C;
        }
        else
        {
            Out += FStringUtils::Printf("%%%02X", Byte);
        }
    }
    return Out;
}

std::optional<FDevBackendObject> ObjectNamed(const std::vector<FDevBackendObject>& Objects,
                                             const std::string& Name)
{
    for (const FDevBackendObject& Object : Objects)
    {
        if (Object.Name == Name)
        {
            return Object;
        }
    }
    return std::nullopt;
}

bool IsClientError(const httplib::Result& Result)
{
    return Result && Result->status >= 400 && Result->status < 500;
}
} // namespace

class FDevBackendHostileNameTest : public FDevBackendStoreTest
{
protected:
    void SetUp() override
    {
        FDevBackendStoreTest::SetUp();
        Parent = fs::path(Dir.Path());
        Sentinel = (Parent / "sentinel.txt").string();
        SentinelBytes = "sentinel " + FGuid::NewGuid().ToString(EGuidFormats::Digits);
        WriteBytes(Sentinel, SentinelBytes);
        // Shaped like the data folder's own subfolders, for "../" counted from either.
        WriteBytes((Parent / "objects" / "sentinel.txt").string(), SentinelBytes);
        FDevBackendOptions Options;
        Options.DataFolder = (Parent / "data").string();
        StartServer(Options);
        Before = Snapshot(Parent);
    }

    // Stopped before the temporary parent goes.
    void TearDown() override { Server.reset(); }

    static void WriteBytes(const std::string& Path, const std::string& Bytes)
    {
        fs::create_directories(fs::path(Path).parent_path());
        std::ofstream(Path, std::ios::binary) << Bytes;
    }

    // Every file that is new or changed since SetUp lies under the data folder, and the
    // sentinels are as they were.
    void ExpectNothingWrittenOutsideTheDataFolder() const
    {
        const std::string Data = (Parent / "data").string() + "/";
        for (const auto& [Path, Bytes] : Snapshot(Parent))
        {
            const auto Was = Before.find(Path);
            if (Was == Before.end() || Was->second != Bytes)
            {
                EXPECT_EQ(Path.rfind(Data, 0), 0u) << "written outside the data folder: " << Path;
            }
        }
        for (const auto& [Path, Bytes] : Before)
        {
            if (Path.rfind(Data, 0) != 0)
            {
                EXPECT_TRUE(fs::exists(Path)) << Path;
                EXPECT_EQ(ReadWholeFile(Path), Bytes) << Path;
            }
        }
    }

    httplib::Result RawGet(const std::string& Target) const
    {
        FRawHttpConnection Raw(Server->Port());
        Raw.Send("GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return ParseRawResponse(Raw.ReadToEnd());
    }

    // The request that uploads Bytes as Name on Style, the name carried on the wire as
    // that store's client would: a form field as it is, a percent-encoded header, the
    // signed URL's path (slashes raw or encoded).
    FStoreRequest HostileUpload(EDevBackendStore Style, const FStoreSession& Session,
                                const std::string& Name, const std::string& Bytes,
                                bool bEncodeSlash) const
    {
        if (Style == EDevBackendStore::SignedPut)
        {
            return PutRequest(Session, PathEncode(Name, bEncodeSlash), Bytes);
        }
        return RequestFor(Style, Session, Name, Bytes);
    }

    // An accepted name is an object in the data folder's objects/ and reads back as it is.
    void ExpectStoredAndServedBack(const FStoreSession& Session, const std::string& Name,
                                   const std::string& Bytes) const
    {
        const std::optional<FDevBackendObject> Object =
            ObjectNamed(Server->Objects(Session.Id), Name);
        ASSERT_TRUE(Object);
        EXPECT_EQ(fs::path(Object->Path).parent_path(), Parent / "data" / "objects");
        const httplib::Result Back =
            RawGet("/dev/objects/" + Session.Id + "/" + FGenericPlatformHttp::UrlEncode(Name));
        ASSERT_TRUE(Back);
        EXPECT_EQ(Back->status, 200);
        EXPECT_TRUE(Back->body == Bytes);
        EXPECT_EQ(Back->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(Back->get_header_value("Content-Disposition"), "attachment");
    }

    FTempDir Dir;
    fs::path Parent;
    std::string Sentinel;
    std::string SentinelBytes;
    std::map<std::string, std::string> Before;
};

TEST_F(FDevBackendHostileNameTest, HostileObjectNamesAreRefusedOrKeptInsideTheDataFolder)
{
    struct FCase
    {
        const char* Label;
        std::string Tail; // appended to the session's key prefix, or the whole name
        bool bPrefixed;   // under "sessions/{id}/", as the form store's policy asks
        bool bAccepted;   // a name that is odd but names no path: stored as it is
    };
    const std::string Absolute = fs::absolute(Sentinel).string();
    const FCase Cases[] = {
        {"parent steps alone", "../../sentinel.txt", false, false},
        {"parent steps after the prefix", "../../../sentinel.txt", true, false},
        {"parent steps into a sibling", "x/../../objects/sentinel.txt", true, false},
        {"a lone parent step", "..", true, false},
        {"a current-folder step", "a/./b.zip", true, false},
        {"the absolute path of the sentinel", Absolute, false, false},
        {"an absolute system path", "/etc/x", false, false},
        {"a raw NUL", std::string("batch\0../../sentinel.txt", 24), true, false},
        {"a NUL at the end", std::string("batch.zip\0", 10), true, false},
        {"backslash parent steps", "..\\..\\..\\sentinel.txt", true, false},
        {"a backslash", "a\\b.zip", true, false},
        {"CR LF", "a\r\nX-Injected: 1", true, false},
        {"broken UTF-8", "a\xff\xfe.zip", true, false},
        {"5000 bytes", std::string(5000, 'n'), true, false},
        // Odd, but no path: the literal text "..%2F", dots inside names, a long name.
        {"literal percent-escaped steps", "..%2F..%2F..%2Fsentinel.txt", true, true},
        {"literal %00", "batch%00.zip", true, true},
        {"dots inside names", "...a/b..c/d...zip", true, true},
        {"900 bytes", std::string(900, 'k'), true, true},
    };
    unsigned Seed = 1;
    for (const EDevBackendStore Style : AllStores)
    {
        const FStoreSession Session = Open(Style);
        const std::string Prefix = "sessions/" + Session.Id + "/";
        for (const bool bEncodeSlash : {false, true})
        {
            if (bEncodeSlash && Style != EDevBackendStore::SignedPut)
            {
                continue; // only the URL store carries slashes in a path
            }
            for (const FCase& Case : Cases)
            {
                SCOPED_TRACE(std::string(DevBackendStoreName(Style)) + ": " + Case.Label +
                             (bEncodeSlash ? " (slashes as %2F)" : ""));
                const std::string Name = (Case.bPrefixed ? Prefix : "") + Case.Tail;
                const std::string Bytes = ArchiveBytes(2000, ++Seed);
                const std::size_t Count = Server->Objects(Session.Id).size();
                const httplib::Result Result =
                    Send(HostileUpload(Style, Session, Name, Bytes, bEncodeSlash));
                ASSERT_TRUE(Result) << "no answer";
                if (!Case.bAccepted)
                {
                    EXPECT_TRUE(IsClientError(Result)) << Result->status << " " << Result->body;
                    EXPECT_FALSE(Result->body.empty())
                        << Result->status; // says why, in the store's shape
                    EXPECT_EQ(Server->Objects(Session.Id).size(), Count);
                    continue;
                }
                ASSERT_LT(Result->status, 300) << Result->body;
                ExpectStoredAndServedBack(Session, Name, Bytes);
            }
        }
        // The store still takes an ordinary batch after all of that.
        SCOPED_TRACE(DevBackendStoreName(Style));
        const httplib::Result Ordinary =
            Send(RequestFor(Style, Session, KeyFor(Session, 1), ArchiveBytes(3000)));
        ASSERT_TRUE(Ordinary);
        EXPECT_LT(Ordinary->status, 300) << Ordinary->body;
    }
    ExpectNothingWrittenOutsideTheDataFolder();
    EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(FDevBackendHostileNameTest, HostilePathsReadNothingOutsideTheDataFolder)
{
    const FStoreSession Session = Open(EDevBackendStore::SignedPut);
    const httplib::Result Stored =
        Send(RequestFor(EDevBackendStore::SignedPut, Session, KeyFor(Session, 1), "stored"));
    ASSERT_TRUE(Stored);
    ASSERT_EQ(Stored->status, 200);
    const std::vector<FDevBackendObject> Objects = Server->Objects(Session.Id);
    ASSERT_EQ(Objects.size(), 1u);

    const std::string Id = Session.Id;
    const std::string Absolute = FGenericPlatformHttp::UrlEncode(fs::absolute(Sentinel).string());
    const std::string Frames = "/replay/api/sessions/" + Id + "/frames/0/";
    const std::string Targets[] = {
        "/dev/objects/" + Id + "/../../sentinel.txt",
        "/dev/objects/" + Id + "/../../../sentinel.txt",
        "/dev/objects/" + Id + "/..%2F..%2F..%2Fsentinel.txt",
        "/dev/objects/" + Id + "/%2E%2E%2F%2E%2E%2Fobjects%2Fsentinel.txt",
        "/dev/objects/" + Id + "/" + Absolute,
        "/dev/objects/" + Id + "/" + FGenericPlatformHttp::UrlEncode(Objects[0].Path),
        "/dev/objects/" + Id + "/%2Fetc%2Fpasswd",
        "/dev/objects/..%2F..%2F/sentinel.txt",
        "/dev/objects/" + Id + "/..%5C..%5C..%5Csentinel.txt",
        "/dev/objects/" + Id + "/" + PathEncode(KeyFor(Session, 1), false) + "%00",
        "/dev/objects/" + Id + "/" + PathEncode(KeyFor(Session, 1), false) + "%00.txt",
        "/dev/objects/" + Id + "/" + std::string(5000, 'a'),
        "/dev/objects/" + Id + "/" + std::string("a\0b", 3),
        "/dev/objects/" + Id + "/..%0A..%0D%0Asentinel.txt",
        "/replay/..%2F..%2Fsentinel.txt",
        "/replay/%2E%2E/%2E%2E/sentinel.txt",
        "/replay/../../sentinel.txt",
        "/replay/" + Absolute,
        "/replay/api/sessions/..%2F..%2Fsentinel.txt",
        "/replay/api/sessions/" + Absolute,
        Frames + "..%2F..%2F..%2Fsentinel.txt.jpeg",
        Frames + "..%5C..%5Csentinel.jpeg",
        Frames + Absolute + ".jpeg",
        Frames + "frame_0%00.jpeg",
        Frames + "frame_0%0A.jpeg",
        Frames + std::string(5000, 'f') + ".jpeg",
    };
    for (const std::string& Target : Targets)
    {
        SCOPED_TRACE(Target.substr(0, 200));
        const httplib::Result Result = RawGet(Target);
        ASSERT_TRUE(Result) << "no answer";
        EXPECT_TRUE(IsClientError(Result)) << Result->status;
        EXPECT_EQ(Result->body.find(SentinelBytes), std::string::npos);
    }
    // The stored object itself is served, so the refusals above are about the paths.
    const httplib::Result Own =
        RawGet("/dev/objects/" + Id + "/" + PathEncode(KeyFor(Session, 1), false));
    ASSERT_TRUE(Own);
    EXPECT_EQ(Own->status, 200);
    EXPECT_EQ(Own->body, "stored");
    ExpectNothingWrittenOutsideTheDataFolder();
}
