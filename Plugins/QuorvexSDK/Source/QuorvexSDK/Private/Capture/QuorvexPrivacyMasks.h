// Privacy masks: what the host marks private never reaches CPU-visible memory.
//
// The host marks Slate widgets (and everything they draw) and rectangles of the game
// viewport private; by default every editable text widget is private too. When Slate
// paints a window, the game thread resolves those marks against the geometry of that
// very paint and files the resulting pixel rectangles under the frame's number. The
// capture of that frame takes them on the render thread (by window and frame number,
// never the game thread's latest idea) and fills them, grown to cover the downscale's
// sampling, into the downscaled copy before it is read back. When the regions of the
// frame being captured are not known (no paint pass for it, more regions than a frame
// can carry), the frame is not captured at all: fail closed.
//
// The same regions, as last painted, tell the input tracker which touches and clicks
// land on something private, and whether the widget holding keyboard focus is private.
//
// Threads: marking, OnWindowPainted and the input queries run on the game thread;
// ResolveFrame runs on the render thread. The frame slots are the only state both
// touch, under SlotsMutex. Nothing here allocates per frame once its buffers have grown.
#pragma once

#include "CoreTypes.h"
#include "IntPoint.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class SWidget;
class SWindow;
struct FSlateWindowPaint;

// Where an input position is given: desktop pixels (Slate's pointer events) or the game
// viewport's pixels (the player controller's mouse).
enum class EQuorvexInputSpace : uint8
{
    Desktop,
    Viewport,
};

// The regions of one frame, in the pixels of the image they apply to.
struct FQuorvexPrivateRegions
{
    static constexpr int32 MaxRegions = 64;
    std::array<FIntRect, MaxRegions> Rects{};
    int32 Count = 0;

    // False (and nothing added) once MaxRegions are held.
    bool Add(const FIntRect& Rect);
};

class FQuorvexPrivacyMasks
{
public:
    // Frames whose regions are kept for the render thread: more than the render thread
    // can lag behind the game thread, so a frame's slot is still there when it is drawn.
    static constexpr int32 FrameSlots = 8;
    // Pixels added around every region in the captured image, beyond the sampling
    // footprint of the downscale: a margin for filters that reach one texel further.
    static constexpr int32 GrowPixels = 2;

    // ---- Marking (game thread) ----
    void MarkWidget(const std::shared_ptr<SWidget>& Widget);
    void UnmarkWidget(const std::shared_ptr<SWidget>& Widget);
    bool IsWidgetMarked(const SWidget* Widget) const;
    // A rectangle in game-viewport pixels under Id; moved by setting it again. False
    // for an empty id or an empty rectangle (nothing is changed then).
    bool SetRect(const FString& Id, const FIntRect& ViewportPixels);
    // False when no rectangle has that id.
    bool RemoveRect(const FString& Id);
    int32 NumRects() const { return static_cast<int32>(Rects.size()); }
    // Editable text widgets are private unless the host switches this off.
    void SetMaskEditableText(bool bMask) { bMaskEditableText = bMask; }
    bool IsMaskingEditableText() const { return bMaskEditableText; }
    // True when anything on screen may be private: a capture then needs its frame's
    // regions, and drops the frame without them.
    bool IsArmed() const;

    // ---- Paint (game thread) ----
    // Files the private regions of Window for the frame Paint was made for, in window
    // pixels. ViewportSize is the game viewport's rendered size (rectangles are given
    // in its pixels); zero when unknown, which leaves rectangles unscaled.
    void OnWindowPainted(const SWindow& Window, const FSlateWindowPaint& Paint,
                         FIntPoint ViewportSize);
    // The host's rectangles in viewport pixels now: what a capture of the viewport's
    // own render target (which shows no Slate widget) must mask.
    void SnapshotViewportRects(FQuorvexPrivateRegions& Out) const;

    // ---- Input (game thread) ----
    // The private region, in window pixels, that contains a point in window pixels
    // as last painted (the whole window when that paint had more regions than it
    // carries); false when none does.
    bool FindRegionAt(const SWindow& Window, float X, float Y, FIntRect& OutRegion) const;
    // True when the widget holding keyboard focus is private (marked, inside a marked
    // widget, or editable text while those are masked).
    bool IsKeyboardFocusPrivate() const;
    // Moves Point (in Space) to the centre of the private region of the game window it
    // lies in, as last painted; false (Point unchanged) when it lies in none.
    bool SnapToPrivateRegion(FVector2D& Point, EQuorvexInputSpace Space) const;

    // ---- Render thread ----
    // The regions of Window for frame FrameNumber, in window pixels. False when they
    // were not filed (no paint pass for that frame, or too many regions): the frame
    // must not be captured.
    bool ResolveFrame(const SWindow* Window, uint64 FrameNumber, FQuorvexPrivateRegions& Out) const;
    // Whether anything could be private at the last paint: a frame presented without
    // its own paint pass is then withheld.
    bool WasArmedAtLastPaint() const;

    // Maps window-pixel regions inside Source (the part of the window captured) into an
    // OutW x OutH image scaled from it, each grown by the downscale's sampling footprint
    // and GrowPixels, clipped to the image.
    static void MapToCapture(const FQuorvexPrivateRegions& WindowRegions, const FIntRect& Source,
                             int32 OutW, int32 OutH, FQuorvexPrivateRegions& Out);

private:
    struct FFrameSlot
    {
        const SWindow* Window = nullptr;
        uint64 FrameNumber = 0;
        bool bComplete = false; // false: more regions than a frame carries
        FQuorvexPrivateRegions Regions;
    };

    // Resolves Paint into Out (window pixels); false when a region did not fit. The
    // game window's paint also says which widgets are private for input.
    bool CollectRegions(const FSlateWindowPaint& Paint, FIntPoint ViewportSize,
                        FQuorvexPrivateRegions& Out, bool bGameWindow);
    void PruneDeadWidgets();

    // Game thread: the marks.
    std::vector<std::weak_ptr<SWidget>> MarkedWidgets;
    std::vector<const SWidget*> MarkedIds; // parallel to MarkedWidgets
    std::map<FString, FIntRect> Rects;
    bool bMaskEditableText = true;

    // Game thread: the last paint of each window, for input, and scratch reused by
    // every paint (which widgets of a paint are private, by paint index).
    struct FLastPaint
    {
        const SWindow* Window = nullptr;
        FQuorvexPrivateRegions Regions;
        bool bComplete = false;
    };
    FLastPaint LastPaint;
    std::vector<const SWidget*> LastPrivateWidgets; // painted inside a marked widget
    FQuorvexPrivateRegions OtherWindowRegions;      // scratch for any other window
    std::vector<uint8> PrivateByIndex;

    // Game thread writes, render thread reads.
    mutable std::mutex SlotsMutex;
    std::array<FFrameSlot, FrameSlots> Slots; // guarded by SlotsMutex
    int32 NextSlot = 0;                       // guarded by SlotsMutex
    bool bArmedAtLastPaint = false;           // guarded by SlotsMutex
};
