// The sample game's login and chat panels as the recording sees them: frames with
// private content are masked, and no key typed into the password box reaches the store,
// by the game's own account of when a private field had focus.
#include "DevBackendServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace
{
struct FPrivacyRun
{
    int32 Exit = -1;
    FString Output; // stdout and stderr
};

FPrivacyRun RunPrivacyDemo(const FString& Arguments)
{
    FPrivacyRun Run;
    Run.Exit = RunCommand(FString("'") + QUORVEX_DEMOGAME + "' " + Arguments, Run.Output);
    return Run;
}

// The summary's privacy line: masked frames, frames dropped for doubt, then either the
// key events recorded while a private field had focus or why they cannot be counted.
struct FPrivacyLine
{
    bool bFound = false;
    int32 Masked = -1;
    int32 DroppedForDoubt = -1;
    std::string Keys; // a number, or empty when the line says it cannot count them
    int32 PasswordTyped = -1;
    int32 FocusSpans = -1;
};

FPrivacyLine ReadPrivacyLine(const FString& Output)
{
    static const std::regex Line(
        R"(privacy: +(\d+) frames masked, (\d+) dropped for doubt, (?:(\d+) key events recorded while a private field had focus|key events recorded while a private field had focus cannot be counted[^(]*) \((\d+) characters typed into the password box, (\d+) span\(s\) of private focus\))");
    std::smatch Match;
    FPrivacyLine Parsed;
    if (std::regex_search(Output, Match, Line))
    {
        Parsed.bFound = true;
        Parsed.Masked = std::stoi(Match[1]);
        Parsed.DroppedForDoubt = std::stoi(Match[2]);
        Parsed.Keys = Match[3];
        Parsed.PasswordTyped = std::stoi(Match[4]);
        Parsed.FocusSpans = std::stoi(Match[5]);
    }
    return Parsed;
}
} // namespace

// Against its own backend the game reads what the store took: the chat panel is on every
// frame, so frames are masked, and the password typed in the first second left no key
// event in the store.
TEST(DemoGamePrivacy, MasksFramesAndRecordsNoKeyTypedIntoAPrivateField)
{
    FTempDir Out;
    const FPrivacyRun Run = RunPrivacyDemo("--seconds 10 --out '" + Out.Path() + "/replay'");
    EXPECT_EQ(Run.Exit, 0) << Run.Output;
    const FPrivacyLine Privacy = ReadPrivacyLine(Run.Output);
    ASSERT_TRUE(Privacy.bFound) << Run.Output;
    EXPECT_GT(Privacy.Masked, 0) << Run.Output;
    EXPECT_EQ(Privacy.Keys, "0") << Run.Output;
    // Otherwise no key was typed while a private field had focus, and 0 would say nothing.
    EXPECT_EQ(Privacy.PasswordTyped, 6) << Run.Output;
    EXPECT_GE(Privacy.FocusSpans, 1) << Run.Output;
    EXPECT_NE(Run.Output.find("login panel closed at "), FString::npos) << Run.Output;
}

// On a slow machine (eight frames a second) the scripted login takes longer than its
// schedule: the gesture script's first click must wait for it, or it takes the focus
// from the password box mid-password (keys then go to the game, and the key that
// closes the span of private focus is counted in it).
TEST(DemoGamePrivacy, OnASlowMachineThePasswordIsTypedWholeAndNoKeyOfItRecorded)
{
    FTempDir Out;
    const FPrivacyRun Run =
        RunPrivacyDemo("--seconds 10 --fps 8 --out '" + Out.Path() + "/replay'");
    const FPrivacyLine Privacy = ReadPrivacyLine(Run.Output);
    ASSERT_TRUE(Privacy.bFound) << Run.Output;
    EXPECT_EQ(Privacy.Keys, "0") << Run.Output;
    EXPECT_EQ(Privacy.PasswordTyped, 6) << Run.Output;
    EXPECT_NE(Run.Output.find("playing for 10 s at 8 frames a second"), FString::npos)
        << Run.Output;
}

// Another backend's store is not read by the game: the line says the keys cannot be
// counted rather than claiming none, and the masked frames still come from the recorder.
TEST(DemoGamePrivacy, AgainstAnotherBackendTheKeysAreNotCounted)
{
    FDevBackendServer Server;
    nlohmann::json Config = FDevBackendOptions::DefaultCaptureConfig();
    Config["captureIntervalSeconds"] = 0.25;
    Config["uploadIntervalMs"] = 1000;
    Config["stopCaptureCpuUsagePercent"] = 0;
    Server.SetCaptureConfig(Config);
    std::string Error;
    ASSERT_TRUE(Server.Start(Error)) << Error;
    FTempDir Saved;
    const FPrivacyRun Run = RunPrivacyDemo("--seconds 5 --backend " + Server.BaseUrl() +
                                           " --saved '" + Saved.Path() + "'");
    EXPECT_EQ(Run.Exit, 0) << Run.Output;
    const FPrivacyLine Privacy = ReadPrivacyLine(Run.Output);
    ASSERT_TRUE(Privacy.bFound) << Run.Output;
    EXPECT_GT(Privacy.Masked, 0) << Run.Output;
    EXPECT_TRUE(Privacy.Keys.empty()) << Run.Output;
    EXPECT_NE(Run.Output.find("cannot be counted"), FString::npos) << Run.Output;
    Server.Stop();
}
