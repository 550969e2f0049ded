/*
 * Decides which window pixels of a captured frame must be masked, from three sources: widgets
 * marked by pointer, editable text when bMaskEditableText is set, and named rectangles given in
 * viewport pixels. On each window paint, OnWindowPainted gathers the private widgets' window
 * rectangles and the named rectangles scaled into the window. It stores them in a ring of frame
 * slots guarded by SlotsMutex. The capture side then looks up its frame with ResolveFrame and maps
 * the regions to output pixels with MapToCapture. The game window's last paint is also kept, to
 * tell whether an input point or the keyboard focus falls in a private region.
 */
#include "QuorvexPrivacyMasks.h"

#include "QuorvexEngineAbi.h"
#include "SWidget.h"
#include "SWindow.h"
#include "SlateApplication.h"

#include <algorithm>
#include <cmath>

namespace
{
FIntRect Intersect(const FIntRect& A, const FIntRect& B)
{
    // When the rectangles do not overlap, the result can have Min beyond Max on an axis.
    return {std::max(A.Min.X, B.Min.X), std::max(A.Min.Y, B.Min.Y), std::min(A.Max.X, B.Max.X),
            std::min(A.Max.Y, B.Max.Y)};
}

bool Contains(const FIntRect& Rect, float X, float Y)
{
    // The test is half-open: a point exactly on Max.X or Max.Y is outside, so two touching regions
    // never both contain it.
    return X >= static_cast<float>(Rect.Min.X) && X < static_cast<float>(Rect.Max.X) &&
           Y >= static_cast<float>(Rect.Min.Y) && Y < static_cast<float>(Rect.Max.Y);
}

// The destination pixels [OutMin, OutMax) whose samples may read a source texel in
// [Low, High) when Dest pixels cover the source at Scale source pixels each: a pixel
// d samples around (d + 0.5) * Scale - 0.5 and its neighbour texel, so one texel and
// one pixel on each side cover every filter that reads at most two texels per axis.
void MapSpan(int32 Low, int32 High, double Scale, int32 Grow, int32 Limit, int32& OutMin,
             int32& OutMax)
{
    // Example: Low 10, High 20, Scale 2, Grow 0 gives floor(9/2)-1 = 3 and ceil(21/2)+1 = 12, so
    // destination pixels [3, 12) are covered.
    OutMin = static_cast<int32>(std::floor((Low - 1) / Scale)) - 1 - Grow;
    OutMax = static_cast<int32>(std::ceil((High + 1) / Scale)) + 1 + Grow;
    // Clamping to [0, Limit] keeps the span inside the output. A span lying wholly past an edge
    // collapses to an empty span at that edge.
    OutMin = std::clamp(OutMin, 0, Limit);
    OutMax = std::clamp(OutMax, 0, Limit);
}
} // namespace

bool FQuorvexPrivateRegions::Add(const FIntRect& Rect)
{
    // At MaxRegions the rectangle is dropped and false is returned, so a caller can tell the set
    // is incomplete.
    if (Count >= MaxRegions)
    {
        return false;
    }
    Rects[static_cast<size_t>(Count++)] = Rect;
    return true;
}

void FQuorvexPrivacyMasks::MarkWidget(const std::shared_ptr<SWidget>& Widget)
{
    // Null widgets and widgets that are already marked are ignored, so a live widget is listed
    // only once.
    if (!Widget || IsWidgetMarked(Widget.get()))
    {
        return;
    }
    // Pruning before each push stops the lists from growing with destroyed widgets. It also
    // removes a dead entry that shares this address before the new widget is added.
    PruneDeadWidgets();
    // MarkedWidgets and MarkedIds are parallel: one index holds a widget's weak reference and its
    // address, and every erase removes from both lists.
    MarkedWidgets.push_back(Widget);
    MarkedIds.push_back(Widget.get());
}

void FQuorvexPrivacyMasks::UnmarkWidget(const std::shared_ptr<SWidget>& Widget)
{
    for (size_t Index = 0; Index < MarkedIds.size(); ++Index)
    {
        // The match is by address only; whether the weak reference has expired is not checked
        // here.
        if (MarkedIds[Index] == Widget.get())
        {
            MarkedIds.erase(MarkedIds.begin() + static_cast<std::ptrdiff_t>(Index));
            MarkedWidgets.erase(MarkedWidgets.begin() + static_cast<std::ptrdiff_t>(Index));
            return;
        }
    }
}

bool FQuorvexPrivacyMasks::IsWidgetMarked(const SWidget* Widget) const
{
    for (size_t Index = 0; Index < MarkedIds.size(); ++Index)
    {
        // A dead widget's address may be reused by a new one, which is not marked.
        if (MarkedIds[Index] == Widget && !MarkedWidgets[Index].expired())
        {
            return true;
        }
    }
    return false;
}

