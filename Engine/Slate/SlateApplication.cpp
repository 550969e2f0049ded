/*
 * Manages the single application instance, its window list, its renderer and the per-frame draw
 * step. The instance lives in a function-local static shared pointer. Create tears down any
 * previous instance, builds the renderer and the platform application, and registers the instance
 * as the message handler. Shutdown flushes render commands before releasing anything.
 */
#include "SlateApplication.h"

#include "Tasks.h"

#include <algorithm>

namespace
{
std::shared_ptr<FSlateApplication>& Instance()
{
    // Get dereferences this pointer unchecked, so callers must check IsInitialized after Shutdown
    // or before Create.
    static std::shared_ptr<FSlateApplication> Application;
    return Application;
}
} // namespace

void FSlateApplication::Create()
{
    Shutdown();
    Instance() = std::make_shared<FSlateApplication>();
    Instance()->Renderer = std::make_unique<FSlateRenderer>();
    Instance()->PlatformApplication = std::make_shared<GenericApplication>();
    // The platform application keeps a shared pointer to the instance; this cycle is what Shutdown
    // breaks.
    Instance()->PlatformApplication->SetMessageHandler(Instance());
}

void FSlateApplication::Shutdown()
{
    // Queued compositions refer to the renderer and the windows.
    FlushRenderingCommands();
    if (Instance())
    {
        // The platform application holds its handler, which may be this application
        // (directly or through a wrapper); letting go of it breaks the cycle.
        Instance()->PlatformApplication.reset();
        Instance()->PreProcessors.clear();
    }
    Instance().reset();
}

bool FSlateApplication::IsInitialized()
{
    return Instance() != nullptr;
}

FSlateApplication& FSlateApplication::Get()
{
    return *Instance();
}

void FSlateApplication::AddWindow(std::shared_ptr<SWindow> Window)
{
    if (Window && std::find(Windows.begin(), Windows.end(), Window) == Windows.end())
    {
        Windows.push_back(std::move(Window));
    }
}

void FSlateApplication::RemoveWindow(const std::shared_ptr<SWindow>& Window)
{
    std::erase(Windows, Window);
}

void FSlateApplication::SetRendererEnabled(bool bEnabled)
{
    // When the renderer is already in the requested state, this returns early and avoids a flush
    // and a rebuild.
    if (bEnabled == (Renderer != nullptr))
    {
        return;
    }
    // Queued render commands may still refer to the current renderer, so they finish before it is
    // replaced or destroyed.
    FlushRenderingCommands();
    Renderer = bEnabled ? std::make_unique<FSlateRenderer>() : nullptr;
}

std::shared_ptr<SWindow>
FSlateApplication::FindWidgetWindow(const std::shared_ptr<SWidget>& Widget) const
{
    if (!Widget)
    {
        return nullptr;
    }
    for (const std::shared_ptr<SWindow>& Window : Windows)
    {
        FGeometry Unused;
        // A window counts as containing itself, which FindWidgetGeometry alone would not report.
        if (Window.get() == Widget.get() || Window->FindWidgetGeometry(*Widget, Unused))
        {
            return Window;
        }
    }
    return nullptr;
}

void FSlateApplication::DrawWindows()
{
    // Example: after PresentWithoutPaintForFrames(2), the next calls see 2 and 1 (no paint), then
    // 0 (paint). The counter drops even when there is no renderer.
    const bool bPaint = FramesWithoutPaint <= 0;
    if (!bPaint)
    {
        --FramesWithoutPaint;
    }
    if (Renderer)
    {
        Renderer->DrawWindows(Windows, bPaint);
    }
}
