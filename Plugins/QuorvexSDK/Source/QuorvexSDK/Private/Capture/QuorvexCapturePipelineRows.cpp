/*
 * Turns rows of 4-byte captured pixels into tightly packed R, G, B bytes. Callers check
 * IsHandledCaptureFormat first, because ConvertCaptureRow's default branch treats every other
 * format as R8G8B8A8. Source must hold 4 * Width bytes and Out 3 * Width bytes.
 */
#include "QuorvexCapturePipelineRows.h"

namespace
{
// Swaps the first and third byte and drops the fourth. For example, the bytes 10, 20, 30, 255
// become 30, 20, 10.
void ConvertBgra(const uint8* Source, uint8* Out, int32 Width)
{
    for (int32 X = 0; X < Width; ++X, Source += 4, Out += 3)
    {
        Out[0] = Source[2];
        Out[1] = Source[1];
        Out[2] = Source[0];
    }
}

void ConvertRgba(const uint8* Source, uint8* Out, int32 Width)
{
    for (int32 X = 0; X < Width; ++X, Source += 4, Out += 3)
    {
        Out[0] = Source[0];
        Out[1] = Source[1];
        Out[2] = Source[2];
    }
}

void ConvertA2B10G10R10(const uint8* Source, uint8* Out, int32 Width)
{
    for (int32 X = 0; X < Width; ++X, Source += 4, Out += 3)
    {
        // Builds the 32-bit pixel from its bytes, low byte first, so the bit positions below do
        // not depend on the host's byte order.
        const uint32 P = static_cast<uint32>(Source[0]) | (static_cast<uint32>(Source[1]) << 8) |
                         (static_cast<uint32>(Source[2]) << 16) |
                         (static_cast<uint32>(Source[3]) << 24);
        // Shifting by 2, 12 and 22 keeps the top 8 bits of each 10-bit field. For example, 1023
        // becomes 255 and 512 becomes 128.
        Out[0] = static_cast<uint8>((P >> 2) & 0xFF);
        Out[1] = static_cast<uint8>((P >> 12) & 0xFF);
        Out[2] = static_cast<uint8>((P >> 22) & 0xFF);
    }
}
} // namespace

bool IsHandledCaptureFormat(EPixelFormat Format)
{
    return Format == PF_B8G8R8A8 || Format == PF_R8G8B8A8 || Format == PF_R8G8B8A8_SNORM ||
           Format == PF_A2B10G10R10;
}

void ConvertCaptureRow(EPixelFormat Format, const uint8* Source, uint8* Out, int32 Width)
{
    switch (Format)
    {
    case PF_B8G8R8A8:
        ConvertBgra(Source, Out, Width);
        return;
    case PF_A2B10G10R10:
        ConvertA2B10G10R10(Source, Out, Width);
        return;
    default: // PF_R8G8B8A8 and PF_R8G8B8A8_SNORM
        ConvertRgba(Source, Out, Width);
        return;
    }
}
