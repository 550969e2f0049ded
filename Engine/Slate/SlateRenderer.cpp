/*
 * Draws Slate windows each frame. On the game thread, each window is captured into a snapshot.
 * When painting, its overlay widgets fill a draw list whose elements are cached per window, so
 * frames without a paint pass can reuse them. A queued render command then composes into the back
 * buffer, in order: the background clear, the scaled game viewport, the overlay boxes and the draw
 * elements. After that it raises the back-buffer event and presents.
 */
#include "SlateRenderer.h"

#include "EngineTimings.h"
#include "RhiCommandList.h"
#include "SWindow.h"
#include "Tasks.h"

#include <algorithm>

namespace
{
// What the render thread needs of one window, captured on the game thread.
struct FWindowDrawData
{
    std::shared_ptr<SWindow> Window;
    std::shared_ptr<FRHIViewport> ViewportRHI;
    FLinearColor Background;
    ISlateViewport* GameViewport = nullptr;
    FIntRect ViewportRect;
    std::vector<FIntRect> BoxRects;
    std::vector<FLinearColor> BoxColors;
    // The paint pass's elements (shared with the renderer's cache); may be null.
    std::shared_ptr<const std::vector<FSlateDrawElement>> Elements;
};

FWindowDrawData Snapshot(const std::shared_ptr<SWindow>& Window)
{
    FWindowDrawData Data;
    Data.Window = Window;
    Data.ViewportRHI = Window->GetViewportRHI();
    Data.Background = Window->GetBackgroundColor();
    const FGeometry WindowGeometry = Window->GetWindowGeometryInWindow();
    // The scene is drawn only if the viewport widget is found among the window's children.
    // Otherwise GameViewport stays null and ViewportRect stays empty, and Compose skips the scene.
    if (const std::shared_ptr<SViewport>& Widget = Window->GetViewportWidget())
    {
        FGeometry Child;
        if (Window->FindChildGeometry(WindowGeometry, *Widget, Child))
        {
            Data.GameViewport = Widget->GetViewportInterface();
            Data.ViewportRect = RoundGeometryToPixels(Child);
        }
    }
    for (const FSlateOverlayBox& Box : Window->GetOverlayBoxes())
    {
        // Box position and size are Slate units, scaled by the window geometry's Scale. At scale
        // 2, a box of 20 x 5 units covers 40 x 10 pixels.
        Data.BoxRects.push_back(
            RoundGeometryToPixels(WindowGeometry.MakeChild(Box.Position, Box.Size)));
        Data.BoxColors.push_back(Box.Color);
    }
    return Data;
}

void Compose(FRHICommandListImmediate& CmdList, FRHITexture& BackBuffer,
             const FWindowDrawData& Data)
{
    CmdList.Transition({&BackBuffer, ERHIAccess::Unknown, ERHIAccess::RTV});
    // The empty rectangle clears the whole back buffer to the background colour.
    CmdList.ClearRect(&BackBuffer, {}, Data.Background);
    const FTextureRHIRef Scene =
        Data.GameViewport ? Data.GameViewport->GetViewportRenderTargetTexture() : nullptr;
    if (Scene && !Data.ViewportRect.IsEmpty())
    {
        CmdList.Transition({Scene.get(), ERHIAccess::Unknown, ERHIAccess::SRVGraphics});
        FScreenPassDesc Pass;
        Pass.PassName = "SlateViewport";
        Pass.Source = Scene.get();
        Pass.Dest = &BackBuffer;
        Pass.DestRect = Data.ViewportRect;
        // Point sampling is used when the scene texture matches the viewport rectangle pixel for
        // pixel. Otherwise the scene is stretched with bilinear filtering, as when 1280 x 720
        // fills a 1920 x 1080 rectangle.
        const bool bOneToOne = Scene->GetSizeX() == Data.ViewportRect.Width() &&
                               Scene->GetSizeY() == Data.ViewportRect.Height();
        Pass.Filter = bOneToOne ? ESamplerFilter::Point : ESamplerFilter::Bilinear;
        CmdList.DrawScreenPass(Pass);
    }
    // Boxes are cleared after the scene, and elements after the boxes, so each later fill covers
    // whatever came before it.
    for (size_t I = 0; I < Data.BoxRects.size(); ++I)
    {
        // An empty rectangle would clear the whole target.
        if (!Data.BoxRects[I].IsEmpty())
        {
            CmdList.ClearRect(&BackBuffer, Data.BoxRects[I], Data.BoxColors[I]);
        }
    }
    if (Data.Elements)
    {
        // Elements are never empty: the draw list drops what its clip removes.
        for (const FSlateDrawElement& Element : *Data.Elements)
        {
            CmdList.ClearRect(&BackBuffer, Element.Rect, Element.Color);
        }
    }
}
} // namespace

