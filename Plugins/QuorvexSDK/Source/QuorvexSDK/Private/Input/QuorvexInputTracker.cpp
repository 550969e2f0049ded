/*
 * Collects player input into batches of gesture, key, mouse-button and scroll events. A Slate
 * preprocessor writes key and scroll events straight into the tracker's buffers and passes
 * finished touches back to it. Each tick, the player controller is polled for mouse buttons, and a
 * wrapper around the platform message handler adds up raw mouse motion to measure left drags.
 * Every event must first pass AdmitEvent, which enforces the shared buffer cap. Positions then
 * pass through the privacy masks, and key events are withheld while keyboard focus is private.
 * Flushes hand buffers out and reset the journal counts, while TakeUnjournaledEvents copies only
 * what the journal has not seen.
 */
#include "QuorvexInputTracker.h"

#include "DateTime.h"
#include "GenericApplication.h"
#include "PlatformTime.h"
#include "PlayerController.h"
#include "QuorvexLog.h"
#include "SlateApplication.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

// ---- The Slate preprocessor: keys, touches and the wheel ----

class FQuorvexInputTracker::FPreProcessor : public IInputProcessor
{
public:
    using FTouchEnded = std::function<void(const FVector2D& Start, const FVector2D& End,
                                           float DurationSeconds, float Pressure)>;

    // KeyEvents and ScrollEvents refer to the tracker's Buffered vectors. Reset assigns a new
    // value to Buffered but leaves those member objects in place, so these references stay valid
    // for the tracker's lifetime.
    FPreProcessor(std::vector<FQuorvexKeyEventData>& InKeyEvents,
                  std::vector<FQuorvexScrollEvent>& InScrollEvents, FTouchEnded InTouchEnded,
                  std::function<bool()> InAdmit,
                  std::function<std::optional<int64>()> InSessionTime,
                  std::function<bool()> InWithholdKey,
                  std::function<void(FVector2D&)> InMaskPosition)
        : KeyEvents(InKeyEvents), ScrollEvents(InScrollEvents), TouchEnded(std::move(InTouchEnded)),
          Admit(std::move(InAdmit)), SessionTime(std::move(InSessionTime)),
          WithholdKey(std::move(InWithholdKey)), MaskPosition(std::move(InMaskPosition))
    {
    }

    // Auto-repeats are skipped, so a held key gives one "pressed" and one "released".
    bool HandleKeyDownEvent(FSlateApplication&, const FKeyEvent& Event) override
    {
        if (!Event.IsRepeat())
        {
            RecordKey(Event, "pressed");
        }
        // Returning false never consumes the event, so Slate and the game still receive it.
        return false;
    }

    bool HandleKeyUpEvent(FSlateApplication&, const FKeyEvent& Event) override
    {
        RecordKey(Event, "released");
        return false;
    }

    bool HandleMouseButtonDownEvent(FSlateApplication&, const FPointerEvent& Event) override
    {
        if (Event.IsTouchEvent())
        {
            // A touch is keyed by pointer index. A second down on the same index without an up
            // overwrites the earlier start.
            Touches[Event.GetPointerIndex()] = {Event.GetScreenSpacePosition(),
                                                FPlatformTime::Seconds()};
        }
        return false;
    }

    bool HandleMouseButtonUpEvent(FSlateApplication&, const FPointerEvent& Event) override
    {
        if (!Event.IsTouchEvent())
        {
            return false;
        }
        const auto Found = Touches.find(Event.GetPointerIndex());
        if (Found == Touches.end())
        {
            // An up with no recorded down, for example a touch begun before registration, yields
            // no gesture.
            return false; // a release without its start
        }
        const FTouchStart Start = Found->second;
        Touches.erase(Found);
        const float Duration = static_cast<float>(FPlatformTime::Seconds() - Start.Seconds);
        // Devices that report no force give 0, and such a touch is recorded with full pressure
        // 1.0.
        const float Pressure = Event.GetTouchForce() > 0.f ? Event.GetTouchForce() : 1.0f;
        TouchEnded(Start.Position, Event.GetScreenSpacePosition(), Duration, Pressure);
        return false;
    }