void FQuorvexPrivacyMasks::PruneDeadWidgets()
{
    // Counting down means erasing at Index leaves the positions still to be visited unchanged.
    for (size_t Index = MarkedWidgets.size(); Index-- > 0;)
    {
        if (MarkedWidgets[Index].expired())
        {
            MarkedWidgets.erase(MarkedWidgets.begin() + static_cast<std::ptrdiff_t>(Index));
            MarkedIds.erase(MarkedIds.begin() + static_cast<std::ptrdiff_t>(Index));
        }
    }
}

bool FQuorvexPrivacyMasks::SetRect(const FString& Id, const FIntRect& ViewportPixels)
{
    // An empty id or an empty rectangle is refused with false and changes nothing.
    if (Id.empty() || ViewportPixels.IsEmpty())
    {
        return false;
    }
    const auto Found = Rects.find(Id);
    if (Found != Rects.end())
    {
        Found->second = ViewportPixels; // moving a rectangle allocates nothing
        return true;
    }
    // A new id adds an entry. An existing id was moved above instead of being added a second time.
    Rects.emplace(Id, ViewportPixels);
    return true;
}

bool FQuorvexPrivacyMasks::RemoveRect(const FString& Id)
{
    return Rects.erase(Id) > 0;
}

bool FQuorvexPrivacyMasks::IsArmed() const
{
    // The masks are armed when any masking could apply: editable-text masking, any named
    // rectangle, or at least one marked widget still alive.
    if (bMaskEditableText || !Rects.empty())
    {
        return true;
    }
    return std::any_of(MarkedWidgets.begin(), MarkedWidgets.end(),
                       [](const std::weak_ptr<SWidget>& Widget) { return !Widget.expired(); });
}

bool FQuorvexPrivacyMasks::CollectRegions(const FSlateWindowPaint& Paint, FIntPoint ViewportSize,
                                          FQuorvexPrivateRegions& Out, bool bGameWindow)
{
    Out.Count = 0;
    if (bGameWindow)
    {
        LastPrivateWidgets.clear();
    }
    // PrivateByIndex is reused scratch holding one flag per painted widget, reset on every paint.
    PrivateByIndex.assign(Paint.Widgets.size(), 0);
    bool bFits = true;
    for (size_t Index = 0; Index < Paint.Widgets.size(); ++Index)
    {
        const FSlatePaintedWidget& Painted = Paint.Widgets[Index];
        const int32 Parent = Painted.ParentIndex;
        // Only a parent listed earlier counts, because its flag is already set by then. Privacy
        // thus passes down the whole subtree of a marked widget.
        const bool bInsideMarked = Parent >= 0 && static_cast<size_t>(Parent) < Index &&
                                   PrivateByIndex[static_cast<size_t>(Parent)] != 0;
        const bool bPrivate = bInsideMarked || IsWidgetMarked(Painted.Id) ||
                              (bMaskEditableText && Painted.bEditableText);
        if (!bPrivate)
        {
            continue;
        }
        PrivateByIndex[Index] = 1;
        if (bGameWindow)
        {
            // LastPrivateWidgets keeps the game window's private widgets by address, for
            // IsKeyboardFocusPrivate.
            LastPrivateWidgets.push_back(Painted.Id);
        }
        // A widget inside a private one draws within it unless it overflows: only then
        // does it need a region of its own.
        if (!Painted.Rect.IsEmpty() &&
            !(bInsideMarked &&
              Intersect(Painted.Rect, Paint.Widgets[static_cast<size_t>(Parent)].Rect) ==
                  Painted.Rect))
        {
            // Add comes before the && so every rectangle is still attempted; bFits stays false
            // once any rectangle has been dropped.
            bFits = Out.Add(Painted.Rect) && bFits;
        }
    }
    const FIntRect& Viewport = Paint.ViewportRect;
    // The scale is window pixels per viewport pixel, falling back to 1 when the size is zero.
    const double ScaleX =
        ViewportSize.X > 0 ? static_cast<double>(Viewport.Width()) / ViewportSize.X : 1.0;
    const double ScaleY =
        ViewportSize.Y > 0 ? static_cast<double>(Viewport.Height()) / ViewportSize.Y : 1.0;
    // Example: viewport (100,50)-(1060,590) with ViewportSize 1920x1080 gives ScaleX 0.5, so a
    // rectangle spanning X 101 to 203 maps to 100+floor(50.5) = 150 through 100+ceil(101.5) = 202.
    for (const auto& [Id, Rect] : Rects)
    {
        // Viewport pixels to window pixels, rounded outward, kept inside the viewport.
        const FIntRect InWindow(
            Viewport.Min.X + static_cast<int32>(std::floor(Rect.Min.X * ScaleX)),
            Viewport.Min.Y + static_cast<int32>(std::floor(Rect.Min.Y * ScaleY)),
            Viewport.Min.X + static_cast<int32>(std::ceil(Rect.Max.X * ScaleX)),
            Viewport.Min.Y + static_cast<int32>(std::ceil(Rect.Max.Y * ScaleY)));
        // Clipping keeps a named rectangle from masking anything outside the game view; a
        // rectangle lying wholly outside adds no region.
        const FIntRect Clipped = Intersect(InWindow, Viewport);
        if (!Clipped.IsEmpty())
        {
            bFits = Out.Add(Clipped) && bFits;
        }
    }
    return bFits;
}

