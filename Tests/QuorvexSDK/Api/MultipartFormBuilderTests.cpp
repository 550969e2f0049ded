// The multipart form body for a GCS upload: its exact layout, a second parser
// (Python's email package) reading it back, payloads that fail mid-copy, and the
// body file's lifetime.
#include "FileFaults.h"
#include "Files.h"
#include "Hashing.h"
#include "Logging.h"
#include "QuorvexApiClient.h"
#include "QuorvexMultipartFormBuilder.h"
#include "Tasks.h"
#include "TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>

namespace
{
class MultipartFormBuilder : public FEngineTestBase
{
protected:
    // Writes the bytes under Saved and returns the path, to serve as the upload's payload file.
    FString Payload(const std::vector<uint8>& Bytes, const FString& Name = "batch.zip")
    {
        const FString Path = Saved.File(Name);
        EXPECT_TRUE(FFileHelper::SaveArrayToFile(Bytes, Path));
        return Path;
    }
    // A deterministic pattern whose bytes vary from one position to the next, so a dropped,
    // doubled or shifted chunk changes the hash; for example index 1 gives 7919 >> 3 = 989, kept
    // as 221 after the uint8 cast.
    static std::vector<uint8> Pattern(size_t Size)
    {
        std::vector<uint8> Bytes(Size);
        for (size_t I = 0; I < Size; ++I)
        {
            Bytes[I] = static_cast<uint8>((I * 7919) >> 3);
        }
        return Bytes;
    }
    static FString Read(const FString& Path)
    {
        FString Text;
        EXPECT_TRUE(FFileHelper::LoadFileToString(Text, Path));
        return Text;
    }
};
} // namespace

// Fields go out in insertion order as plain form-data parts, the quote in "ab\"cd" is written raw,
// and the file part comes last, followed by the closing "--boundary--" line.
TEST_F(MultipartFormBuilder, WritesFieldsInOrderThenTheFileThenTheClosingDelimiter)
{
    TCaseInsensitiveOrderedMap<FString> Fields;
    Fields.Add("policy", "eyJ4Ijoi");
    Fields.Add("x-goog-signature", "ab\"cd");
    Fields.Add("key", "S/S_1.zip");
    const FString Body = Saved.File("out/body.bin");
    FQuorvexMultipartFormBuilder Builder;
    ASSERT_TRUE(
        Builder.Build(Fields, Payload({'Z', 'I', 'P'}), "batch.zip", "application/zip", Body));
    std::smatch Match;
    const FString ContentType = Builder.GetContentType();
    // The boundary is "Quorvex" followed by 32 uppercase hex digits; the capture group extracts it
    // so the expected body can be built around it.
    ASSERT_TRUE(std::regex_match(
        ContentType, Match, std::regex("multipart/form-data; boundary=(Quorvex[0-9A-F]{32})")));
    const FString B = Match[1];
    EXPECT_EQ(Read(Body),
              "--" + B +
                  "\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\neyJ4Ijoi\r\n"
                  "--" +
                  B +
                  "\r\nContent-Disposition: form-data; name=\"x-goog-signature\"\r\n\r\nab\"cd\r\n"
                  "--" +
                  B +
                  "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nS/S_1.zip\r\n"
                  "--" +
                  B +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"batch.zip\"\r\n"
                  "Content-Type: application/zip\r\n\r\nZIP\r\n--" +
                  B + "--\r\n");

    // A second build gets a fresh boundary and replaces the first body file.
    FQuorvexMultipartFormBuilder Empty;
    const FString Other = Saved.File("other.bin");
    // No fields and an empty payload still give a file part, with empty content between its blank
    // line and the closing delimiter.
    ASSERT_TRUE(Builder.Build({}, Payload({}, "empty.zip"), "empty.zip", "application/zip", Other));
    EXPECT_FALSE(IFileManager::Get().FileExists(Body)) << "the first body is gone";
    EXPECT_EQ(Builder.GetBodyPath(), Other);
    // The offset of '=' in the first content type also fits this one, as both have the same fixed
    // prefix.
    const FString B2 = Builder.GetContentType().substr(ContentType.find('=') + 1);
    EXPECT_NE(B2, B);
    EXPECT_EQ(Read(Other),
              "--" + B2 +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"empty.zip\"\r\n"
                  "Content-Type: application/zip\r\n\r\n\r\n--" +
                  B2 + "--\r\n");
}