    bool HandleMouseWheelOrGestureEvent(FSlateApplication&, const FPointerEvent& WheelEvent,
                                        const FPointerEvent*) override
    {
        const float Delta = WheelEvent.GetWheelDelta();
        // Zero deltas are ignored before Admit is consulted, so they never count as dropped
        // events.
        if (std::fabs(Delta) > 1e-8f && Admit())
        {
            FVector2D At = WheelEvent.GetScreenSpacePosition();
            MaskPosition(At);
            ScrollEvents.push_back({0.f, Delta, static_cast<float>(At.X), static_cast<float>(At.Y),
                                    NowMs(), SessionTime()});
        }
        return false;
    }

private:
    struct FTouchStart
    {
        FVector2D Position;
        double Seconds = 0.0;
    };

    // WithholdKey runs before Admit, so a key withheld for privacy is never counted as dropped
    // while the buffer is full.
    void RecordKey(const FKeyEvent& Event, const char* Action)
    {
        // Asked first: a key typed into a private field is never held, not even briefly.
        if (WithholdKey() || !Admit())
        {
            return;
        }
        const FKey& Key = Event.GetKey();
        // LeftCommand and RightCommand are renamed to LeftWindows and RightWindows. Every other
        // key keeps its own name.
        FString Name = Key == EKeys::LeftCommand    ? FString("LeftWindows")
                       : Key == EKeys::RightCommand ? FString("RightWindows")
                                                    : Key.ToString();
        KeyEvents.push_back({static_cast<int32>(Event.GetKeyCode()), std::move(Name), Action,
                             NowMs(), SessionTime()});
    }

    std::vector<FQuorvexKeyEventData>& KeyEvents;
    std::vector<FQuorvexScrollEvent>& ScrollEvents;
    FTouchEnded TouchEnded;
    std::function<bool()> Admit; // false: the tracker's buffers are full
    std::function<std::optional<int64>()>
        SessionTime;                              // the tracker's SessionTimeMsNow; game thread
    std::function<bool()> WithholdKey;            // true: keyboard focus is private
    std::function<void(FVector2D&)> MaskPosition; // desktop point onto a private region
    // This holds touches that are down. An entry leaves only when its matching up arrives.
    std::map<uint32, FTouchStart> Touches;        // by pointer index
};

// ---- The raw-motion wrapper: forwards everything, adds up raw mouse counts ----

class FQuorvexInputTracker::FRawMotionHandler : public FGenericApplicationMessageHandler
{
public:
    // The caller checks that InPrevious is non-null before constructing this wrapper, because
    // every override dereferences Previous.
    explicit FRawMotionHandler(std::shared_ptr<FGenericApplicationMessageHandler> InPrevious)
        : Previous(std::move(InPrevious))
    {
    }

    // The sum of raw mouse counts, which PollMouseInput zeroes at each left press. It is read when
    // that press ends.
    FVector2D AccumulatedDelta;

    bool OnKeyChar(uint32 Character, bool bIsRepeat) override
    {
        return Previous->OnKeyChar(Character, bIsRepeat);
    }
    bool OnKeyDown(int32 KeyCode, uint32 CharacterCode, bool bIsRepeat) override
    {
        return Previous->OnKeyDown(KeyCode, CharacterCode, bIsRepeat);
    }
    bool OnKeyUp(int32 KeyCode, uint32 CharacterCode, bool bIsRepeat) override
    {
        return Previous->OnKeyUp(KeyCode, CharacterCode, bIsRepeat);
    }
    bool OnMouseDown(EMouseButtons::Type Button, FVector2D CursorPosition) override
    {
        return Previous->OnMouseDown(Button, CursorPosition);
    }
    bool OnMouseUp(EMouseButtons::Type Button, FVector2D CursorPosition) override
    {
        return Previous->OnMouseUp(Button, CursorPosition);
    }
    bool OnMouseDoubleClick(EMouseButtons::Type Button, FVector2D CursorPosition) override
    {
        return Previous->OnMouseDoubleClick(Button, CursorPosition);
    }
    bool OnMouseWheel(float Delta, FVector2D CursorPosition) override
    {
        return Previous->OnMouseWheel(Delta, CursorPosition);
    }
    bool OnMouseMove() override { return Previous->OnMouseMove(); }
    // The counts are added before forwarding, so they are measured whatever the previous handler
    // returns.
    bool OnRawMouseMove(int32 X, int32 Y) override
    {
        AccumulatedDelta =
            AccumulatedDelta + FVector2D{static_cast<double>(X), static_cast<double>(Y)};
        return Previous->OnRawMouseMove(X, Y);
    }
    bool OnTouchStarted(FVector2D Location, float Force, int32 TouchIndex,
                        int32 ControllerId) override
    {
        return Previous->OnTouchStarted(Location, Force, TouchIndex, ControllerId);
    }
    bool OnTouchMoved(FVector2D Location, float Force, int32 TouchIndex,
                      int32 ControllerId) override
    {
        return Previous->OnTouchMoved(Location, Force, TouchIndex, ControllerId);
    }
    bool OnTouchEnded(FVector2D Location, int32 TouchIndex, int32 ControllerId) override
    {
        return Previous->OnTouchEnded(Location, TouchIndex, ControllerId);
    }

private:
    const std::shared_ptr<FGenericApplicationMessageHandler> Previous; // never null
};