void FQuorvexPrivacyMasks::OnWindowPainted(const SWindow& Window, const FSlateWindowPaint& Paint,
                                           FIntPoint ViewportSize)
{
    // Input is read against the game window's paint: another window painted later in
    // the frame must not replace it.
    const SWindow* GameWindow = FQuorvexEngineAbi::GetGameWindow();
    // While the game window is unknown, every paint is treated as the game window's.
    const bool bGameWindow = !GameWindow || GameWindow == &Window;
    // Other windows' regions go to a separate buffer, so they still reach a slot without
    // overwriting LastPaint.
    FQuorvexPrivateRegions& Regions = bGameWindow ? LastPaint.Regions : OtherWindowRegions;
    const bool bComplete = CollectRegions(Paint, ViewportSize, Regions, bGameWindow);
    if (bGameWindow)
    {
        LastPaint.Window = &Window;
        LastPaint.bComplete = bComplete;
    }
    // IsArmed is evaluated before SlotsMutex is taken, so the lock guards only the slot write.
    const bool bArmed = IsArmed();
    std::lock_guard Lock(SlotsMutex);
    // The slots form a ring of FrameSlots entries in which each paint overwrites the oldest. A
    // frame can be resolved only while its paint is among the last FrameSlots paints.
    FFrameSlot& Slot = Slots[static_cast<size_t>(NextSlot)];
    NextSlot = (NextSlot + 1) % FrameSlots;
    Slot.Window = &Window;
    Slot.FrameNumber = Paint.FrameNumber;
    Slot.bComplete = bComplete;
    // Regions is copied into the slot, so the slot keeps its contents when the next paint reuses
    // the same buffer.
    Slot.Regions = Regions;
    bArmedAtLastPaint = bArmed;
}

bool FQuorvexPrivacyMasks::WasArmedAtLastPaint() const
{
    std::lock_guard Lock(SlotsMutex);
    return bArmedAtLastPaint;
}

void FQuorvexPrivacyMasks::SnapshotViewportRects(FQuorvexPrivateRegions& Out) const
{
    Out.Count = 0;
    for (const auto& [Id, Rect] : Rects)
    {
        // Stops at the first rectangle that does not fit, leaving Out with the first MaxRegions
        // rectangles in map order.
        if (!Out.Add(Rect))
        {
            return;
        }
    }
}

bool FQuorvexPrivacyMasks::FindRegionAt(const SWindow& Window, float X, float Y,
                                        FIntRect& OutRegion) const
{
    // Only the game window's last paint is consulted; a point in any other window finds no region.
    if (LastPaint.Window != &Window)
    {
        return false;
    }
    for (int32 Index = 0; Index < LastPaint.Regions.Count; ++Index)
    {
        const FIntRect& Region = LastPaint.Regions.Rects[static_cast<size_t>(Index)];
        if (Contains(Region, X, Y))
        {
            OutRegion = Region;
            return true;
        }
    }
    if (!LastPaint.bComplete)
    {
        // More private regions than a paint carries: any point may be in one left out,
        // so the whole window counts as one (as a frame of that paint is withheld).
        const FIntPoint Size = Window.GetClientSize();
        // The region covers the whole client area in window pixels, starting at 0,0.
        OutRegion = FIntRect(0, 0, Size.X, Size.Y);
        return true;
    }
    return false;
}

bool FQuorvexPrivacyMasks::IsKeyboardFocusPrivate() const
{
    if (!FSlateApplication::IsInitialized())
    {
        return false;
    }
    const std::shared_ptr<SWidget> Focused = FSlateApplication::Get().GetKeyboardFocusedWidget();
    if (!Focused)
    {
        return false;
    }
    return (bMaskEditableText && Focused->IsEditableText()) || IsWidgetMarked(Focused.get()) ||
           std::find(LastPrivateWidgets.begin(), LastPrivateWidgets.end(), Focused.get()) !=
               LastPrivateWidgets.end();
}

