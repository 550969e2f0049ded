// The device, app and SDK description of a session create, and the batch snapshot.
#include "DisplayMetrics.h"
#include "Files.h"
#include "PlatformInfo.h"
#include "ProjectSettings.h"
#include "QuorvexSubsystemTestBase.h"

#include <cstdlib>

namespace
{
// Sets an environment variable for the lifetime of a scope.
class FScopedEnv
{
public:
    // Keeps a copy of any existing value before overwriting, because the pointer from getenv may
    // not stay valid once setenv changes the same variable.
    FScopedEnv(const char* InName, const char* Value) : Name(InName)
    {
        if (const char* Old = std::getenv(Name))
        {
            Previous = Old;
            bHad = true;
        }
        setenv(Name, Value, 1);
    }
    // Puts back the earlier value, or removes the variable if it was unset, so each loop pass in
    // the locale test leaves LC_ALL as it found it.
    ~FScopedEnv()
    {
        if (bHad)
        {
            setenv(Name, Previous.c_str(), 1);
        }
        else
        {
            unsetenv(Name);
        }
    }

private:
    // Only the pointer is stored, so the name must outlive this object; the tests pass string
    // literals.
    const char* Name;
    FString Previous;
    bool bHad = false;
};
} // namespace

class DevicePayload : public FQuorvexSubsystemTestBase
{
protected:
    void SetUp() override
    {
        FQuorvexSubsystemTestBase::SetUp();
        // Points the login id source at a path under Saved instead of /etc/machine-id; TearDown
        // puts the default back.
        FPlatformMisc::SetLoginIdSource(Saved.File("no-machine-id"));
    }
    void TearDown() override
    {
        FPlatformMisc::SetLoginIdSource("/etc/machine-id");
        // Resets project settings so the values set in AppDescriptionFromProjectSettings don't
        // leak into later tests.
        FProjectSettings::Set(FProjectSettingsData());
        FQuorvexSubsystemTestBase::TearDown();
    }
};

TEST_F(DevicePayload, DeviceIdIsGeneratedOnceAndKeptAcrossRuns)
{
    const FString First = Peer->BuildConfigPayload().Device.Id;
    // The id is 32 characters long and is written to QuorvexDeviceId.txt the first time it is
    // built.
    EXPECT_EQ(First.size(), 32u);
    FString Stored;
    ASSERT_TRUE(FFileHelper::LoadFileToString(Stored, Saved.File("QuorvexDeviceId.txt")));
    EXPECT_EQ(Stored, First);

    // A second subsystem has none of the first one's memory, so a matching id shows it was read
    // back from the stored file.
    UQuorvexSubsystem NextRun;
    FQuorvexSubsystemTestPeer NextPeer(NextRun);
    EXPECT_EQ(NextPeer.BuildConfigPayload().Device.Id, First);
}

TEST_F(DevicePayload, LocaleSplitsIntoLanguageAndCountry)
{
    struct FCase
    {
        const char* Env;
        const char* Locale;
        const char* Language;
        const char* Country;
    };
    // Underscores become hyphens, and the part after '.' is dropped ("en_US.UTF-8" gives "en-US").
    // The country is upper-cased ("xx_yy" gives "YY"), but the locale keeps the original case.
    // With a script part, the last part is the country ("zh_Hans_CN" gives "CN"). A single part
    // gives no country, and the "C" locale gives all three empty.
    const FCase Cases[] = {
        {"en_US.UTF-8", "en-US", "en", "US"},
        {"xx_yy", "xx-yy", "xx", "YY"},
        {"zh_Hans_CN", "zh-Hans-CN", "zh", "CN"},
        {"de", "de", "de", ""},
        {"C.UTF-8", "", "", ""},
    };
    for (const FCase& Case : Cases)
    {
        // The variable is set before the fresh subsystem is built, and the scope ends with the
        // iteration, so each case runs alone.
        FScopedEnv All("LC_ALL", Case.Env);
        UQuorvexSubsystem Fresh;
        FQuorvexSubsystemTestPeer FreshPeer(Fresh);
        const FQuorvexDeviceInfo Device = FreshPeer.BuildConfigPayload().Device;
        EXPECT_EQ(Device.Locale, Case.Locale) << Case.Env;
        EXPECT_EQ(Device.Language, Case.Language) << Case.Env;
        EXPECT_EQ(Device.Country, Case.Country) << Case.Env;
    }
}