// ---- The tracker ----

FQuorvexInputTracker::FQuorvexInputTracker() = default;

// Reset runs first, unregistering the preprocessor whose callbacks capture this tracker. The
// platform then gets back its previous handler.
FQuorvexInputTracker::~FQuorvexInputTracker()
{
    Reset();
    UnregisterRawInputHandler();
}

// Registration is retried every tick until Slate and the platform application exist. Once both
// objects are held, each call returns at once.
void FQuorvexInputTracker::Tick(float DeltaTime, APlayerController* PlayerController)
{
    (void)DeltaTime;
    EnsureProcessorRegistered();
    RegisterRawInputHandler();
    PollMouseInput(PlayerController);
}

std::vector<FQuorvexTapEvent> FQuorvexInputTracker::FlushTaps()
{
    // Drops are reported before the buffer empties, so the log tells how many events this batch
    // lacks.
    ReportDroppedEvents();
    // The buffer restarts at index 0 once flushed, so the journal count for it must too. Otherwise
    // TakeUnjournaledEvents would skip new events.
    Journaled.Taps = 0;
    return std::exchange(Buffered.Taps, {});
}

std::vector<FQuorvexSwipeEvent> FQuorvexInputTracker::FlushSwipes()
{
    ReportDroppedEvents();
    Journaled.Swipes = 0;
    return std::exchange(Buffered.Swipes, {});
}

std::vector<FQuorvexLongPressEvent> FQuorvexInputTracker::FlushLongPresses()
{
    ReportDroppedEvents();
    Journaled.LongPresses = 0;
    return std::exchange(Buffered.LongPresses, {});
}

std::vector<FQuorvexKeyEventData> FQuorvexInputTracker::FlushKeyEvents()
{
    ReportDroppedEvents();
    Journaled.KeyEvents = 0;
    return std::exchange(Buffered.KeyEvents, {});
}

std::vector<FQuorvexMouseButtonEvent> FQuorvexInputTracker::FlushMouseButtonEvents()
{
    ReportDroppedEvents();
    Journaled.MouseButtons = 0;
    return std::exchange(Buffered.MouseButtons, {});
}

std::vector<FQuorvexScrollEvent> FQuorvexInputTracker::FlushScrollEvents()
{
    ReportDroppedEvents();
    Journaled.Scrolls = 0;
    return std::exchange(Buffered.Scrolls, {});
}

void FQuorvexInputTracker::Reset()
{
    // If Slate has already shut down, the preprocessor is only released and not unregistered.
    if (PreProcessor && FSlateApplication::IsInitialized())
    {
        FSlateApplication::Get().UnregisterInputPreProcessor(PreProcessor);
    }
    PreProcessor.reset();
    bLeftMouseDown = bRightMouseDown = bMiddleMouseDown = false;
    ReportDroppedEvents();
    Buffered = {}; // frees the buffers' memory, unlike clear()
    Journaled = {};
    bWarnedSlateMissingForPreProcessor = false;
}

void FQuorvexInputTracker::MarkSessionStart()
{
    SessionStartSeconds = FPlatformTime::Seconds();
}

std::optional<int64> FQuorvexInputTracker::SessionTimeMsNow() const
{
    // Before MarkSessionStart, session times stay unset. No event carries a time relative to an
    // arbitrary origin.
    if (!SessionStartSeconds)
    {
        return std::nullopt;
    }
    // Truncated like the wall-clock stamps, with a nanosecond's allowance so that the
    // rounding of the subtraction cannot cost a whole millisecond; never negative.
    const double Elapsed = std::max(0.0, FPlatformTime::Seconds() - *SessionStartSeconds);
    // Example: an elapsed time of 1.2345 s gives 1234.5 plus 1e-6, which floors to 1234 ms.
    return static_cast<int64>(std::floor(Elapsed * 1000.0 + 1e-6));
}

