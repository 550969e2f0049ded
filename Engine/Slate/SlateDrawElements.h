// The draw list a window's paint pass fills: solid rectangles in window pixels, each
// already clipped, together with the clip stack that clips them and the record of
// which widget painted where (see SlatePaintRecord.h).
//
// A list is built on the game thread by one paint pass; the elements then go to the
// render thread, which only reads them.
#pragma once

#include "PixelFormat.h"
#include "SlateGeometry.h"
#include "SlatePaintRecord.h"

#include <vector>

struct FSlateDrawElement
{
    // Window pixels, already clipped; never empty.
    FIntRect Rect;
    FLinearColor Color;
};

class FSlateDrawElementList
{
public:
    // A list for a client area of WindowSize pixels, which is the outermost clip.
    explicit FSlateDrawElementList(FIntPoint WindowSize);

    // Adds a solid rectangle (window pixels) clipped to the current clip. Nothing is
    // added when it is clipped away or Color is fully transparent: the software GPU
    // fills without blending, so a transparent fill would punch a hole instead.
    void AddBox(const FIntRect& Rect, const FLinearColor& Color);
    // The same for the pixel rectangle of Geometry.
    void AddBox(const FGeometry& Geometry, const FLinearColor& Color);

    // Narrows the clip to its overlap with Rect until the matching PopClip. A widget
    // pops only clips it pushed itself.
    void PushClip(const FIntRect& Rect);
    void PopClip();
    const FIntRect& GetClipRect() const { return ClipStack.back(); }

    // Used by SWidget::Paint: records Widget as painted at Geometry, covering Rect
    // (already clipped), as a child of the widget being painted; until EndWidget the
    // widgets painted are its children. EndWidget also drops any clip Widget left.
    void BeginWidget(const SWidget& Widget, const FGeometry& Geometry, const FIntRect& Rect);
    void EndWidget();

    const std::vector<FSlateDrawElement>& GetElements() const { return Elements; }
    const std::vector<FSlatePaintedWidget>& GetPaintedWidgets() const { return Painted; }
    std::vector<FSlateDrawElement> TakeElements() { return std::move(Elements); }
    std::vector<FSlatePaintedWidget> TakePaintedWidgets() { return std::move(Painted); }

private:
    struct FOpenWidget
    {
        int32 Index = -1;     // its entry in Painted
        size_t ClipDepth = 0; // the clip stack's size when it began
    };

    // All owned by the thread building the list (the game thread).
    std::vector<FSlateDrawElement> Elements;
    std::vector<FIntRect> ClipStack; // never empty: the window comes first
    std::vector<FSlatePaintedWidget> Painted;
    std::vector<FOpenWidget> OpenWidgets; // the widgets being painted, outermost first
};
