// A canvas-like panel: children placed in slots at an offset and size (Slate units
// from the panel's top-left), moved together by a scroll offset, painted over an
// optional background and clipped to the panel, so that nothing the panel or its
// children draw leaves the panel's rectangle.
#pragma once

#include "PixelFormat.h"
#include "SWidget.h"

#include <memory>
#include <vector>

class SPanel : public SWidget
{
public:
    const char* GetTypeName() const override { return "SPanel"; }

    // Adds Child in a slot at Offset with Size; later children paint over earlier
    // ones. False when Child is null or already in the panel.
    bool AddSlot(std::shared_ptr<SWidget> Child, FVector2f Offset, FVector2f Size);
    // Moves or resizes Child's slot; false when Child is not in the panel.
    bool SetSlot(const std::shared_ptr<SWidget>& Child, FVector2f Offset, FVector2f Size);
    bool RemoveSlot(const std::shared_ptr<SWidget>& Child);
    int32 NumSlots() const { return static_cast<int32>(Slots.size()); }

    // Fully transparent (the default) draws no background.
    void SetBackgroundColor(const FLinearColor& Color) { BackgroundColor = Color; }
    // The children move by minus Offset (Slate units): scrolling down shows lower ones.
    void SetScrollOffset(FVector2f Offset) { ScrollOffset = Offset; }
    FVector2f GetScrollOffset() const { return ScrollOffset; }

    void ArrangeChildren(const FGeometry& AllottedGeometry,
                         std::vector<FArrangedWidget>& Out) const override;
    void OnPaint(const FGeometry& AllottedGeometry, FSlateDrawElementList& Out) const override;

private:
    struct FSlot
    {
        std::shared_ptr<SWidget> Widget;
        FVector2f Offset;
        FVector2f Size;
    };

    // All game thread.
    std::vector<FSlot> Slots;
    FLinearColor BackgroundColor{0.f, 0.f, 0.f, 0.f};
    FVector2f ScrollOffset;
};