void FQuorvexInputTracker::EnsureProcessorRegistered()
{
    // Only one preprocessor is ever registered per tracker, even though Tick calls this every
    // frame.
    if (PreProcessor)
    {
        return;
    }
    if (!FSlateApplication::IsInitialized())
    {
        // The warning is logged once, and registration is still retried on later ticks.
        if (!bWarnedSlateMissingForPreProcessor)
        {
            bWarnedSlateMissingForPreProcessor = true;
            QUORVEX_LOG(Warning, "QuorvexSDK: InputTracker: Slate not initialized; key/touch/wheel "
                                 "events will not be captured");
        }
        return;
    }
    // The callbacks capture this tracker. Touch and wheel positions from Slate are desktop pixels,
    // so they are masked in Desktop space.
    PreProcessor = std::make_shared<FPreProcessor>(
        Buffered.KeyEvents, Buffered.Scrolls,
        [this](const FVector2D& Start, const FVector2D& End, float Duration, float Pressure)
        { HandleTouchEnded(Start, End, Duration, Pressure, EQuorvexInputSpace::Desktop); },
        [this] { return AdmitEvent(); }, [this] { return SessionTimeMsNow(); },
        [this] { return WithholdKeyEvent(); },
        [this](FVector2D& Point) { MaskPosition(Point, EQuorvexInputSpace::Desktop); });
    FSlateApplication::Get().RegisterInputPreProcessor(PreProcessor);
    QUORVEX_LOG(Log, "QuorvexSDK: InputTracker: Slate input preprocessor registered");
}

void FQuorvexInputTracker::RegisterRawInputHandler()
{
    if (RawMotionHandler)
    {
        return;
    }
    if (!FSlateApplication::IsInitialized())
    {
        if (!bWarnedSlateMissingForRawMotion)
        {
            bWarnedSlateMissingForRawMotion = true;
            QUORVEX_LOG(Warning, "QuorvexSDK: InputTracker: Slate not initialized; raw "
                                 "mouse-motion events will not be captured");
        }
        return;
    }
    const std::shared_ptr<GenericApplication>& Platform =
        FSlateApplication::Get().GetPlatformApplication();
    if (!Platform)
    {
        if (!bWarnedPlatformApplicationMissing)
        {
            bWarnedPlatformApplicationMissing = true;
            QUORVEX_LOG(Warning, "QuorvexSDK: InputTracker: PlatformApplication unavailable; raw "
                                 "mouse-motion events will not be captured");
        }
        return;
    }
    // The current handler is kept so that every message can be forwarded to it, and so it can be
    // restored later.
    PreviousMessageHandler = Platform->GetMessageHandler();
    if (!PreviousMessageHandler)
    {
        if (!bWarnedPreviousHandlerMissing)
        {
            bWarnedPreviousHandlerMissing = true;
            QUORVEX_LOG(Warning, "QuorvexSDK: InputTracker: previous message handler missing; raw "
                                 "mouse-motion events will not be captured");
        }
        return;
    }
    RawMotionHandler = std::make_shared<FRawMotionHandler>(PreviousMessageHandler);
    // From here on, the platform delivers every message to the wrapper first.
    Platform->SetMessageHandler(RawMotionHandler);
    QUORVEX_LOG(Log, "QuorvexSDK: InputTracker: raw mouse-motion handler installed");
}

// Runs only from the destructor, so the wrapper stays installed across Reset.
void FQuorvexInputTracker::UnregisterRawInputHandler()
{
    if (RawMotionHandler && FSlateApplication::IsInitialized())
    {
        const std::shared_ptr<GenericApplication>& Platform =
            FSlateApplication::Get().GetPlatformApplication();
        // Someone who replaced the handler since keeps theirs.
        if (Platform && Platform->GetMessageHandler() == RawMotionHandler)
        {
            // The previous handler is restored only if the wrapper is still the installed one.
            Platform->SetMessageHandler(PreviousMessageHandler);
        }
    }
    // Both pointers are dropped even when Slate is gone and nothing was restored.
    RawMotionHandler.reset();
    PreviousMessageHandler.reset();
}

