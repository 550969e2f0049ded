#include "SlateGlyphs.h"

namespace
{
constexpr uint32 CellBits = FSlateGlyphs::GlyphCells * FSlateGlyphs::GlyphCells;
constexpr uint32 CellMask = (1u << CellBits) - 1u;
// An odd multiplier is a bijection on CellBits-bit numbers: different codes below
// 2^CellBits (all of Unicode) get different glyphs, and only code 0 gets none.
constexpr uint32 Mixer = 0x1A7B5D3u;
static_assert((Mixer & 1u) != 0 && Mixer <= CellMask);

// The centre 3 x 3 cells.
constexpr uint32 BulletCells = []
{
    uint32 Cells = 0;
    for (int32 Row = 1; Row <= 3; ++Row)
    {
        for (int32 Column = 1; Column <= 3; ++Column)
        {
            Cells |= 1u << (Row * FSlateGlyphs::GlyphCells + Column);
        }
    }
    return Cells;
}();

// The inverse of Mixer modulo 2^CellBits (Newton's iteration doubles the correct bits).
constexpr uint32 InverseMixer = []
{
    uint32 Inverse = Mixer;
    for (int32 Step = 0; Step < 5; ++Step)
    {
        Inverse *= 2u - Mixer * Inverse;
    }
    return Inverse & CellMask;
}();
static_assert(((Mixer * InverseMixer) & CellMask) == 1u);
// The one code whose glyph would be the bullet is no code point.
static_assert(((BulletCells * InverseMixer) & CellMask) > 0x10FFFFu);
} // namespace

uint32 FSlateGlyphs::GetGlyph(uint32 Character)
{
    return (Character * Mixer) & CellMask;
}

uint32 FSlateGlyphs::GetBullet()
{
    return BulletCells;
}
