// A one-line text box the user types into: UTF-8 text drawn with the stand-in font
// (SlateGlyphs.h), or a bullet per character in password mode, over a background,
// clipped to the box. With keyboard focus it takes printable characters from key
// presses, and backspace deletes the last character; a caret shows after the text.
#pragma once

#include "PixelFormat.h"
#include "SWidget.h"

class SEditableText : public SWidget
{
public:
    // Layout in Slate units: each glyph cell is CellSize square, glyphs start Padding
    // from the box's top-left corner and follow each other every GlyphAdvance.
    static constexpr float CellSize = 2.f;
    static constexpr float Padding = 2.f;
    static constexpr float GlyphAdvance = 12.f;
    static constexpr float CaretWidth = 1.f;

    const char* GetTypeName() const override { return "SEditableText"; }
    bool IsEditableText() const override { return true; }
    bool SupportsKeyboardFocus() const override { return true; }

    void SetText(FString InText) { Text = std::move(InText); }
    // UTF-8.
    const FString& GetText() const { return Text; }
    // A password box draws a bullet for each character instead of the character.
    void SetIsPassword(bool bInIsPassword) { bIsPassword = bInIsPassword; }
    bool IsPassword() const { return bIsPassword; }
    void SetTextColor(const FLinearColor& Color) { TextColor = Color; }
    const FLinearColor& GetTextColor() const { return TextColor; }
    // Fully transparent draws no background.
    void SetBackgroundColor(const FLinearColor& Color) { BackgroundColor = Color; }
    const FLinearColor& GetBackgroundColor() const { return BackgroundColor; }

    void OnPaint(const FGeometry& AllottedGeometry, FSlateDrawElementList& Out) const override;
    // Appends a printable character, or deletes the last character on backspace.
    bool OnKeyDown(const FGeometry& Geometry, const FKeyEvent& Event) override;
    // A click in the box is the box's (the application has given it focus).
    bool OnPointerDown(const FGeometry& Geometry, const FPointerEvent& Event) override;

private:
    // All game thread.
    FString Text;
    bool bIsPassword = false;
    FLinearColor TextColor{1.f, 1.f, 1.f, 1.f};
    FLinearColor BackgroundColor{0.15f, 0.15f, 0.15f, 1.f};
};
