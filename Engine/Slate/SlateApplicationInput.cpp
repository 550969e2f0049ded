// Slate's side of input: platform messages become Slate events, offered to the
// input preprocessors in order and then to the focused or hit widget or the game
// viewport (see SlateApplication.h).
#include "SlateApplication.h"

#include <algorithm>
#include <cmath>

void FSlateApplication::PumpMessages()
{
    // The pump may run handlers that unregister things; keep the platform alive.
    if (const std::shared_ptr<GenericApplication> Platform = PlatformApplication)
    {
        Platform->PumpMessages();
    }
}

// Returns false and changes nothing when Processor is null or already registered, so each
// processor appears at most once. An Index outside 0..size-1 appends. Otherwise the processor is
// inserted before the entry at Index and sees events ahead of it. With three registered, Index 1
// makes it second, and Index 3 or -1 makes it last.
bool FSlateApplication::RegisterInputPreProcessor(std::shared_ptr<IInputProcessor> Processor,
                                                  int32 Index)
{
    if (!Processor ||
        std::find(PreProcessors.begin(), PreProcessors.end(), Processor) != PreProcessors.end())
    {
        return false;
    }
    if (Index < 0 || Index >= static_cast<int32>(PreProcessors.size()))
    {
        PreProcessors.push_back(std::move(Processor));
    }
    else
    {
        PreProcessors.insert(PreProcessors.begin() + Index, std::move(Processor));
    }
    return true;
}

void FSlateApplication::UnregisterInputPreProcessor(
    const std::shared_ptr<IInputProcessor>& Processor)
{
    // Removes every entry equal to Processor; one that is not registered leaves the list
    // unchanged. A PreProcess pass already running works on its own copy, so the removed processor
    // may still see the current event.
    std::erase(PreProcessors, Processor);
}

FVector2D FSlateApplication::GetCursorPos() const
{
    return PlatformApplication ? PlatformApplication->GetCursorPosition() : FVector2D{};
}

bool FSlateApplication::GetGameViewportScreenGeometry(FGeometry& OutGeometry) const
{
    const std::shared_ptr<SWindow> Window = FindWidgetWindow(GameViewport);
    if (!Window ||
        !Window->FindChildGeometry(Window->GetWindowGeometryInWindow(), *GameViewport, OutGeometry))
    {
        return false;
    }
    // FindChildGeometry gives window pixels; adding the window's screen origin turns them into
    // screen pixels. A viewport at (20, 30) in a window at (100, 200) ends at (120, 230). Size and
    // scale stay the same.
    const FVector2D Origin = Window->GetPositionInScreen();
    OutGeometry.AbsolutePosition.X += static_cast<float>(Origin.X);
    OutGeometry.AbsolutePosition.Y += static_cast<float>(Origin.Y);
    return true;
}

template <typename FPreHandler> bool FSlateApplication::PreProcess(FPreHandler&& PreHandler)
{
    // A preprocessor may unregister itself or others while it runs.
    const std::vector<std::shared_ptr<IInputProcessor>> Snapshot = PreProcessors;
    // Processors are tried in registration order, and the first one that returns true consumes the
    // event, so the rest never see it. The result is false only when none handled it.
    for (const std::shared_ptr<IInputProcessor>& Processor : Snapshot)
    {
        if (PreHandler(*Processor))
        {
            return true;
        }
    }
    return false;
}

template <typename FGameHandler>
bool FSlateApplication::RouteToGameViewport(FGameHandler&& GameHandler)
{
    FGeometry Geometry;
    // Nothing reaches the game when there is no viewport widget, when it has no viewport
    // interface, or when its geometry cannot be found. The event then counts as unhandled.
    if (!GameViewport || !GameViewport->GetViewportInterface() ||
        !GetGameViewportScreenGeometry(Geometry))
    {
        return false;
    }
    return GameHandler(*GameViewport->GetViewportInterface(), Geometry);
}

template <typename FPreHandler, typename FGameHandler>
bool FSlateApplication::Route(FPreHandler&& PreHandler, FGameHandler&& GameHandler)
{
    // Short-circuits, so the game viewport sees the event only if no preprocessor consumed it.
    // Widgets are never consulted on this path.
    return PreProcess(PreHandler) || RouteToGameViewport(GameHandler);
}

template <typename FWidgetHandler, typename FGameHandler>
bool FSlateApplication::RouteKey(FWidgetHandler&& WidgetHandler, FGameHandler&& GameHandler)
{
    // When a widget has keyboard focus, its answer is final: a key it leaves unhandled is not
    // passed on to the game viewport. Only without keyboard focus does the viewport get the key.
    if (const std::shared_ptr<SWidget> Focused = GetKeyboardFocusedWidget())
    {
        // A focused widget that was not painted (yet) still gets its keys.
        FGeometry Geometry;
        FindPaintedGeometry(*Focused, Geometry);
        return WidgetHandler(*Focused, Geometry);
    }
    return RouteToGameViewport(GameHandler);
}