void FQuorvexInputTracker::PollMouseInput(APlayerController* PlayerController)
{
    if (!PlayerController)
    {
        return;
    }
    float MouseX = 0.f, MouseY = 0.f;
    if (!PlayerController->GetMousePosition(MouseX, MouseY))
    {
        // If the controller reports no mouse position, clicks are recorded at 0,0 rather than at a
        // stale position.
        MouseX = MouseY = 0.f;
    }
    const FVector2D Position{MouseX, MouseY};
    const double Now = FPlatformTime::Seconds();

    // The left button is edge-detected against the last poll. A press and release that both fall
    // between two ticks are never seen.
    const bool bLeft = PlayerController->IsInputKeyDown(EKeys::LeftMouseButton);
    if (bLeft && !bLeftMouseDown)
    {
        bLeftMouseDown = true;
        LeftPressPosition = Position;
        LeftPressSeconds = Now;
        if (RawMotionHandler)
        {
            // Raw motion is measured from the moment of the press, so the drag's end is the press
            // position plus what moved since.
            RawMotionHandler->AccumulatedDelta = {};
        }
        RecordMouseButton(0, "Down", Position);
    }
    else if (!bLeft && bLeftMouseDown)
    {
        bLeftMouseDown = false;
        // End is derived from raw counts rather than the cursor, which may be locked in place
        // during a drag.
        const FVector2D End = LeftPressPosition +
                              (RawMotionHandler ? RawMotionHandler->AccumulatedDelta : FVector2D{});
        RecordMouseButton(0, "Up", End);
        // A left press ends like a touch. Its positions come from the player controller, so they
        // are in Viewport space.
        HandleTouchEnded(LeftPressPosition, End, static_cast<float>(Now - LeftPressSeconds), 1.0f,
                         EQuorvexInputSpace::Viewport);
    }

    // Right and middle buttons only record their changes. They never form gestures.
    const auto PollButton = [&](const FKey& Key, bool& bDown, int32 Index)
    {
        const bool bNow = PlayerController->IsInputKeyDown(Key);
        if (bNow != bDown)
        {
            bDown = bNow;
            RecordMouseButton(Index, bNow ? "Down" : "Up", Position);
        }
    };
    PollButton(EKeys::RightMouseButton, bRightMouseDown, 1);
    PollButton(EKeys::MiddleMouseButton, bMiddleMouseDown, 2);
}

FQuorvexGestures FQuorvexInputTracker::TakeUnjournaledEvents()
{
    FQuorvexGestures New;
    // Example: with 5 buffered taps and Count 3, Into receives taps 3 and 4 and Count becomes 5.
    // The min keeps a count above the size from stepping past the end.
    const auto Take = [](const auto& From, size_t& Count, auto& Into)
    {
        Count = std::min(Count, From.size());
        Into.assign(From.begin() + static_cast<std::ptrdiff_t>(Count), From.end());
        Count = From.size();
    };
    Take(Buffered.Taps, Journaled.Taps, New.Taps);
    Take(Buffered.Swipes, Journaled.Swipes, New.Swipes);
    Take(Buffered.LongPresses, Journaled.LongPresses, New.LongPresses);
    Take(Buffered.KeyEvents, Journaled.KeyEvents, New.KeyEvents);
    Take(Buffered.MouseButtons, Journaled.MouseButtons, New.MouseButtons);
    Take(Buffered.Scrolls, Journaled.Scrolls, New.Scrolls);
    return New;
}

// The cap covers all six kinds together. With 8192 held in total, the next event of any kind is
// refused.
bool FQuorvexInputTracker::AdmitEvent()
{
    const size_t Held = Buffered.Taps.size() + Buffered.Swipes.size() +
                        Buffered.LongPresses.size() + Buffered.KeyEvents.size() +
                        Buffered.MouseButtons.size() + Buffered.Scrolls.size();
    if (Held < MaxBufferedEvents)
    {
        return true;
    }
    // Only the first drop of a run logs. ReportDroppedEvents logs the total and restarts the
    // count.
    if (DroppedEvents++ == 0)
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: InputTracker: %zu input events are waiting for a batch; "
                    "dropping input until one takes them.",
                    Held);
    }
    return false;
}