TEST_F(MultipartFormBuilder, PythonsParserReadsTheSameFieldsAndBytes)
{
    // 300000 bytes is enough for the copy to cross several chunks.
    const std::vector<uint8> Bytes = Pattern(300000); // several copy chunks
    TCaseInsensitiveOrderedMap<FString> Fields;
    Fields.Add("key", "sessions/S/S_00000000000000000001.zip");
    // A field named "Content-Type" stays an ordinary form field, apart from the file part's own
    // Content-Type header.
    Fields.Add("Content-Type", "application/zip");
    Fields.Add("x-goog-meta-note", "caf\xc3\xa9 \xe2\x9c\x93");
    FQuorvexMultipartFormBuilder Builder;
    const FString Body = Saved.File("body.bin");
    ASSERT_TRUE(Builder.Build(Fields, Payload(Bytes), "batch.zip", "application/zip", Body));
    const FString Script = Saved.File("parse.py");
    // The email package needs a Content-Type header to find the boundary, so the script prepends
    // one made from the builder's content type; it prints one line per part, giving name and value
    // for fields and filename, type, length and SHA-1 for the file.
    ASSERT_TRUE(FFileHelper::SaveStringToFile(
        "import sys, hashlib, email, email.policy\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "msg = email.message_from_bytes(b'Content-Type: ' + sys.argv[2].encode() + b'\\r\\n\\r\\n' "
        "+ raw,"
        " policy=email.policy.HTTP)\n"
        "for part in msg.iter_parts():\n"
        "    name = part.get_param('name', header='content-disposition')\n"
        "    data = part.get_payload(decode=True)\n"
        "    if part.get_filename():\n"
        "        print('file', part.get_filename(), part.get_content_type(), len(data), "
        "hashlib.sha1(data).hexdigest())\n"
        "    else:\n"
        "        print('field', name, data.decode('utf-8'))\n",
        Script));
    FString Output;
    // RunCommand's result is the exit status; on failure the script's output is shown.
    ASSERT_EQ(
        RunCommand("python3 '" + Script + "' '" + Body + "' '" + Builder.GetContentType() + "'",
                   Output),
        0)
        << Output;
    EXPECT_EQ(Output, "field key sessions/S/S_00000000000000000001.zip\n"
                      "field Content-Type application/zip\n"
                      "field x-goog-meta-note caf\xc3\xa9 \xe2\x9c\x93\n"
                      "file batch.zip application/zip 300000 " +
                          FSHA1::ToHex(FSHA1::HashBuffer(Bytes.data(), Bytes.size())) + "\n");
}

// Both a payload that disappears part way through and a body write that fails must end with no
// body file and an empty body path.
TEST_F(MultipartFormBuilder, AFailedBuildLeavesNoBodyFile)
{
    FLogCapture Log;
    const FString Zip = Payload(Pattern(200000));
    const FString Body = Saved.File("body.bin");
    FQuorvexMultipartFormBuilder Builder;
    {
        // The archive is deleted by someone else in the middle of the copy.
        FScopedFileFault Vanish(EFileFault::VanishDuringRead, "batch.zip", 70000);
        EXPECT_FALSE(Builder.Build({}, Zip, "batch.zip", "application/zip", Body));
    }
    EXPECT_TRUE(Log.Contains("QuorvexSDK: multipart: payload became unreadable while streaming."));
    EXPECT_FALSE(IFileManager::Get().FileExists(Body));
    EXPECT_TRUE(Builder.GetBodyPath().empty());

    const FString Zip2 = Payload(Pattern(1000), "b.zip");
    {
        // The write to body.bin fails after 500 bytes, while the 1000-byte payload is still being
        // copied.
        FScopedFileFault Full(EFileFault::FailWrite, "body.bin", 500); // a full disk
        EXPECT_FALSE(Builder.Build({}, Zip2, "b.zip", "application/zip", Body));
    }
    EXPECT_FALSE(IFileManager::Get().FileExists(Body));
    // A payload that never existed fails at open time and logs the path.
    EXPECT_FALSE(Builder.Build({}, Saved.File("none.zip"), "none.zip", "application/zip", Body));
    EXPECT_TRUE(Log.Contains("QuorvexSDK: multipart: could not open payload. path="));
}

// The upload goes to a closed loopback port so it fails, and the test checks when the generated
// body file is deleted relative to the completion.
TEST_F(MultipartFormBuilder, AGcsBodyFileLivesUntilTheUploadsCompletionRan)
{
    FQuorvexUploadTarget Target;
    // Nothing listens on this port, so every attempt fails without network access.
    Target.UploadUrl = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/upload";
    Target.StorageProvider = "GCS";
    Target.Verb = "POST";
    Target.ObjectKey = "S_1.zip";
    Target.FormFields.Add("key", "S_1.zip");
    const FString Zip = Payload(Pattern(5000));
    FQuorvexPreparedUpload Prepared;
    FQuorvexApiClient::PrepareUploadBody(Target, Zip, Prepared);
    ASSERT_TRUE(Prepared.Error.empty()) << Prepared.Error;
    const FString BodyPath = Prepared.BodyFilePath;
    // The body file gets a generated multipart_ name of 32 uppercase hex digits plus .bin, not the
    // path of the archive.
    EXPECT_TRUE(std::regex_match(FPaths::GetCleanFilename(BodyPath),
                                 std::regex("multipart_[0-9A-F]{32}\\.bin")));
    EXPECT_EQ(FPaths::GetPath(BodyPath), FPaths::GetPath(Zip)) << "next to the archive";
    EXPECT_EQ(Prepared.LogBody, "<gcs multipart body: S_1.zip>");
    EXPECT_TRUE(Prepared.Headers.IsEmpty()) << "the policy travels in the form";

    FQuorvexApiClient Client;
    // Retries run at once instead of after a delay, so the failing attempts finish quickly.
    Client.SetRetryScheduler([](float, std::function<void()> Retry) { Retry(); });
    bool bBodyDuringCompletion = false;
    bool bDone = false;
    Client.SendPreparedUploadAsync(Target, std::move(Prepared),
                                   [&](const FQuorvexHttpResult& Result)
                                   {
                                       EXPECT_FALSE(Result.bSuccess);
                                       // Records whether the body file still exists while the
                                       // completion runs, to check after pumping.
                                       bBodyDuringCompletion =
                                           IFileManager::Get().FileExists(BodyPath);
                                       bDone = true;
                                   });
    // Records file operations the game thread performs on the body path, so the deletion's thread
    // can be checked afterwards.
    FFileFaults::WatchGameThread(BodyPath);
    ASSERT_TRUE(PumpUntil([&] { return bDone; }));
    EXPECT_TRUE(bBodyDuringCompletion);
    // Deleted once the completion ran, by a worker: the game thread never waits on it.
    FTaskGraph::WaitForBackgroundIdle();
    EXPECT_FALSE(IFileManager::Get().FileExists(BodyPath)) << "deleted once the completion ran";
    const std::vector<FString> GameThreadWork = FFileFaults::GameThreadOperations();
    EXPECT_TRUE(std::none_of(GameThreadWork.begin(), GameThreadWork.end(),
                             [](const FString& Operation)
                             { return Operation.starts_with("delete "); }));
    EXPECT_TRUE(IFileManager::Get().FileExists(Zip))
        << "the archive is not the uploader's to delete";
}
