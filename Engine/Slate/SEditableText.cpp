/*
 * Implements the text box's drawing and editing over UTF-8 text. OnPaint decodes the text into
 * code points and draws each as a grid of filled cells from FSlateGlyphs, one box per cell, inside
 * a clip pushed before and popped after all drawing. OnKeyDown edits the same string through the
 * helpers: backspace removes one whole code point, and printable characters are appended as UTF-8.
 */
#include "SEditableText.h"

#include "SlateGlyphs.h"

#include <vector>

namespace
{
constexpr uint32 ReplacementCharacter = 0xFFFD;

// The code points of UTF-8 Text; a malformed sequence reads as one U+FFFD per byte,
// so it still takes a place on screen.
std::vector<uint32> DecodeUtf8(const FString& Text)
{
    std::vector<uint32> Characters;
    size_t I = 0;
    while (I < Text.size())
    {
        const uint8 Lead = static_cast<uint8>(Text[I]);
        // The lead byte gives the length: 0xC0 to 0xDF start two bytes, 0xE0 to 0xEF three, 0xF0
        // to 0xF7 four; continuation bytes and 0xF8 and above give 0, which is invalid.
        const int32 Length = Lead < 0x80           ? 1
                             : (Lead >> 5) == 0x6  ? 2
                             : (Lead >> 4) == 0xE  ? 3
                             : (Lead >> 3) == 0x1E ? 4
                                                   : 0;
        // Keeps the lead byte's payload bits. For "é" (C3 A9): C3 & 0x1F is 3, and 3 << 6 | (A9 &
        // 0x3F) gives 0xE9.
        uint32 Character = Length == 1 ? Lead : Lead & (0x7Fu >> Length);
        bool bValid = Length > 0 && I + static_cast<size_t>(Length) <= Text.size();
        for (int32 K = 1; bValid && K < Length; ++K)
        {
            const uint8 Next = static_cast<uint8>(Text[I + static_cast<size_t>(K)]);
            bValid = (Next & 0xC0) == 0x80;
            Character = Character << 6 | (Next & 0x3Fu);
        }
        // Only one byte is skipped, so the next byte is decoded afresh as a possible lead.
        if (!bValid)
        {
            Characters.push_back(ReplacementCharacter);
            ++I;
            continue;
        }
        Characters.push_back(Character);
        I += static_cast<size_t>(Length);
    }
    return Characters;
}

void AppendUtf8(FString& Text, uint32 Character)
{
    if (Character < 0x80)
    {
        Text += static_cast<char>(Character);
        return;
    }
    // 0xE9 gives C3 here and A9 from the last line.
    if (Character < 0x800)
    {
        Text += static_cast<char>(0xC0 | Character >> 6);
    }
    else if (Character < 0x10000)
    {
        Text += static_cast<char>(0xE0 | Character >> 12);
        Text += static_cast<char>(0x80 | (Character >> 6 & 0x3F));
    }
    else
    {
        Text += static_cast<char>(0xF0 | Character >> 18);
        Text += static_cast<char>(0x80 | (Character >> 12 & 0x3F));
        Text += static_cast<char>(0x80 | (Character >> 6 & 0x3F));
    }
    Text += static_cast<char>(0x80 | (Character & 0x3F));
}

// Removes the last code point (all of its bytes).
void RemoveLastUtf8(FString& Text)
{
    // Continuation bytes are dropped until a lead or ASCII byte is removed, so a code point of any
    // length goes in one call; empty text stays empty.
    while (!Text.empty())
    {
        const uint8 Last = static_cast<uint8>(Text.back());
        Text.pop_back();
        if ((Last & 0xC0) != 0x80)
        {
            return;
        }
    }
}

bool IsPrintable(uint32 Character)
{
    // Excludes the C0 controls, DEL, the C1 controls, surrogates, which UTF-8 may not hold, and
    // values past the last code point.
    const bool bControl = Character < 0x20 || (Character >= 0x7F && Character < 0xA0);
    const bool bSurrogate = Character >= 0xD800 && Character <= 0xDFFF;
    return !bControl && !bSurrogate && Character <= 0x10FFFF;
}
} // namespace

void SEditableText::OnPaint(const FGeometry& AllottedGeometry, FSlateDrawElementList& Out) const
{
    // A text box never draws outside itself, however long its text.
    Out.PushClip(RoundGeometryToPixels(AllottedGeometry));
    Out.AddBox(AllottedGeometry, BackgroundColor);
    const std::vector<uint32> Characters = DecodeUtf8(Text);
    const int32 Cells = FSlateGlyphs::GlyphCells;
    for (size_t Index = 0; Index < Characters.size(); ++Index)
    {
        const uint32 Glyph =
            bIsPassword ? FSlateGlyphs::GetBullet() : FSlateGlyphs::GetGlyph(Characters[Index]);
        // Positions follow the code point count, not the byte count: the third character starts at
        // 2 + 2 * 12 = 26.
        const float Left = Padding + static_cast<float>(Index) * GlyphAdvance;
        for (int32 Row = 0; Row < Cells; ++Row)
        {
            for (int32 Column = 0; Column < Cells; ++Column)
            {
                if (FSlateGlyphs::IsCellFilled(Glyph, Column, Row))
                {
                    Out.AddBox(
                        AllottedGeometry.MakeChild({Left + static_cast<float>(Column) * CellSize,
                                                    Padding + static_cast<float>(Row) * CellSize},
                                                   {CellSize, CellSize}),
                        TextColor);
                }
            }
        }
    }
    if (HasKeyboardFocus())
    {
        // In the gap after the last glyph.
        const float CaretLeft =
            Padding + static_cast<float>(Characters.size()) * GlyphAdvance - 1.5f * CaretWidth;
        Out.AddBox(AllottedGeometry.MakeChild({CaretLeft, Padding},
                                              {CaretWidth, static_cast<float>(Cells) * CellSize}),
                   TextColor);
    }
    Out.PopClip();
}

bool SEditableText::OnKeyDown(const FGeometry& Geometry, const FKeyEvent& Event)
{
    (void)Geometry;
    // Checked before the character, so backspace is never appended; it is handled even when the
    // text is empty.
    if (Event.GetKey() == EKeys::BackSpace)
    {
        RemoveLastUtf8(Text);
        return true;
    }
    if (IsPrintable(Event.GetCharacter()))
    {
        AppendUtf8(Text, Event.GetCharacter());
        return true;
    }
    // False marks the key as not handled.
    return false;
}

bool SEditableText::OnPointerDown(const FGeometry& Geometry, const FPointerEvent& Event)
{
    (void)Geometry, (void)Event;
    // Always claims the press, wherever it lands.
    return true;
}
