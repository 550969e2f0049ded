// The Slate application: the windows, the renderer, the game viewport widget, and
// the routing of input.
//
// The host creates it once with Create and destroys it with Shutdown; everything
// here is game-thread only except the renderer's present event.
//
// Input: the application owns the platform application and is its message handler.
// Each message becomes a Slate event that goes to the input preprocessors first, in
// their order, and then, unless one of them consumed it, onwards:
// - a key goes to the widget with keyboard focus when there is one, else to the game
//   viewport;
// - a pointer press is hit-tested against the overlay widgets as the windows' last
//   paint passes left them, topmost first. The hit widget, then its ancestors, are
//   offered the event; the first that takes focus gets it. A press no widget keeps
//   clears the focus and goes to the game viewport. Whoever kept the press gets its
//   release, wherever the pointer is by then;
// - anything else goes to the game viewport.
#pragma once

#include "GenericApplication.h"
#include "InputEvents.h"
#include "SWindow.h"
#include "SlateRenderer.h"

#include <map>
#include <memory>
#include <vector>

class FSlateApplication : public FGenericApplicationMessageHandler,
                          public std::enable_shared_from_this<FSlateApplication>
{
public:
    static void Create();
    // Waits for queued render commands, then destroys the application.
    static void Shutdown();
    static bool IsInitialized();
    static FSlateApplication& Get();

    void AddWindow(std::shared_ptr<SWindow> Window);
    void RemoveWindow(const std::shared_ptr<SWindow>& Window);
    const std::vector<std::shared_ptr<SWindow>>& GetWindows() const { return Windows; }

    // The renderer; null when the application runs without one (a test can remove it).
    FSlateRenderer* GetRenderer() const { return Renderer.get(); }
    void SetRendererEnabled(bool bEnabled);

    void SetGameViewport(std::shared_ptr<SViewport> Widget) { GameViewport = std::move(Widget); }
    const std::shared_ptr<SViewport>& GetGameViewport() const { return GameViewport; }
    // The window whose content contains Widget (its viewport widget, an overlay
    // widget or anything inside one), or null.
    std::shared_ptr<SWindow> FindWidgetWindow(const std::shared_ptr<SWidget>& Widget) const;

    // Paints, composes and presents every window (one engine-loop step).
    void DrawWindows();
    // Test hook: the next NumFrames calls of DrawWindows present every window composed
    // from its last draw list, with no paint pass and no OnWindowPainted, as an engine
    // presenting a cached element list does.
    void PresentWithoutPaintForFrames(int32 NumFrames) { FramesWithoutPaint = NumFrames; }

    // ---- Keyboard focus ----
    // Gives Widget keyboard focus; false, with focus unchanged, when it is null or
    // does not take focus.
    bool SetKeyboardFocus(const std::shared_ptr<SWidget>& Widget);
    // The focused widget; null when there is none or it has been destroyed.
    std::shared_ptr<SWidget> GetKeyboardFocusedWidget() const { return FocusedWidget.lock(); }
    void ClearKeyboardFocus() { FocusedWidget.reset(); }
    // The overlay widgets under a desktop position as the last paint passes left them:
    // the topmost hit widget, then its ancestors, with their geometries in desktop
    // pixels. Widgets since destroyed or hidden are left out.
    std::vector<FArrangedWidget> LocateWidgetsUnderPoint(FVector2D ScreenPosition) const;

    // ---- Input ----
    const std::shared_ptr<GenericApplication>& GetPlatformApplication() const
    {
        return PlatformApplication;
    }
    // Delivers the platform's queued input (the engine loop's input step).
    void PumpMessages();
    // Adds Processor at Index of the preprocessor list (-1 or past the end: last).
    // False when it is null or already registered.
    bool RegisterInputPreProcessor(std::shared_ptr<IInputProcessor> Processor, int32 Index = -1);
    void UnregisterInputPreProcessor(const std::shared_ptr<IInputProcessor>& Processor);
    int32 NumInputPreProcessors() const { return static_cast<int32>(PreProcessors.size()); }
    // The cursor in desktop pixels.
    FVector2D GetCursorPos() const;
    // The game viewport widget's geometry in desktop pixels (its window's position on
    // the desktop plus its place in the window); false without a viewport in a window.
    bool GetGameViewportScreenGeometry(FGeometry& OutGeometry) const;

    // The platform's messages, as Slate handles them.
    bool OnKeyDown(int32 KeyCode, uint32 CharacterCode, bool bIsRepeat) override;
    bool OnKeyUp(int32 KeyCode, uint32 CharacterCode, bool bIsRepeat) override;
    bool OnMouseDown(EMouseButtons::Type Button, FVector2D CursorPosition) override;
    bool OnMouseUp(EMouseButtons::Type Button, FVector2D CursorPosition) override;
    bool OnMouseDoubleClick(EMouseButtons::Type Button, FVector2D CursorPosition) override;
    bool OnMouseWheel(float Delta, FVector2D CursorPosition) override;
    bool OnMouseMove() override;
    bool OnRawMouseMove(int32 X, int32 Y) override;
    bool OnTouchStarted(FVector2D Location, float Force, int32 TouchIndex,
                        int32 ControllerId) override;
    bool OnTouchMoved(FVector2D Location, float Force, int32 TouchIndex,
                      int32 ControllerId) override;
    bool OnTouchEnded(FVector2D Location, int32 TouchIndex, int32 ControllerId) override;

private:
    // Offers an event to each preprocessor in turn; true when one consumed it.
    template <typename FPreHandler> bool PreProcess(FPreHandler&& PreHandler);
    // Offers an event to the game viewport; false without one in a window.
    template <typename FGameHandler> bool RouteToGameViewport(FGameHandler&& GameHandler);
    // PreProcess, then, unless consumed, RouteToGameViewport.
    template <typename FPreHandler, typename FGameHandler>
    bool Route(FPreHandler&& PreHandler, FGameHandler&& GameHandler);
    // A key event after the preprocessors: to the focused widget, else the game.
    template <typename FWidgetHandler, typename FGameHandler>
    bool RouteKey(FWidgetHandler&& WidgetHandler, FGameHandler&& GameHandler);
    // A pointer press or release after the preprocessors (see the top of this file).
    bool RoutePointerDown(const FPointerEvent& Event);
    bool RoutePointerUp(const FPointerEvent& Event);
    // Where Widget was last painted, in desktop pixels; false when it was not.
    bool FindPaintedGeometry(const SWidget& Widget, FGeometry& OutGeometry) const;

    // Windows and drawing (game thread)
    std::vector<std::shared_ptr<SWindow>> Windows;
    std::unique_ptr<FSlateRenderer> Renderer;
    std::shared_ptr<SViewport> GameViewport;
    int32 FramesWithoutPaint = 0;
    // Input (game thread)
    std::shared_ptr<GenericApplication> PlatformApplication;
    std::vector<std::shared_ptr<IInputProcessor>> PreProcessors;
    FVector2D LastCursorPosition;
    std::weak_ptr<SWidget> FocusedWidget;
    // Each finger on the screen as last reported, by touch index: a touch's end
    // carries the pressure it was lifted with.
    struct FTouchPoint
    {
        FVector2D Position;
        float Force = 0.f;
    };
    std::map<int32, FTouchPoint> Touches;
    // Who kept each pointer's press, by pointer index: a widget, or the game viewport
    // when Widget is empty and bGameViewport is set.
    struct FPointerCaptor
    {
        std::weak_ptr<SWidget> Widget;
        bool bGameViewport = false;
    };
    std::map<uint32, FPointerCaptor> PointerCaptors;
};
