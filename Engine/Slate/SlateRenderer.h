// The Slate renderer. Each frame, on the game thread, it runs the paint pass of every
// shown window: the window's overlay widgets paint into a draw list, and the paint
// record (which widget covers which pixels) is kept on the window and announced by
// OnWindowPainted. It then queues the window's composition on the render thread:
// background, game viewport, user-interface boxes, then the draw list, into the back
// buffer; then OnBackBufferReadyToPresent, then the present.
#pragma once

#include "Delegates.h"
#include "RhiTexture.h"
#include "SlateDrawElements.h"
#include "SlatePaintRecord.h"

#include <map>
#include <memory>
#include <vector>

class SWindow;

class FSlateRenderer
{
public:
    // Raised on the render thread for every window about to be presented, with its
    // back buffer (null when the device handed out none).
    using FOnBackBufferReadyToPresent = TMulticastDelegate<SWindow&, FRHITexture*>;
    FOnBackBufferReadyToPresent& OnBackBufferReadyToPresent() { return BackBufferReady; }

    // Raised on the game thread after a window's paint pass, with the window and its
    // paint record, before the window's composition is queued: a render command a
    // listener queues runs before this frame's composition and back-buffer-ready
    // event of the window. Not raised for a frame presented without a paint pass.
    using FOnWindowPainted = TMulticastDelegate<SWindow&, const FSlateWindowPaint&>;
    FOnWindowPainted& OnWindowPainted() { return WindowPainted; }

    // Game thread: for every window that is not minimised, runs its paint pass (or,
    // when bPaint is false, reuses its last draw list without painting), then queues
    // its composition and presentation on the render thread.
    void DrawWindows(const std::vector<std::shared_ptr<SWindow>>& Windows, bool bPaint = true);

private:
    using FElements = std::vector<FSlateDrawElement>;

    struct FCachedElements
    {
        std::weak_ptr<SWindow> Window;
        std::shared_ptr<const FElements> Elements;
    };

    // Paints Window into a new draw list, keeps its record (with ViewportRect) on the
    // window, raises OnWindowPainted and returns the list's elements.
    std::shared_ptr<const FElements> PaintWindow(const std::shared_ptr<SWindow>& Window,
                                                 const FIntRect& ViewportRect);

    FOnBackBufferReadyToPresent BackBufferReady; // any thread (it locks)
    FOnWindowPainted WindowPainted;              // any thread (it locks)
    // Game thread: each window's last draw list, for frames presented without a paint
    // pass. Keyed by address; an entry is dropped once its window is no longer drawn.
    std::map<const SWindow*, FCachedElements> LastElements;
};