bool FQuorvexPrivacyMasks::SnapToPrivateRegion(FVector2D& Point, EQuorvexInputSpace Space) const
{
    const SWindow* Window = FQuorvexEngineAbi::GetGameWindow();
    if (!Window || LastPaint.Window != Window ||
        (LastPaint.Regions.Count == 0 && LastPaint.bComplete))
    {
        return false;
    }
    // Both spaces map to window pixels by an offset and a scale.
    FVector2D Origin = Window->GetPositionInScreen();
    FVector2D Scale{1.0, 1.0};
    if (Space == EQuorvexInputSpace::Viewport)
    {
        const FIntRect Viewport = FQuorvexEngineAbi::GetGameViewportRect();
        const FIntPoint Size = FQuorvexEngineAbi::GetGameViewportSize();
        // Viewport space: the negated Min makes the subtraction below add the viewport's offset
        // after scaling. Example: Min.X 100 with Scale 0.5 maps X 400 to 300 window pixels.
        Origin = {-static_cast<double>(Viewport.Min.X), -static_cast<double>(Viewport.Min.Y)};
        Scale = {Size.X > 0 ? static_cast<double>(Viewport.Width()) / Size.X : 1.0,
                 Size.Y > 0 ? static_cast<double>(Viewport.Height()) / Size.Y : 1.0};
    }
    // Screen space uses no scaling; only the window's screen position is subtracted.
    const double X =
        Space == EQuorvexInputSpace::Viewport ? Point.X * Scale.X - Origin.X : Point.X - Origin.X;
    const double Y =
        Space == EQuorvexInputSpace::Viewport ? Point.Y * Scale.Y - Origin.Y : Point.Y - Origin.Y;
    FIntRect Region;
    if (!FindRegionAt(*Window, static_cast<float>(X), static_cast<float>(Y), Region))
    {
        return false;
    }
    // The point moves to the region's centre, then goes back into the caller's space by the
    // inverse transform. In the example above, a centre of 300 returns to (300-100)/0.5 = 400.
    const double CentreX = (Region.Min.X + Region.Max.X) / 2.0;
    const double CentreY = (Region.Min.Y + Region.Max.Y) / 2.0;
    Point = Space == EQuorvexInputSpace::Viewport
                ? FVector2D{(CentreX + Origin.X) / Scale.X, (CentreY + Origin.Y) / Scale.Y}
                : FVector2D{CentreX + Origin.X, CentreY + Origin.Y};
    return true;
}

bool FQuorvexPrivacyMasks::ResolveFrame(const SWindow* Window, uint64 FrameNumber,
                                        FQuorvexPrivateRegions& Out) const
{
    std::lock_guard Lock(SlotsMutex);
    for (const FFrameSlot& Slot : Slots)
    {
        // A slot matches only on both window and frame number, and only if its paint held every
        // region. Otherwise the result is false and Out is left unchanged.
        if (Slot.Window == Window && Slot.FrameNumber == FrameNumber && Slot.bComplete)
        {
            Out = Slot.Regions;
            return true;
        }
    }
    return false;
}

void FQuorvexPrivacyMasks::MapToCapture(const FQuorvexPrivateRegions& WindowRegions,
                                        const FIntRect& Source, int32 OutW, int32 OutH,
                                        FQuorvexPrivateRegions& Out)
{
    Out.Count = 0;
    // Nothing maps from an empty source or onto an empty output, so Out keeps zero regions.
    if (Source.IsEmpty() || OutW < 1 || OutH < 1)
    {
        return;
    }
    // The scale is source pixels per output pixel; for example, source width 1920 to OutW 960
    // gives 2.
    const double ScaleX = static_cast<double>(Source.Width()) / OutW;
    const double ScaleY = static_cast<double>(Source.Height()) / OutH;
    for (int32 Index = 0; Index < WindowRegions.Count; ++Index)
    {
        // Only the part of each region inside the captured source is mapped, and its coordinates
        // are made relative to the source before MapSpan.
        const FIntRect Region = Intersect(WindowRegions.Rects[static_cast<size_t>(Index)], Source);
        if (Region.IsEmpty())
        {
            continue;
        }
        FIntRect Mapped;
        MapSpan(Region.Min.X - Source.Min.X, Region.Max.X - Source.Min.X, ScaleX, GrowPixels, OutW,
                Mapped.Min.X, Mapped.Max.X);
        MapSpan(Region.Min.Y - Source.Min.Y, Region.Max.Y - Source.Min.Y, ScaleY, GrowPixels, OutH,
                Mapped.Min.Y, Mapped.Max.Y);
        if (!Mapped.IsEmpty())
        {
            Out.Add(Mapped); // never more than the window's own regions
        }
    }
}