bool FSlateApplication::RoutePointerDown(const FPointerEvent& Event)
{
    const std::vector<FArrangedWidget> Path =
        LocateWidgetsUnderPoint(Event.GetScreenSpacePosition());
    std::shared_ptr<SWidget> Focusable;
    // The first widget in Path that can take keyboard focus receives it, before any widget is
    // offered the press.
    for (const FArrangedWidget& Hit : Path)
    {
        if (Hit.Widget->SupportsKeyboardFocus())
        {
            Focusable = Hit.Widget;
            break;
        }
    }
    if (Focusable)
    {
        SetKeyboardFocus(Focusable);
    }
    // Each hit widget, in Path order, is offered the press until one returns true. That widget
    // becomes the captor for this pointer index, so the matching release goes to it even if the
    // pointer has moved off it.
    for (const FArrangedWidget& Hit : Path)
    {
        if (Hit.Widget->OnPointerDown(Hit.Geometry, Event))
        {
            PointerCaptors[Event.GetPointerIndex()] = {Hit.Widget, false};
            return true;
        }
    }
    if (Focusable)
    {
        // The press gave the widget focus: it is the widget's even if nothing used it.
        PointerCaptors[Event.GetPointerIndex()] = {Focusable, false};
        return true;
    }
    // Nothing under the point used or took the press. Focus is dropped, and the pointer is marked
    // as held by the game viewport whether or not the viewport handles it, so the release follows
    // it there.
    ClearKeyboardFocus();
    PointerCaptors[Event.GetPointerIndex()] = {{}, true};
    return RouteToGameViewport([&](ISlateViewport& V, const FGeometry& G)
                               { return V.OnPointerDown(G, Event); });
}

bool FSlateApplication::RoutePointerUp(const FPointerEvent& Event)
{
    const auto GameUp = [&](ISlateViewport& V, const FGeometry& G)
    { return V.OnPointerUp(G, Event); };
    if (const auto Captor = PointerCaptors.find(Event.GetPointerIndex());
        Captor != PointerCaptors.end())
    {
        const FPointerCaptor Kept = Captor->second;
        // The captor entry is removed before dispatch, so each press is released at most once,
        // even when the handler returns false.
        PointerCaptors.erase(Captor);
        if (Kept.bGameViewport)
        {
            return RouteToGameViewport(GameUp);
        }
        // The captor is held weakly. Locking it keeps the widget alive for the length of the call.
        const std::shared_ptr<SWidget> Widget = Kept.Widget.lock();
        if (!Widget)
        {
            return false; // the widget that kept the press is gone, and the release with it
        }
        FGeometry Geometry;
        FindPaintedGeometry(*Widget, Geometry);
        return Widget->OnPointerUp(Geometry, Event);
    }
    // A release whose press nobody saw (it began before Slate did, or a preprocessor
    // consumed it) goes to whatever is under it.
    for (const FArrangedWidget& Hit : LocateWidgetsUnderPoint(Event.GetScreenSpacePosition()))
    {
        if (Hit.Widget->OnPointerUp(Hit.Geometry, Event))
        {
            return true;
        }
    }
    // When no widget under the point takes the release, the game viewport is offered it last.
    return RouteToGameViewport(GameUp);
}

bool FSlateApplication::OnKeyDown(int32 KeyCode, uint32 CharacterCode, bool bIsRepeat)
{
    // The key is mapped through EKeys::FromKeyCode and the raw code is kept as well. The same
    // event object goes to the preprocessors, then to the focused widget or the viewport.
    const FKeyEvent Event(EKeys::FromKeyCode(KeyCode), static_cast<uint32>(KeyCode), CharacterCode,
                          bIsRepeat);
    return PreProcess([&](IInputProcessor& P) { return P.HandleKeyDownEvent(*this, Event); }) ||
           RouteKey([&](SWidget& W, const FGeometry& G) { return W.OnKeyDown(G, Event); },
                    [&](ISlateViewport& V, const FGeometry& G) { return V.OnKeyDown(G, Event); });
}

bool FSlateApplication::OnKeyUp(int32 KeyCode, uint32 CharacterCode, bool bIsRepeat)
{
    const FKeyEvent Event(EKeys::FromKeyCode(KeyCode), static_cast<uint32>(KeyCode), CharacterCode,
                          bIsRepeat);
    return PreProcess([&](IInputProcessor& P) { return P.HandleKeyUpEvent(*this, Event); }) ||
           RouteKey([&](SWidget& W, const FGeometry& G) { return W.OnKeyUp(G, Event); },
                    [&](ISlateViewport& V, const FGeometry& G) { return V.OnKeyUp(G, Event); });
}

bool FSlateApplication::OnMouseDown(EMouseButtons::Type Button, FVector2D CursorPosition)
{
    // The event carries both the previous and the new cursor position. LastCursorPosition is
    // updated before routing, so it advances even when a preprocessor consumes the press.
    const FPointerEvent Event = FPointerEvent::Mouse(CursorPosition, LastCursorPosition, Button);
    LastCursorPosition = CursorPosition;
    return PreProcess([&](IInputProcessor& P)
                      { return P.HandleMouseButtonDownEvent(*this, Event); }) ||
           RoutePointerDown(Event);
}

