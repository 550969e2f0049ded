/*
 * Turns the demo's arguments into FDemoOptions and writes its usage text. One table holds a rule
 * for each option: its name, whether it takes the next argument as its value, whether it only
 * configures the in-process backend, and a function that applies the value or returns what was
 * expected. ParseDemoOptions walks the arguments once through that table. It then checks the fault
 * script name and refuses backend-only options given together with --backend. DemoUsage lists the
 * fault scripts from the same FDevBackendFaultScript::All list that the usage text draws on.
 */
#include "DemoOptions.h"

#include "DevBackendFaultScripts.h"

#include <charconv>
#include <cmath>

namespace
{
// The whole text must parse (std::from_chars takes no leading whitespace or '+'), and the result
// must be finite and within Min and Max inclusive. For example, "2.5x" stops at 'x' and fails, and
// "inf" parses but fails isfinite. A number that parses but falls out of range has already been
// written to Out.
bool ParseNumber(const std::string& Text, double Min, double Max, double& Out)
{
    const char* End = Text.data() + Text.size();
    const auto [Ptr, Error] = std::from_chars(Text.data(), End, Out);
    return Error == std::errc() && Ptr == End && std::isfinite(Out) && Out >= Min && Out <= Max;
}

// Base 10; a value too large for int32 fails inside from_chars, and "70000" for a port parses but
// fails the range check.
bool ParseInteger(const std::string& Text, int32 Min, int32 Max, int32& Out)
{
    const char* End = Text.data() + Text.size();
    const auto [Ptr, Error] = std::from_chars(Text.data(), End, Out);
    return Error == std::errc() && Ptr == End && Out >= Min && Out <= Max;
}

// One command-line option; the parser looks it up by its exact name.
struct FOptionRule
{
    const char* Name;
    // When true the next argument is taken as the value whatever it looks like, even one starting
    // with "--".
    bool bTakesValue;
    // Shapes the in-process backend, so it means nothing against another one.
    bool bBackendOnly;
    // Applies the value; on a bad one returns what was expected instead.
    const char* (*Apply)(const std::string& Value, FDemoOptions& Out);
};

// Apply gets an empty Value for options that take none; a non-null return is the text for the
// error message.
const FOptionRule Rules[] = {
    {"--help", false, false,
     [](const std::string&, FDemoOptions& Out) -> const char*
     {
         Out.bHelp = true;
         return nullptr;
     }},
    {"--unpaced", false, false,
     [](const std::string&, FDemoOptions& Out) -> const char*
     {
         Out.bUnpaced = true;
         return nullptr;
     }},
    {"--fps", true, false,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         return ParseNumber(Value, 1.0, 240.0, Out.FramesPerSecond) ? nullptr
                                                                    : "1 to 240 frames a second";
     }},
    {"--serve", false, true,
     [](const std::string&, FDemoOptions& Out) -> const char*
     {
         Out.bServe = true;
         return nullptr;
     }},
    {"--seconds", true, false,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     { return ParseNumber(Value, 1.0, 3600.0, Out.Seconds) ? nullptr : "1 to 3600 seconds"; }},
    {"--backend", true, false,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         // Only the scheme is checked; the rest of the URL is stored as given.
         if (Value.rfind("http://", 0) != 0 && Value.rfind("https://", 0) != 0)
         {
             return "an http:// or https:// URL";
         }
         Out.Backend = Value;
         return nullptr;
     }},
    {"--store", true, true,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     { return ParseDevBackendStore(Value, Out.Store) ? nullptr : "gcs, b2 or signed"; }},
    {"--rhi", true, false,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         if (Value != "d3d12" && Value != "generic")
         {
             return "d3d12 or generic";
         }
         // "generic" selects the Vulkan interface type.
         Out.Rhi = Value == "d3d12" ? ERHIInterfaceType::D3D12 : ERHIInterfaceType::Vulkan;
         return nullptr;
     }},
    {"--quality", true, true,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         // Parsed into a local first, so Out.Quality stays unset unless the value is in range.
         int32 Quality = 0;
         if (!ParseInteger(Value, 1, 100, Quality))
         {
             return "1 to 100";
         }
         Out.Quality = Quality;
         return nullptr;
     }},
    {"--interval", true, true,
     [](const std::string& Value, FDemoOptions& Out) -> const char* {
         return ParseNumber(Value, 1.0, 600.0, Out.IntervalSeconds) ? nullptr : "1 to 600 seconds";
     }},
    {"--faults", true, true,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         Out.Faults = Value;
         return nullptr; // checked against the backend's scripts below
     }},
    {"--port", true, true,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     { return ParseInteger(Value, 0, 65535, Out.Port) ? nullptr : "0 to 65535"; }},
    {"--out", true, false,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         // The value is stored before the empty check, but an empty value still fails the whole
         // parse.
         Out.OutputFolder = Value;
         return Value.empty() ? "a folder" : nullptr;
     }},
    {"--crash-after", true, false,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         double Seconds = 0;
         if (!ParseNumber(Value, 0.5, 3600.0, Seconds))
         {
             return "0.5 to 3600 seconds";
         }
         Out.CrashAfterSeconds = Seconds;
         return nullptr;
     }},
    {"--saved", true, false,
     [](const std::string& Value, FDemoOptions& Out) -> const char*
     {
         Out.SavedFolder = Value;
         return Value.empty() ? "a folder" : nullptr;
     }},
};

