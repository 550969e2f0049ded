// What a paint pass leaves behind about a window: every widget it painted, where, and
// how the widgets nest, for the frame it painted. Hit testing reads it on the game
// thread; the renderer hands it to the listeners of its window-painted event.
#pragma once

#include "CoreTypes.h"
#include "IntPoint.h"
#include "SlateGeometry.h"

#include <memory>
#include <vector>

class SWidget;

struct FSlatePaintedWidget
{
    // The widget painted; it may have died since.
    std::weak_ptr<SWidget> Widget;
    // The widget's address, to compare with a widget without locking (never dereference).
    const SWidget* Id = nullptr;
    // Window pixels the widget covers, clipped to the window and its ancestors' clip.
    FIntRect Rect;
    // The widget's arranged geometry in window pixels, before any clipping.
    FGeometry Geometry;
    // Index of the parent's entry in the same record; -1 for a top-level widget.
    int32 ParentIndex = -1;
    // Whether the widget is a text box the user types into.
    bool bEditableText = false;
};

struct FSlateWindowPaint
{
    // GFrameNumber of the frame the paint pass ran in.
    uint64 FrameNumber = 0;
    // Where the game viewport is drawn, window pixels (empty without one).
    FIntRect ViewportRect;
    // Every widget painted, in paint order: a parent before its children, and a widget
    // before those painted over it.
    std::vector<FSlatePaintedWidget> Widgets;
};
