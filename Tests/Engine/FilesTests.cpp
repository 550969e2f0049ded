// Files and paths, and the fault hook that makes the file layer fail for real.
#include "FileFaults.h"
#include "Files.h"
#include "TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

class FilesTest : public FEngineTestBase
{
};

TEST_F(FilesTest, SaveLoadSizeFindAndDelete)
{
    auto& Files = IFileManager::Get();
    const FString Folder = Saved.File("a/b");
    // True asks for missing parents such as "a" to be created too.
    ASSERT_TRUE(Files.MakeDirectory(Folder, true));
    ASSERT_TRUE(FFileHelper::SaveStringToFile("hello", FPaths::Combine(Folder, "one.bin")));
    ASSERT_TRUE(FFileHelper::SaveStringToFile("hi", FPaths::Combine(Folder, "two.bin")));
    ASSERT_TRUE(FFileHelper::SaveStringToFile("x", FPaths::Combine(Folder, "note.txt")));
    // The size is the 5 bytes of "hello"; a missing file reports -1.
    EXPECT_EQ(Files.FileSize(FPaths::Combine(Folder, "one.bin")), 5);
    EXPECT_EQ(Files.FileSize(FPaths::Combine(Folder, "missing")), -1);
    // FindFiles returns bare names filtered by the wildcard, so note.txt is left out.
    EXPECT_EQ(Files.FindFiles(Folder, "*.bin"), (std::vector<FString>{"one.bin", "two.bin"}));
    FString Text;
    ASSERT_TRUE(FFileHelper::LoadFileToString(Text, FPaths::Combine(Folder, "two.bin")));
    EXPECT_EQ(Text, "hi");
    // Deleting a file that is already gone still returns true by default. With true as the second
    // argument, absence counts as failure.
    EXPECT_TRUE(Files.Delete(FPaths::Combine(Folder, "two.bin")));
    EXPECT_TRUE(Files.Delete(FPaths::Combine(Folder, "two.bin")));
    EXPECT_FALSE(Files.Delete(FPaths::Combine(Folder, "two.bin"), true));
    // Move takes the destination first and the source second.
    EXPECT_TRUE(
        Files.Move(FPaths::Combine(Folder, "moved.bin"), FPaths::Combine(Folder, "one.bin")));
    EXPECT_TRUE(Files.FileExists(FPaths::Combine(Folder, "moved.bin")));
}

TEST_F(FilesTest, PathHelpers)
{
    // The join collapses the slashes at the seam to a single separator, and more than two parts
    // may be passed.
    EXPECT_EQ(FPaths::Combine("a/", "/b"), "a/b");
    EXPECT_EQ(FPaths::Combine("a", "b", "c.txt"), "a/b/c.txt");
    EXPECT_EQ(FPaths::GetCleanFilename("a/b/c.txt"), "c.txt");
    // Only the last extension is stripped. GetExtension returns its text without the dot and keeps
    // its case.
    EXPECT_EQ(FPaths::GetBaseFilename("a/b/c.tar.gz"), "c.tar");
    EXPECT_EQ(FPaths::GetExtension("a/b/c.JPEG"), "JPEG");
    EXPECT_EQ(FPaths::GetPath("a/b/c.txt"), "a/b");
    // '*' matches any run of characters, but the pattern must cover the whole name, so the
    // trailing 'x' fails; '?' matches exactly one character.
    EXPECT_TRUE(FPaths::MatchesWildcard("batch_0001.json", "batch_*.json"));
    EXPECT_FALSE(FPaths::MatchesWildcard("batch_0001.jsonx", "batch_*.json"));
    EXPECT_TRUE(FPaths::MatchesWildcard("frame_7.jpeg", "frame_?.jpeg"));
}

TEST_F(FilesTest, FailedWriteLeavesNoPartialFile)
{
    const FString Path = Saved.File("full-disk.bin");
    // The fault hits paths containing "full-disk" and lets only 3 bytes be written. The failed
    // save must remove the partial file rather than leave those 3 bytes behind.
    FScopedFileFault Fault(EFileFault::FailWrite, "full-disk", 3);
    EXPECT_FALSE(FFileHelper::SaveStringToFile("more than three bytes", Path));
    EXPECT_FALSE(IFileManager::Get().FileExists(Path));
}