void FSlateRenderer::DrawWindows(const std::vector<std::shared_ptr<SWindow>>& Windows, bool bPaint)
{
    // Forget the windows no longer drawn, so that no other window that comes to live
    // at a forgotten address inherits their draw list.
    std::erase_if(LastElements,
                  [&](const auto& Entry)
                  {
                      // An entry is dropped when its window has died or is absent from this
                      // frame's list.
                      const std::shared_ptr<SWindow> Window = Entry.second.Window.lock();
                      return !Window ||
                             std::find(Windows.begin(), Windows.end(), Window) == Windows.end();
                  });
    for (const std::shared_ptr<SWindow>& Window : Windows)
    {
        // A minimised window is neither painted nor presented, and its cache entry is kept.
        if (Window->IsWindowMinimized())
        {
            continue;
        }
        FWindowDrawData Data = Snapshot(Window);
        if (bPaint)
        {
            Data.Elements = PaintWindow(Window, Data.ViewportRect);
        }
        else if (const auto Cached = LastElements.find(Window.get()); Cached != LastElements.end())
        {
            // Without painting, a window with no cached list gets null Elements and shows only its
            // background, viewport and boxes.
            Data.Elements = Cached->second.Elements;
        }
        // One command per window, queued after its paint event: what a listener queued
        // there runs first.
        EnqueueRenderCommand(
            "SlateDrawWindow",
            [this, Data = std::move(Data)]
            {
                FRHICommandListImmediate& CmdList =
                    FRHICommandListExecutor::GetImmediateCommandList();
                FRHITexture* BackBuffer = RHIGetViewportBackBuffer(*Data.ViewportRHI);
                // With no back buffer, nothing is composed or presented, but listeners still
                // receive the event with null.
                if (BackBuffer)
                {
                    Compose(CmdList, *BackBuffer, Data);
                }
                {
                    FScopedEngineTiming Timing(EEngineTiming::BackBufferReady);
                    BackBufferReady.Broadcast(*Data.Window, BackBuffer);
                }
                if (BackBuffer)
                {
                    CmdList.Transition({BackBuffer, ERHIAccess::Unknown, ERHIAccess::Present});
                    Data.ViewportRHI->Present();
                }
            });
    }
}

std::shared_ptr<const FSlateRenderer::FElements>
FSlateRenderer::PaintWindow(const std::shared_ptr<SWindow>& Window, const FIntRect& ViewportRect)
{
    // The window's client size is the outermost clip, so nothing a widget paints can fall outside
    // the window.
    FSlateDrawElementList List(Window->GetClientSize());
    const FGeometry WindowGeometry = Window->GetWindowGeometryInWindow();
    // A widget's paint may change the window's overlay list; paint the list as it was.
    const std::vector<FSlateOverlayWidgetSlot> Overlays = Window->GetOverlayWidgets();
    for (const FSlateOverlayWidgetSlot& Slot : Overlays)
    {
        Slot.Widget->Paint(WindowGeometry.MakeChild(Slot.Position, Slot.Size), List);
    }
    auto Record = std::make_shared<FSlateWindowPaint>();
    Record->FrameNumber = GFrameNumber;
    Record->ViewportRect = ViewportRect;
    Record->Widgets = List.TakePaintedWidgets();
    auto Elements = std::make_shared<const FElements>(List.TakeElements());
    // The cache is keyed by address, with a weak reference that DrawWindows uses to drop entries
    // whose window has died.
    LastElements[Window.get()] = {Window, Elements};
    // The record is stored on the window before the broadcast, so listeners that read the window
    // see this frame's record.
    Window->SetLastPaint(Record);
    WindowPainted.Broadcast(*Window, *Record);
    return Elements;
}
