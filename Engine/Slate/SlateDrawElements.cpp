/*
 * Builds one window's draw list while its widgets paint. Each box is clipped against the top of a
 * clip stack whose bottom entry is the window rectangle, and each painted widget is recorded with
 * the index of its parent. BeginWidget and EndWidget must come in pairs. BeginWidget saves the
 * clip depth, so PopClip and EndWidget never remove clips that were pushed before that widget
 * began.
 */
#include "SlateDrawElements.h"

#include "SWidget.h"

#include <cassert>

FSlateDrawElementList::FSlateDrawElementList(FIntPoint WindowSize)
{
    const FIntRect Window(0, 0, WindowSize.X, WindowSize.Y);
    // An empty window becomes the all-zero rectangle, so every later clip and every box intersects
    // to nothing.
    ClipStack.push_back(Window.IsEmpty() ? FIntRect() : Window);
}

void FSlateDrawElementList::AddBox(const FIntRect& Rect, const FLinearColor& Color)
{
    if (Color.A <= 0.f)
    {
        return;
    }
    const FIntRect Clipped = IntersectRects(Rect, GetClipRect());
    if (!Clipped.IsEmpty())
    {
        Elements.push_back({Clipped, Color});
    }
}

void FSlateDrawElementList::AddBox(const FGeometry& Geometry, const FLinearColor& Color)
{
    AddBox(RoundGeometryToPixels(Geometry), Color);
}

void FSlateDrawElementList::PushClip(const FIntRect& Rect)
{
    ClipStack.push_back(IntersectRects(Rect, GetClipRect()));
}

void FSlateDrawElementList::PopClip()
{
    // A widget pops only the clips it pushed: its parent's, and the window's, stay
    // whatever it does.
    const size_t Floor = OpenWidgets.empty() ? 1 : OpenWidgets.back().ClipDepth;
    // Example: the window clip gives depth 1 and a widget begins at depth 3. However often that
    // widget pops, the stack never drops below 3.
    if (ClipStack.size() > Floor)
    {
        ClipStack.pop_back();
    }
}

void FSlateDrawElementList::BeginWidget(const SWidget& Widget, const FGeometry& Geometry,
                                        const FIntRect& Rect)
{
    FSlatePaintedWidget Entry;
    // Paint is const; the record holds the widget as the application holds it.
    Entry.Widget = const_cast<SWidget&>(Widget).weak_from_this();
    Entry.Id = &Widget;
    Entry.Rect = Rect;
    Entry.Geometry = Geometry;
    Entry.ParentIndex = OpenWidgets.empty() ? -1 : OpenWidgets.back().Index;
    Entry.bEditableText = Widget.IsEditableText();
    Painted.push_back(std::move(Entry));
    // The clip depth at begin is saved here, so EndWidget can restore it by resizing.
    OpenWidgets.push_back({static_cast<int32>(Painted.size()) - 1, ClipStack.size()});
}

void FSlateDrawElementList::EndWidget()
{
    assert(!OpenWidgets.empty());
    // In builds without assertions, an unmatched EndWidget is ignored instead of popping an empty
    // stack.
    if (OpenWidgets.empty())
    {
        return;
    }
    // This discards every clip the widget pushed and did not pop, so its siblings see the parent's
    // clip again.
    ClipStack.resize(OpenWidgets.back().ClipDepth);
    OpenWidgets.pop_back();
}
