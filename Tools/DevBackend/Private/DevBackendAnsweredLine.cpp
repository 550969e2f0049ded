// The printed line of an answered request, safe to write to a terminal.
#include "DevBackendRequestLog.h"

#include "StringUtils.h"

#include <string_view>

namespace
{
constexpr std::size_t MaxPrintedMethodBytes = 32;
constexpr std::size_t MaxPrintedTargetBytes = 512;

// At most MaxBytes of Text, every byte outside printable ASCII as \xNN.
std::string Printable(std::string_view Text, std::size_t MaxBytes)
{
    std::string Out;
    for (std::size_t I = 0; I < Text.size() && I < MaxBytes; ++I)
    {
        const auto Byte = static_cast<unsigned char>(Text[I]);
        if (Byte == '\\')
        {
            Out += "\\\\";
        }
        else if (Byte < 0x20 || Byte >= 0x7f)
        {
            Out += FStringUtils::Printf("\\x%02x", Byte);
        }
        else
        {
            Out += Text[I];
        }
    }
    if (Text.size() > MaxBytes)
    {
        Out += "... (" + std::to_string(Text.size()) + " bytes)";
    }
    return Out;
}
} // namespace

std::string DevBackendAnsweredLine(const FDevBackendRecordedRequest& Record)
{
    return Printable(Record.Method, MaxPrintedMethodBytes) + " " +
           Printable(Record.Target, MaxPrintedTargetBytes) + " -> " +
           (Record.bDropped ? std::string("dropped") : std::to_string(Record.Status));
}