TEST_F(DevicePayload, AppDescriptionFromProjectSettings)
{
    // Worked example: the package name is "com." followed by the company and the project. Spaces
    // become dots and "!" is dropped, giving "com.My.Studio.Space.Game". The digits of "10-beta2"
    // are joined, giving 102.
    FProjectSettingsData Settings;
    Settings.CompanyName = "My Studio!";
    Settings.ProjectName = "Space Game";
    Settings.ProjectVersion = "10-beta2";
    FProjectSettings::Set(Settings);
    const FQuorvexConfigRequest Request = Peer->BuildConfigPayload();
    EXPECT_EQ(Request.App.PackageName, "com.My.Studio.Space.Game");
    EXPECT_EQ(Request.App.Name, "Space Game");
    EXPECT_EQ(Request.App.VersionCode, 102);
    EXPECT_EQ(Request.Sdk.Version, "2.0.0");
    EXPECT_EQ(Request.NetworkType, "Wifi");
    EXPECT_FALSE(Request.Device.CpuType.empty());
    EXPECT_GT(Request.Device.MemoryMb, 0);
    EXPECT_EQ(Request.Device.DeviceGraphicsConfig.Source, "probeUnavailable");
}

TEST(DeviceIdentifiers, VersionCodeAndSanitizedNames)
{
    // The digits are joined in order: "1.2.3" gives 123 and "0.0.7" gives "007", which is 7. No
    // digits gives 0. An overflowing value is clamped to the int maximum.
    EXPECT_EQ(FQuorvexSubsystemTestPeer::ParseVersionCode("1.2.3"), 123);
    EXPECT_EQ(FQuorvexSubsystemTestPeer::ParseVersionCode("2024.12"), 202412);
    EXPECT_EQ(FQuorvexSubsystemTestPeer::ParseVersionCode("beta"), 0);
    EXPECT_EQ(FQuorvexSubsystemTestPeer::ParseVersionCode("0.0.7"), 7);
    EXPECT_EQ(FQuorvexSubsystemTestPeer::ParseVersionCode("99999999999"), 2147483647);
    // If nothing usable is left, the result falls back to "unknown.app". For example, "..!!.."
    // loses its "!" characters and its edge dots and comes out empty. Edge dots are trimmed and a
    // space becomes a dot. Underscores, hyphens and inner double dots are kept.
    EXPECT_EQ(FQuorvexSubsystemTestPeer::SanitizeIdentifier(""), "unknown.app");
    EXPECT_EQ(FQuorvexSubsystemTestPeer::SanitizeIdentifier("..!!.."), "unknown.app");
    EXPECT_EQ(FQuorvexSubsystemTestPeer::SanitizeIdentifier(".com.A B..c_d-e."), "com.A.B..c_d-e");
}

TEST_F(DevicePayload, OccupancyAndBatteryWithoutAViewport)
{
    FDisplayMetrics Displays;
    Displays.PrimaryDisplayWidth = 2560;
    Displays.PrimaryDisplayHeight = 1440;
    FDisplayMetrics::SetPlatformDisplays(Displays);
    const FQuorvexConfigRequest Request = Peer->BuildConfigPayload();
    // The display metrics are reset straight after the build so later tests see the default
    // displays. With no viewport, the display size counts as the app resolution, which gives 100%
    // occupancy.
    FDisplayMetrics::SetPlatformDisplays(FDisplayMetrics());
    EXPECT_EQ(Request.App.Resolution.Width, 2560) << "no viewport: the display size";
    EXPECT_FLOAT_EQ(Request.ExtraPayload.ScreenOccupancyPercent, 100.f);
    EXPECT_EQ(Request.Device.Orientation, "Unknown");

    // Builds a fake power-supply tree whose BAT1 reports type Battery. Capacity 42 maps to 0.42,
    // and status "Not charging" loses its space.
    const FString Root = Saved.File("power");
    IFileManager::Get().MakeDirectory(FPaths::Combine(Root, "BAT1"), true);
    FFileHelper::SaveStringToFile("Battery", FPaths::Combine(Root, "BAT1/type"));
    FFileHelper::SaveStringToFile("42", FPaths::Combine(Root, "BAT1/capacity"));
    FFileHelper::SaveStringToFile("Not charging", FPaths::Combine(Root, "BAT1/status"));
    FPlatformMisc::SetPowerSupplyRoot(Root);
    const FQuorvexConfigRequest OnBattery = Peer->BuildConfigPayload();
    FPlatformMisc::SetPowerSupplyRoot("/sys/class/power_supply");
    EXPECT_FLOAT_EQ(OnBattery.Device.BatteryLevel, 0.42f);
    EXPECT_EQ(OnBattery.Device.BatteryStatus, "NotCharging");
}

TEST_F(DevicePayload, SnapshotBeforeTheFirstSample)
{
    // Before any sample, memory reads 0, while CPU and battery read -1.
    const FQuorvexEventMetadata Metadata = Peer->BuildMetadataSnapshot();
    EXPECT_EQ(Metadata.MemoryUsageMb, 0);
    EXPECT_EQ(Metadata.CpuUsagePercent, -1);
    EXPECT_EQ(Metadata.BatteryLevel, -1);
    EXPECT_EQ(Metadata.ScreenOrientation, "Unknown");
}
