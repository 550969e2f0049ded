// A top-level window: a client area with a back buffer, an optional game viewport
// widget placed inside it, user-interface boxes drawn over the viewport, and overlay
// widgets painted over all of that.
//
// The layout (viewport slot, boxes, overlay widgets, scale) is game-thread data; each
// frame the renderer paints the overlay widgets into a draw list and takes a snapshot
// of the rest for the render thread.
#pragma once

#include "DynamicRhi.h"
#include "IntPoint.h"
#include "SViewport.h"
#include "SWidget.h"
#include "SlateGeometry.h"
#include "SlatePaintRecord.h"

#include <memory>
#include <vector>

// A solid box of user interface, in Slate units from the window's top-left corner.
struct FSlateOverlayBox
{
    FVector2f Position;
    FVector2f Size;
    FLinearColor Color;
};

// A widget over the viewport, in Slate units from the window's top-left corner.
struct FSlateOverlayWidgetSlot
{
    std::shared_ptr<SWidget> Widget;
    FVector2f Position;
    FVector2f Size;
};

class SWindow : public SWidget
{
public:
    // A window whose client area is SizeX x SizeY pixels with a back buffer in Format.
    SWindow(FString InTitle, int32 SizeX, int32 SizeY, EPixelFormat BackBufferFormat = PF_B8G8R8A8);
    ~SWindow() override;

    const char* GetTypeName() const override { return "SWindow"; }
    const FString& GetTitle() const { return Title; }
    FIntPoint GetClientSize() const { return ClientSize; }
    // Game thread: resizes the client area and (on the render thread) its back buffer.
    void Resize(int32 SizeX, int32 SizeY);
    // Game thread: where the client area's top-left corner is on the desktop, in
    // desktop pixels (the platform's input arrives in those).
    void MoveWindowTo(FVector2D Position) { PositionInScreen = Position; }
    FVector2D GetPositionInScreen() const { return PositionInScreen; }
    // Game thread: a minimised window is neither drawn nor presented, so its
    // back-buffer-ready event does not fire until it is restored.
    void SetMinimized(bool bInMinimized) { bMinimized = bInMinimized; }
    bool IsWindowMinimized() const { return bMinimized; }
    // Pixels per Slate unit.
    void SetDpiScale(float InScale) { DpiScale = InScale; }
    float GetDpiScale() const { return DpiScale; }

    // Places Widget at Position with Size, both in Slate units (null removes it).
    void SetViewportSlot(std::shared_ptr<SViewport> Widget, FVector2f Position, FVector2f Size);
    const std::shared_ptr<SViewport>& GetViewportWidget() const { return ViewportWidget; }
    void AddOverlayBox(const FSlateOverlayBox& Box) { OverlayBoxes.push_back(Box); }
    void ClearOverlayBoxes() { OverlayBoxes.clear(); }
    const std::vector<FSlateOverlayBox>& GetOverlayBoxes() const { return OverlayBoxes; }
    void SetBackgroundColor(const FLinearColor& Color) { Background = Color; }
    const FLinearColor& GetBackgroundColor() const { return Background; }

    // Game thread: adds Widget over the viewport and the boxes at Position with Size
    // (Slate units); later widgets paint over earlier ones. False when Widget is null
    // or already an overlay widget.
    bool AddOverlayWidget(std::shared_ptr<SWidget> Widget, FVector2f Position, FVector2f Size);
    // Game thread: moves or resizes an overlay widget; false when it is not one.
    bool SetOverlayWidgetSlot(const std::shared_ptr<SWidget>& Widget, FVector2f Position,
                              FVector2f Size);
    bool RemoveOverlayWidget(const std::shared_ptr<SWidget>& Widget);
    const std::vector<FSlateOverlayWidgetSlot>& GetOverlayWidgets() const { return OverlayWidgets; }

    // The window's own geometry: origin at its client area, scaled by the DPI.
    FGeometry GetWindowGeometryInWindow() const;
    // The viewport widget, then the overlay widgets in paint order.
    void ArrangeChildren(const FGeometry& AllottedGeometry,
                         std::vector<FArrangedWidget>& Out) const override;
    // The arranged geometry of a direct child; false when Widget is not one.
    bool FindChildGeometry(const FGeometry& WindowGeometry, const SWidget& Widget,
                           FGeometry& OutGeometry) const;
    // The geometry (window pixels) of Widget anywhere in the window's content; false
    // when it is not in the window.
    bool FindWidgetGeometry(const SWidget& Widget, FGeometry& OutGeometry) const;

    // Game thread: the record of the window's last paint pass (null before the first).
    // A frame presented without a paint pass leaves it as it was.
    const std::shared_ptr<const FSlateWindowPaint>& GetLastPaint() const { return LastPaint; }
    // Game thread, the renderer: keeps the record of the paint pass just run.
    void SetLastPaint(std::shared_ptr<const FSlateWindowPaint> Paint)
    {
        LastPaint = std::move(Paint);
    }

    // The presentable surface; its back buffer belongs to the render thread.
    const std::shared_ptr<FRHIViewport>& GetViewportRHI() const { return ViewportRHI; }

private:
    FString Title;                                       // fixed
    FIntPoint ClientSize;                                // game thread
    float DpiScale = 1.f;                                // game thread
    bool bMinimized = false;                             // game thread
    FVector2D PositionInScreen;                          // game thread
    std::shared_ptr<SViewport> ViewportWidget;           // game thread
    FVector2f ViewportPosition;                          // game thread
    FVector2f ViewportSize;                              // game thread
    std::vector<FSlateOverlayBox> OverlayBoxes;          // game thread
    std::vector<FSlateOverlayWidgetSlot> OverlayWidgets; // game thread
    FLinearColor Background{0.05f, 0.05f, 0.05f, 1.f};   // game thread
    std::shared_ptr<const FSlateWindowPaint> LastPaint;  // game thread
    std::shared_ptr<FRHIViewport> ViewportRHI;           // fixed; its back buffer: render thread
};