const FOptionRule* FindRule(const std::string& Arg)
{
    for (const FOptionRule& Rule : Rules)
    {
        // "-h" is accepted as the short form of --help.
        if (Arg == Rule.Name || (Arg == "-h" && std::string(Rule.Name) == "--help"))
        {
            return &Rule;
        }
    }
    return nullptr;
}
} // namespace

bool ParseDemoOptions(const std::vector<std::string>& Args, FDemoOptions& Out,
                      std::string& OutError)
{
    std::string BackendOnly; // the first option given that needs the in-process backend
    for (size_t I = 0; I < Args.size(); ++I)
    {
        const std::string& Arg = Args[I];
        const FOptionRule* Rule = FindRule(Arg);
        if (!Rule)
        {
            // The echoed argument is cut to 64 characters.
            OutError = "unknown option '" + Arg.substr(0, 64) + "'";
            return false;
        }
        // A value-taking option given as the last argument has nothing to consume.
        if (Rule->bTakesValue && I + 1 >= Args.size())
        {
            OutError = Arg + " needs a value";
            return false;
        }
        // The pre-increment consumes the value, so the loop skips it; "--out --help" sets
        // OutputFolder to "--help".
        const std::string Value = Rule->bTakesValue ? Args[++I] : std::string();
        if (const char* Expected = Rule->Apply(Value, Out))
        {
            OutError =
                "bad value for " + Arg + ": '" + Value.substr(0, 64) + "' (" + Expected + ")";
            return false;
        }
        // Only the first backend-only option is remembered, to name it in the error.
        if (Rule->bBackendOnly && BackendOnly.empty())
        {
            BackendOnly = Arg;
        }
    }
    // The name is checked by asking the backend's fault scripts to make it, with OutError passed
    // through for the reason.
    if (!Out.Faults.empty() && !FDevBackendFaultScript::Make(Out.Faults, OutError))
    {
        return false;
    }
    if (!Out.Backend.empty() && !BackendOnly.empty())
    {
        OutError = BackendOnly + " configures the built-in dev backend and cannot be used with "
                                 "--backend (the backend named there decides)";
        return false;
    }
    return true;
}

std::string DemoUsage()
{
    std::string Usage =
        "Usage: DemoGame [options]\n"
        "Plays the sample game for a while, paced at 60 frames a second, while the Quorvex SDK\n"
        "records it against a dev backend started in this process, then stops the session and\n"
        "prints a summary with the address of the session's replay page.\n\n"
        "  --seconds N      how long to play, in seconds of wall time (default 20)\n"
        "  --backend URL    record against this backend instead (no replay page then; the\n"
        "                   options marked * configure the built-in backend and are refused)\n"
        "  --store S      * the object store the backend hands out: gcs, b2 or signed (default "
        "gcs)\n"
        "  --rhi R          the readback path: d3d12 (native staging buffers) or generic (the\n"
        "                   engine's texture readback) (default d3d12)\n"
        "  --quality Q    * JPEG quality the backend asks for, 1-100 (default 75)\n"
        "  --interval S   * seconds between batch uploads the backend asks for (default 5)\n"
        "  --faults NAME  * make the backend misbehave with one of its fault scripts:\n";
    // Each fault script adds one line with its name and description, indented under --faults.
    for (const FDevBackendFaultScriptInfo& Script : FDevBackendFaultScript::All())
    {
        Usage +=
            std::string("                     ") + Script.Name + ": " + Script.Description + "\n";
    }
    Usage +=
        "  --serve        * keep the backend and the replay page up at the end, until Ctrl-C\n"
        "  --port N       * the backend's port on 127.0.0.1 (default: a free one)\n"
        "  --out DIR        where the replay page and its data are written when not serving\n"
        "                   (default: quorvex-demo-replay in the temporary folder; replaced\n"
        "                   on every run)\n"
        "  --saved DIR      the game's Saved folder, where the recorder keeps its files; kept\n"
        "                   after the run, so a second run starts on what the first left\n"
        "                   (default: a temporary folder removed at the end)\n"
        "  --crash-after S  crash the game (abort, no stop) S seconds into the play; a second\n"
        "                   run on the same --saved folder sends what the crash left\n"
        "  --unpaced        run frames as fast as possible, each counting as 1/60 s of game\n"
        "                   time (for measurements; the scripted player keeps to the clock,\n"
        "                   so a short run plays less of its script)\n"
        "  --fps N          frames a second the game is paced at (default 60); fewer plays\n"
        "                   it as a slow machine would\n"
        "  --help           this text\n";
    return Usage;
}
