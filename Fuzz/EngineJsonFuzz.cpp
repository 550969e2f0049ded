// The engine's JSON reader on any text, and what it prints read back: printing a parsed
// value and parsing the print must give the same print again.
#include "FuzzSupport.h"

#include "JsonSerializer.h"
#include "JsonValue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    FJsonObjectPtr Object;
    FJsonSerializer::Deserialize(Text, Object);
    FJsonValuePtr Value;
    if (!FJsonSerializer::Deserialize(Text, Value) || !Value)
    {
        return 0;
    }
    for (const bool bPretty : {false, true})
    {
        const FString Printed = FJsonSerializer::Serialize(*Value, bPretty);
        FJsonValuePtr Reparsed;
        FUZZ_CHECK(FJsonSerializer::Deserialize(Printed, Reparsed) && Reparsed);
        FUZZ_CHECK(FJsonSerializer::Serialize(*Reparsed, bPretty) == Printed);
    }
    return 0;
}
