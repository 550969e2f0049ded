/*
 * Implements the window's layout state and its geometry lookups. Resize updates ClientSize at once
 * and queues the back-buffer resize on the render thread. The viewport slot and the overlay slots
 * are plain game-thread data. GetWindowGeometryInWindow builds the root geometry in Slate units.
 * ArrangeChildren lays out the viewport first and then the overlays from that root, and
 * FindWidgetGeometry searches the whole tree from it.
 */
#include "SWindow.h"

#include "Tasks.h"

#include <algorithm>

SWindow::SWindow(FString InTitle, int32 SizeX, int32 SizeY, EPixelFormat BackBufferFormat)
    : Title(std::move(InTitle)), ClientSize{SizeX, SizeY},
      ViewportRHI(std::make_shared<FRHIViewport>(SizeX, SizeY, BackBufferFormat))
{
}

SWindow::~SWindow() = default;

void SWindow::Resize(int32 SizeX, int32 SizeY)
{
    ClientSize = {SizeX, SizeY};
    // The lambda copies the ViewportRHI shared pointer, so the viewport stays alive until the
    // command runs even if the window is destroyed first.
    EnqueueRenderCommand("SlateResizeWindow", [Viewport = ViewportRHI, SizeX, SizeY]
                         { Viewport->Resize(SizeX, SizeY); });
}

void SWindow::SetViewportSlot(std::shared_ptr<SViewport> Widget, FVector2f Position, FVector2f Size)
{
    ViewportWidget = std::move(Widget);
    ViewportPosition = Position;
    ViewportSize = Size;
}

bool SWindow::AddOverlayWidget(std::shared_ptr<SWidget> Widget, FVector2f Position, FVector2f Size)
{
    // The duplicate rule matches SPanel::AddSlot: a widget is compared by shared pointer and can
    // hold at most one overlay slot.
    if (!Widget ||
        std::any_of(OverlayWidgets.begin(), OverlayWidgets.end(),
                    [&](const FSlateOverlayWidgetSlot& Slot) { return Slot.Widget == Widget; }))
    {
        return false;
    }
    OverlayWidgets.push_back({std::move(Widget), Position, Size});
    return true;
}

bool SWindow::SetOverlayWidgetSlot(const std::shared_ptr<SWidget>& Widget, FVector2f Position,
                                   FVector2f Size)
{
    for (FSlateOverlayWidgetSlot& Slot : OverlayWidgets)
    {
        if (Slot.Widget == Widget)
        {
            Slot.Position = Position;
            Slot.Size = Size;
            return true;
        }
    }
    return false;
}

bool SWindow::RemoveOverlayWidget(const std::shared_ptr<SWidget>& Widget)
{
    return std::erase_if(OverlayWidgets, [&](const FSlateOverlayWidgetSlot& Slot)
                         { return Slot.Widget == Widget; }) > 0;
}

FGeometry SWindow::GetWindowGeometryInWindow() const
{
    // Example: a 1920x1080 client area at DpiScale 1.5 gives a 1280x720 geometry in Slate units
    // with scale 1.5.
    return {
        {0.f, 0.f},
        {static_cast<float>(ClientSize.X) / DpiScale, static_cast<float>(ClientSize.Y) / DpiScale},
        DpiScale};
}

void SWindow::ArrangeChildren(const FGeometry& AllottedGeometry,
                              std::vector<FArrangedWidget>& Out) const
{
    // The viewport goes first in paint order, so every overlay widget paints over it; without a
    // viewport widget only the overlays are arranged.
    if (ViewportWidget)
    {
        Out.push_back({ViewportWidget, AllottedGeometry.MakeChild(ViewportPosition, ViewportSize)});
    }
    for (const FSlateOverlayWidgetSlot& Slot : OverlayWidgets)
    {
        Out.push_back({Slot.Widget, AllottedGeometry.MakeChild(Slot.Position, Slot.Size)});
    }
}

bool SWindow::FindChildGeometry(const FGeometry& WindowGeometry, const SWidget& Widget,
                                FGeometry& OutGeometry) const
{
    std::vector<FArrangedWidget> Children;
    ArrangeChildren(WindowGeometry, Children);
    // Only direct children are compared, unlike FindWidgetGeometry, which descends into them.
    for (const FArrangedWidget& Child : Children)
    {
        if (Child.Widget.get() == &Widget)
        {
            OutGeometry = Child.Geometry;
            return true;
        }
    }
    return false;
}

bool SWindow::FindWidgetGeometry(const SWidget& Widget, FGeometry& OutGeometry) const
{
    // The root is excluded from the search, so the window itself is never found here;
    // FindWidgetWindow checks for the window separately.
    return FindDescendantGeometry(*this, GetWindowGeometryInWindow(), Widget, OutGeometry);
}