TEST_F(FilesTest, WriterReportsFullDiskAfterThreshold)
{
    const FString Path = Saved.File("stream.bin");
    // With a 10-byte limit the first 6 bytes fit, and the second chunk would reach 12, so the
    // writer enters its error state. Close then reports failure, while the 10 bytes that fit stay
    // on disk, unlike the whole-file save above.
    FScopedFileFault Fault(EFileFault::FailWrite, "stream.bin", 10);
    std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
    ASSERT_TRUE(Writer);
    char Chunk[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    Writer->Serialize(Chunk, 6);
    EXPECT_FALSE(Writer->IsError());
    Writer->Serialize(Chunk, 6);
    EXPECT_TRUE(Writer->IsError());
    EXPECT_FALSE(Writer->Close());
    EXPECT_EQ(IFileManager::Get().FileSize(Path), 10);
}

// The kernel's file-size limit (RLIMIT_FSIZE), for real, in a child process: a write
// past it fails like a full disk and leaves nothing half-written, writes under it work.
TEST_F(FilesTest, TheFileSizeLimitFailsWritesCleanly)
{
    const FString Small = Saved.File("small.bin");
    const FString Big = Saved.File("big.bin");
    const FString Stream = Saved.File("stream.bin");
    const std::string Bytes(64 * 1024, 'q');
    // The fork confines the process-wide limit and the ignored signal to the child. The child
    // reports each failed check as a bit in its exit code: 1 for setrlimit, 2 for the small save
    // failing, 4 for the big save succeeding, 8 for a big file left behind, and 16 for the stream
    // not failing at Close.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
    {
        // A write past the limit would otherwise kill the process with SIGXFSZ.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both 8192 bytes. A 1000-byte save fits and a 20000-byte save
        // does not, while the stream's 8 * 3000 bytes pass the limit during the third chunk.
        const rlimit Limit{8192, 8192};
        int Code = setrlimit(RLIMIT_FSIZE, &Limit) == 0 ? 0 : 1;
        Code |= FFileHelper::SaveBytesToFile(Bytes.data(), 1000, Small) ? 0 : 2;
        Code |= FFileHelper::SaveBytesToFile(Bytes.data(), 20000, Big) ? 4 : 0;
        Code |= IFileManager::Get().FileExists(Big) ? 8 : 0;
        std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Stream);
        for (int Chunk = 0; Writer && Chunk < 8; ++Chunk)
        {
            Writer->Serialize(const_cast<char*>(Bytes.data()), 3000);
        }
        Code |= Writer && !Writer->Close() ? 0 : 16;
        // _Exit ends the child without running atexit handlers or static destructors, so the child
        // leaves no test-framework output or cleanup of its own.
        std::_Exit(Code);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    // Any signal that ends the child, such as SIGXFSZ had it not been ignored, fails here before
    // the exit bits are read.
    ASSERT_TRUE(WIFEXITED(Status)) << "the child died of signal " << WTERMSIG(Status);
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "failed checks (bits): " << WEXITSTATUS(Status);
    // Back in the parent, the files on disk confirm the child's saves: Small holds all 1000 bytes
    // and Big is absent.
    EXPECT_EQ(IFileManager::Get().FileSize(Small), 1000);
    EXPECT_FALSE(IFileManager::Get().FileExists(Big));
}

TEST_F(FilesTest, OpenAndDeleteAndDirectoryFaults)
{
    const FString Path = Saved.File("victim.txt");
    ASSERT_TRUE(FFileHelper::SaveStringToFile("data", Path));
    {
        // Each fault lasts only for its block, matched by the "victim" substring of the path.
        FScopedFileFault Fault(EFileFault::FailOpenForRead, "victim");
        FString Text;
        EXPECT_FALSE(FFileHelper::LoadFileToString(Text, Path));
    }
    {
        FScopedFileFault Fault(EFileFault::FailDelete, "victim");
        EXPECT_FALSE(IFileManager::Get().Delete(Path));
        EXPECT_TRUE(IFileManager::Get().FileExists(Path));
    }
    {
        FScopedFileFault Fault(EFileFault::FailOpenForWrite, "victim");
        EXPECT_FALSE(FFileHelper::SaveStringToFile("new", Path));
    }
    {
        FScopedFileFault Fault(EFileFault::FailMakeDirectory, "nested");
        EXPECT_FALSE(IFileManager::Get().MakeDirectory(Saved.File("nested/deeper"), true));
    }
    // After every fault the original text is intact, so the failed open for write did not truncate
    // the file.
    FString Text;
    ASSERT_TRUE(FFileHelper::LoadFileToString(Text, Path));
    EXPECT_EQ(Text, "data");
}

TEST_F(FilesTest, FileVanishesOrShrinksMidRead)
{
    const FString Path = Saved.File("moving.bin");
    const std::vector<uint8> Bytes(100, 7);
    ASSERT_TRUE(FFileHelper::SaveArrayToFile(Bytes, Path));
    std::vector<uint8> Buffer(40);
    {
        // The file is cut to 50 bytes during the read. The first 40 bytes fit, but the second read
        // needs bytes 40 to 79, past the new end at 50, so it errors, and the size on disk is now
        // 50.
        FScopedFileFault Fault(EFileFault::ShrinkDuringRead, "moving.bin", 50);
        std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
        ASSERT_TRUE(Reader);
        Reader->Serialize(Buffer.data(), 40);
        EXPECT_FALSE(Reader->IsError());
        Reader->Serialize(Buffer.data(), 40); // crosses the new end of file
        EXPECT_TRUE(Reader->IsError());
        EXPECT_EQ(IFileManager::Get().FileSize(Path), 50);
    }
    {
        // The file is deleted once 20 bytes have been read. The next read fails, and the file no
        // longer exists.
        FScopedFileFault Fault(EFileFault::VanishDuringRead, "moving.bin", 20);
        std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
        ASSERT_TRUE(Reader);
        Reader->Serialize(Buffer.data(), 20);
        EXPECT_FALSE(Reader->IsError());
        Reader->Serialize(Buffer.data(), 10);
        EXPECT_TRUE(Reader->IsError());
        EXPECT_FALSE(IFileManager::Get().FileExists(Path));
    }
}

TEST_F(FilesTest, RuleWithLimitedHitsStopsFiring)
{
    FFileFaultRule Rule;
    Rule.Fault = EFileFault::FailOpenForWrite;
    Rule.PathContains = "once";
    // With one remaining hit the rule fires once and then stops, so the identical second save
    // succeeds.
    Rule.RemainingHits = 1;
    FScopedFileFault Fault(Rule);
    EXPECT_FALSE(FFileHelper::SaveStringToFile("a", Saved.File("once.txt")));
    EXPECT_TRUE(FFileHelper::SaveStringToFile("a", Saved.File("once.txt")));
}

// The kill at a delete fires in the sample game's durable-recording tests, which run
// it as a child process; here, the rule that lets files by and the setting's syntax.
TEST_F(FilesTest, ARuleCanLetTheFirstMatchingFilesBy)
{
    FFileFaultRule Rule;
    Rule.Fault = EFileFault::FailOpenForWrite;
    Rule.PathContains = "later";
    // Two matching paths are let through, and the third one fails.
    Rule.SkipMatches = 2;
    FScopedFileFault Fault(Rule);
    EXPECT_TRUE(FFileHelper::SaveStringToFile("a", Saved.File("later1.txt")));
    EXPECT_TRUE(FFileHelper::SaveStringToFile("a", Saved.File("later2.txt")));
    EXPECT_FALSE(FFileHelper::SaveStringToFile("a", Saved.File("later3.txt")));

    // Each setting has a bad count after '@': missing, negative or not a number. Each is rejected,
    // and the error text shows the expected "@<files to let by>" form.
    for (const char* Bad : {"kill-delete:x:0@", "kill-delete:x:0@-1", "kill-write:x:5@z"})
    {
        ::setenv("QUORVEX_FILE_FAULT", Bad, 1);
        FString Error;
        EXPECT_FALSE(FFileFaults::AddFromEnvironment(Error)) << Bad;
        EXPECT_NE(Error.find("@<files to let by>"), FString::npos) << Bad;
    }
    ::unsetenv("QUORVEX_FILE_FAULT");
}
