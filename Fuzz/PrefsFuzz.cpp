// "Prefs.json" as found in the Saved folder: any text reads without harm, and a switch
// the text does not set as a boolean keeps its value.
#include "FuzzSupport.h"

#include "QuorvexPrefsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const FString Text(reinterpret_cast<const char*>(Data), Size);
    FQuorvexPrefs Off;
    FQuorvexPrefs On{true, true, true};
    const bool bParsed = ParseQuorvexPrefs(Text, Off);
    FUZZ_CHECK(ParseQuorvexPrefs(Text, On) == bParsed);
    if (!bParsed)
    {
        FUZZ_CHECK(!Off.bDebugLogs && !Off.bTimingLogs && !Off.bUseStagingServer);
        FUZZ_CHECK(On.bDebugLogs && On.bTimingLogs && On.bUseStagingServer);
    }
    return 0;
}