void FQuorvexInputTracker::ReportDroppedEvents()
{
    if (DroppedEvents > 0)
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: InputTracker: dropped %lld input event(s) while full.",
                    static_cast<long long>(std::exchange(DroppedEvents, 0)));
    }
}

// Admission comes first, so a refused click is counted as dropped and never masked.
void FQuorvexInputTracker::RecordMouseButton(int32 Button, const FString& Action,
                                             const FVector2D& Position)
{
    if (!AdmitEvent())
    {
        return;
    }
    FVector2D At = Position;
    // Polled positions come from the player controller, so they are viewport pixels.
    MaskPosition(At, EQuorvexInputSpace::Viewport);
    Buffered.MouseButtons.push_back({Button, Action, static_cast<float>(At.X),
                                     static_cast<float>(At.Y), NowMs(), SessionTimeMsNow()});
}

void FQuorvexInputTracker::SetPrivacyMasks(std::shared_ptr<const FQuorvexPrivacyMasks> Masks)
{
    Privacy = std::move(Masks);
}

// A null Privacy means nothing is private, so no key event is ever withheld.
bool FQuorvexInputTracker::WithholdKeyEvent()
{
    if (!Privacy || !Privacy->IsKeyboardFocusPrivate())
    {
        return false;
    }
    ++PrivateKeysWithheld;
    return true;
}

bool FQuorvexInputTracker::MaskPosition(FVector2D& Point, EQuorvexInputSpace Space) const
{
    return Privacy && Privacy->SnapToPrivateRegion(Point, Space);
}

// Classification runs in this order: private, swipe, long press, tap. Example: 60 px in 100 ms is
// a swipe, 10 px held 700 ms is a long press, and 10 px in 200 ms is a tap.
void FQuorvexInputTracker::HandleTouchEnded(const FVector2D& Start, const FVector2D& End,
                                            float DurationSeconds, float Pressure,
                                            EQuorvexInputSpace Space)
{
    const double Distance = std::hypot(End.X - Start.X, End.Y - Start.Y);
    // Rounded to the nearest ms: 0.4996 s gives floor(499.6 + 0.5), which is 500, and so a long
    // press.
    const int32 DurationMs =
        static_cast<int32>(std::floor(static_cast<double>(DurationSeconds) * 1000.0 + 0.5));
    if (!AdmitEvent())
    {
        return;
    }
    const int64 Timestamp = NowMs();
    const std::optional<int64> SessionTimeMs = SessionTimeMsNow();
    // A gesture that starts or ends on something private is a tap on it as a whole: its
    // path, length and place inside the region would tell what was touched.
    FVector2D At = End;
    FVector2D StartAt = Start;
    const bool bEndPrivate = MaskPosition(At, Space);
    // The start is only checked when the end is not private, so StartAt is moved only in that
    // case.
    if (bEndPrivate || MaskPosition(StartAt, Space))
    {
        // The private tap is placed at the end region's centre when the end is private, or
        // otherwise at the start region's centre.
        At = bEndPrivate ? At : StartAt;
        FQuorvexTapEvent Tap{static_cast<float>(At.X), static_cast<float>(At.Y), 1.0f, Timestamp,
                             SessionTimeMs};
        Tap.bPrivate = true;
        Buffered.Taps.push_back(Tap);
        return;
    }
    const float EndX = static_cast<float>(End.X);
    const float EndY = static_cast<float>(End.Y);
    if (Distance >= SwipeThresholdPixels)
    {
        Buffered.Swipes.push_back({static_cast<float>(Start.X), static_cast<float>(Start.Y), EndX,
                                   EndY, DurationMs, Timestamp, SessionTimeMs});
    }
    else if (DurationMs >= LongPressThresholdMs)
    {
        Buffered.LongPresses.push_back({EndX, EndY, DurationMs, Timestamp, SessionTimeMs});
    }
    else
    {
        // A negative pressure is clamped to 0 for taps.
        Buffered.Taps.push_back({EndX, EndY, std::max(Pressure, 0.f), Timestamp, SessionTimeMs});
    }
}

int64 FQuorvexInputTracker::NowMs()
{
    const FDateTime Now = FDateTime::UtcNow();
    // Whole seconds are scaled to ms, and the sub-second millisecond part of the same instant is
    // added.
    return Now.ToUnixTimestamp() * 1000 + Now.GetMillisecond();
}
