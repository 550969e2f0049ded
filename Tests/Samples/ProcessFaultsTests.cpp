// The game killed (kill -9) in the middle of the recorder's writes and reads, then
// started again on the same Saved folder: the second run must clean up whatever the
// first left half-written and record a whole session of its own.
#include "TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace
{
struct FProcessRun
{
    int32 Exit = -1;
    FString Output; // stdout and stderr
};

FProcessRun RunDemo(const FString& Environment, const FString& Arguments)
{
    FProcessRun Run;
    Run.Exit = RunCommand(Environment + " '" + QUORVEX_DEMOGAME + "' " + Arguments, Run.Output);
    return Run;
}

// The recorder's files a run can leave behind: frames, pending batches, archives and
// upload bodies.
std::vector<std::string> RecorderFilesIn(const std::filesystem::path& Saved)
{
    std::vector<std::string> Found;
    std::error_code Error;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Saved, Error))
    {
        const std::string Name = Entry.path().filename().string();
        if (Entry.is_regular_file() && (Name.starts_with("frame_") || Name.starts_with("batch_") ||
                                        Name.starts_with("multipart_") || Name.ends_with(".zip")))
        {
            Found.push_back(Entry.path().string() + " (" + std::to_string(Entry.file_size()) +
                            " bytes)");
        }
    }
    return Found;
}
// One kill point: the fault that kills the first run, and what it leaves behind.
struct FKillPoint
{
    const char* Name;
    const char* Fault;      // QUORVEX_FILE_FAULT of the killed run
    const char* Arguments;  // of the killed run
    const char* LeftBehind; // what the kill leaves: part of a file name
};

void PrintTo(const FKillPoint& Point, std::ostream* Out)
{
    *Out << Point.Name;
}

// Each kill point is a test of its own, so that ctest runs them side by side: every one
// plays two whole runs of the sample game.
class ProcessFaults : public testing::TestWithParam<FKillPoint>
{
};
} // namespace

TEST_P(ProcessFaults, AGameKilledMidWriteRestartsCleanOnTheSameSavedFolder)
{
    const FKillPoint& Case = GetParam();
    FTempDir Saved;
    const FString Folder = " --saved '" + Saved.Path() + "' ";
    const FProcessRun Killed = RunDemo(FString("QUORVEX_FILE_FAULT=") + Case.Fault,
                                       "--seconds 8" + Folder + Case.Arguments);
    // Killed, not finished: no exit code of its own and no summary.
    EXPECT_NE(Killed.Exit, 0) << Killed.Output;
    ASSERT_EQ(Killed.Output.find("[demo] summary"), FString::npos) << Killed.Output;
    const std::vector<std::string> Left = RecorderFilesIn(Saved.Path());
    EXPECT_TRUE(std::any_of(Left.begin(), Left.end(),
                            [&Case](const std::string& File)
                            { return File.find(Case.LeftBehind) != std::string::npos; }))
        << "the kill left no " << Case.LeftBehind << " file";

    const FProcessRun Again = RunDemo("", "--seconds 10" + Folder);
    ASSERT_EQ(Again.Exit, 0) << Again.Output;
    EXPECT_NE(Again.Output.find("[demo] summary"), FString::npos) << Again.Output;
    EXPECT_EQ(Again.Output.find("the recording is not whole"), FString::npos) << Again.Output;
    EXPECT_EQ(RecorderFilesIn(Saved.Path()), std::vector<std::string>{}) << Again.Output;
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, ProcessFaults,
    testing::Values(FKillPoint{"AScreenshotWrite", "kill-write:frame_:100", "", "frame_"},
                    FKillPoint{"AnArchiveWrite", "kill-write:.zip:300", "", ".zip"},
                    FKillPoint{"AnUpload", "kill-read:.zip:1000", "", ".zip"},
                    // The store is down long enough for the first batch to be parked on disk.
                    FKillPoint{"APendingBatchSave", "kill-write:batch_:40",
                               " --faults store-outage", "batch_"}),
    [](const testing::TestParamInfo<FKillPoint>& Info) { return std::string(Info.param.Name); });
