/*
 * Implements the panel's slot list, its layout and its painting. Slots stay in the order they were
 * added, and each widget appears in at most one slot. ArrangeChildren turns each slot into a child
 * geometry shifted by the scroll offset. OnPaint pushes a clip of the panel's pixel-rounded
 * rectangle, draws the background, paints each arranged child in slot order and then pops the
 * clip.
 */
#include "SPanel.h"

#include <algorithm>

bool SPanel::AddSlot(std::shared_ptr<SWidget> Child, FVector2f Offset, FVector2f Size)
{
    // Duplicates are found by comparing shared pointers, so the same widget object cannot hold two
    // slots.
    if (!Child || std::any_of(Slots.begin(), Slots.end(),
                              [&](const FSlot& Slot) { return Slot.Widget == Child; }))
    {
        return false;
    }
    Slots.push_back({std::move(Child), Offset, Size});
    return true;
}

bool SPanel::SetSlot(const std::shared_ptr<SWidget>& Child, FVector2f Offset, FVector2f Size)
{
    for (FSlot& Slot : Slots)
    {
        if (Slot.Widget == Child)
        {
            Slot.Offset = Offset;
            Slot.Size = Size;
            return true;
        }
    }
    return false;
}

bool SPanel::RemoveSlot(const std::shared_ptr<SWidget>& Child)
{
    // Because AddSlot refuses duplicates, the erase count here is only ever 0 or 1.
    return std::erase_if(Slots, [&](const FSlot& Slot) { return Slot.Widget == Child; }) > 0;
}

void SPanel::ArrangeChildren(const FGeometry& AllottedGeometry,
                             std::vector<FArrangedWidget>& Out) const
{
    for (const FSlot& Slot : Slots)
    {
        // Example: a slot at Offset (100, 40) with ScrollOffset (0, 30) lands at (100, 10) inside
        // the panel; Size is unchanged, so scrolling moves children without resizing them.
        Out.push_back({Slot.Widget, AllottedGeometry.MakeChild({Slot.Offset.X - ScrollOffset.X,
                                                                Slot.Offset.Y - ScrollOffset.Y},
                                                               Slot.Size)});
    }
}

void SPanel::OnPaint(const FGeometry& AllottedGeometry, FSlateDrawElementList& Out) const
{
    // The clip is pushed before the background and children, so each child's Paint culls against
    // the panel's rectangle; it is popped only after the last child.
    Out.PushClip(RoundGeometryToPixels(AllottedGeometry));
    Out.AddBox(AllottedGeometry, BackgroundColor);
    std::vector<FArrangedWidget> Children;
    ArrangeChildren(AllottedGeometry, Children);
    for (const FArrangedWidget& Child : Children)
    {
        Child.Widget->Paint(Child.Geometry, Out);
    }
    Out.PopClip();
}