bool FSlateApplication::OnMouseUp(EMouseButtons::Type Button, FVector2D CursorPosition)
{
    const FPointerEvent Event = FPointerEvent::Mouse(CursorPosition, LastCursorPosition, Button);
    LastCursorPosition = CursorPosition;
    return PreProcess([&](IInputProcessor& P)
                      { return P.HandleMouseButtonUpEvent(*this, Event); }) ||
           RoutePointerUp(Event);
}

bool FSlateApplication::OnMouseDoubleClick(EMouseButtons::Type Button, FVector2D CursorPosition)
{
    const FPointerEvent Event = FPointerEvent::Mouse(CursorPosition, LastCursorPosition, Button);
    // A double click is offered only to preprocessors. The game handler always reports unhandled,
    // so an unconsumed double click returns false. LastCursorPosition is left as it is.
    return Route([&](IInputProcessor& P)
                 { return P.HandleMouseButtonDoubleClickEvent(*this, Event); },
                 [](ISlateViewport&, const FGeometry&) { return false; });
}

bool FSlateApplication::OnMouseWheel(float Delta, FVector2D CursorPosition)
{
    // A wheel event carries no button and holds Delta as the wheel amount. It goes to the
    // preprocessors, then straight to the game viewport, never to widgets.
    const FPointerEvent Event =
        FPointerEvent::Mouse(CursorPosition, LastCursorPosition, EMouseButtons::Invalid, Delta);
    return Route([&](IInputProcessor& P)
                 { return P.HandleMouseWheelOrGestureEvent(*this, Event, nullptr); },
                 [&](ISlateViewport& V, const FGeometry& G) { return V.OnMouseWheel(G, Event); });
}

bool FSlateApplication::OnMouseMove()
{
    const FVector2D Position = GetCursorPos();
    // The position is polled from the platform, not passed in. An unchanged position builds no
    // event: two calls with the cursor resting at (50, 50) route only the first move.
    if (Position == LastCursorPosition)
    {
        return false;
    }
    const FPointerEvent Event =
        FPointerEvent::Mouse(Position, LastCursorPosition, EMouseButtons::Invalid);
    LastCursorPosition = Position;
    return Route([&](IInputProcessor& P) { return P.HandleMouseMoveEvent(*this, Event); },
                 [&](ISlateViewport& V, const FGeometry& G) { return V.OnPointerMove(G, Event); });
}

bool FSlateApplication::OnRawMouseMove(int32 X, int32 Y)
{
    // Raw motion feeds the game's look axes, which this engine does not model.
    (void)X, (void)Y;
    return true;
}

bool FSlateApplication::OnTouchStarted(FVector2D Location, float Force, int32 TouchIndex,
                                       int32 ControllerId)
{
    (void)ControllerId;
    // Touches keeps the latest position and force of each active touch, by index. The move and end
    // events read their previous values from it. Starting an index again overwrites its entry.
    Touches[TouchIndex] = {Location, Force};
    // A fresh touch has no earlier position, so its current and previous positions are both
    // Location.
    const FPointerEvent Event =
        FPointerEvent::Touch(static_cast<uint32>(TouchIndex), Location, Location, Force);
    return PreProcess([&](IInputProcessor& P)
                      { return P.HandleMouseButtonDownEvent(*this, Event); }) ||
           RoutePointerDown(Event);
}

bool FSlateApplication::OnTouchMoved(FVector2D Location, float Force, int32 TouchIndex,
                                     int32 ControllerId)
{
    (void)ControllerId;
    const auto Known = Touches.find(TouchIndex);
    // A move on an index that never started uses Location as its previous position, so current and
    // previous are equal instead of jumping.
    const FVector2D Previous = Known != Touches.end() ? Known->second.Position : Location;
    Touches[TouchIndex] = {Location, Force};
    const FPointerEvent Event =
        FPointerEvent::Touch(static_cast<uint32>(TouchIndex), Location, Previous, Force);
    return Route([&](IInputProcessor& P) { return P.HandleMouseMoveEvent(*this, Event); },
                 [&](ISlateViewport& V, const FGeometry& G) { return V.OnPointerMove(G, Event); });
}

bool FSlateApplication::OnTouchEnded(FVector2D Location, int32 TouchIndex, int32 ControllerId)
{
    (void)ControllerId;
    // An end on an unknown index reports force 0, with a previous position equal to Location. A
    // known index reports its last stored position and force, and its entry is removed so the
    // index can be reused.
    FTouchPoint Last{Location, 0.f};
    if (const auto Known = Touches.find(TouchIndex); Known != Touches.end())
    {
        Last = Known->second;
        Touches.erase(Known);
    }
    const FPointerEvent Event =
        FPointerEvent::Touch(static_cast<uint32>(TouchIndex), Location, Last.Position, Last.Force);
    return PreProcess([&](IInputProcessor& P)
                      { return P.HandleMouseButtonUpEvent(*this, Event); }) ||
           RoutePointerUp(Event);
}
