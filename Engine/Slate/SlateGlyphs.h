// The stand-in font: every character is a square of GlyphCells x GlyphCells cells,
// each filled or not. A character's cells come from its code by a mixing that never
// gives two code points (U+0001..U+10FFFF) the same glyph, so text on screen can be
// told apart by its pixels. The password bullet is a solid block no character draws.
#pragma once

#include "CoreTypes.h"

namespace FSlateGlyphs
{
inline constexpr int32 GlyphCells = 5;

// The cells of Character's glyph: bit (Row * GlyphCells + Column) is set where a cell
// is filled. Never 0 for a code point other than 0.
uint32 GetGlyph(uint32 Character);
// The cells of the bullet a password field draws for each character.
uint32 GetBullet();
inline bool IsCellFilled(uint32 Cells, int32 Column, int32 Row)
{
    return ((Cells >> (Row * GlyphCells + Column)) & 1u) != 0;
}
} // namespace FSlateGlyphs
