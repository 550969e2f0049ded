// Records the player's input while capture runs and hands it out in batches:
// touches and left-mouse clicks become gestures (tap, swipe, long press); key
// presses and releases, mouse-button changes and wheel scrolls are kept as they
// happen, each with a wall-clock timestamp and, once a session start is marked, the
// monotonic time since that start (which keeps its order when the wall clock is set
// back mid-session).
//
// Input arrives by three routes: a Slate input preprocessor (keys, touches, wheel;
// it never consumes anything), polling the player controller each tick (mouse
// buttons and position), and a wrapper around the platform's message handler that
// adds up raw mouse motion, so a drag is measured even with the cursor locked.
//
// Everything runs on the game thread: Slate and the platform pump deliver input
// there, and the subsystem ticks and flushes the tracker there.
#pragma once

#include "CoreTypes.h"
#include "IntPoint.h"
#include "QuorvexModels.h"
#include "QuorvexPrivacyMasks.h"

#include <memory>
#include <optional>
#include <vector>

class APlayerController;

class FQuorvexInputTracker
{
public:
    // A touch or left drag that moves at least this far is a swipe.
    static constexpr float SwipeThresholdPixels = 50.0f;
    // A touch or left press held at least this long without moving is a long press.
    static constexpr int32 LongPressThresholdMs = 500;
    // Events held at most until a batch takes them (a start stuck before its session
    // takes none); later ones are dropped and counted in the log.
    static constexpr size_t MaxBufferedEvents = 8192;

    FQuorvexInputTracker();
    // Resets, then gives the platform its previous message handler back.
    ~FQuorvexInputTracker();
    FQuorvexInputTracker(const FQuorvexInputTracker&) = delete;
    FQuorvexInputTracker& operator=(const FQuorvexInputTracker&) = delete;

    // Every subsystem tick while capture runs, with the world's first player
    // controller (null when there is none): registers what is missing, then polls
    // the mouse. DeltaTime is not used.
    void Tick(float DeltaTime, APlayerController* PlayerController);

    // Each returns its events in arrival order and leaves the buffer empty.
    std::vector<FQuorvexTapEvent> FlushTaps();
    std::vector<FQuorvexSwipeEvent> FlushSwipes();
    std::vector<FQuorvexLongPressEvent> FlushLongPresses();
    std::vector<FQuorvexKeyEventData> FlushKeyEvents();
    std::vector<FQuorvexMouseButtonEvent> FlushMouseButtonEvents();
    std::vector<FQuorvexScrollEvent> FlushScrollEvents();

    // Copies of the events completed since the last call (or flush), leaving them
    // buffered for the batch: what the session journal has not recorded yet.
    FQuorvexGestures TakeUnjournaledEvents();

    // Where private regions and keyboard focus come from (null: nothing is private).
    // Key events while a private widget has focus are not recorded; touches, clicks and
    // wheel turns on a private region are recorded at the region's centre, and a touch
    // or drag there only as a tap.
    void SetPrivacyMasks(std::shared_ptr<const FQuorvexPrivacyMasks> Masks);
    // Key events left unrecorded because a private widget had keyboard focus.
    int64 GetPrivateKeyEventsWithheld() const { return PrivateKeysWithheld; }

    // Unregisters the preprocessor, forgets the buttons held and every buffered
    // event. The raw-motion wrapper stays installed; the session start stays marked.
    void Reset();

    // Takes now on the monotonic clock (FPlatformTime::Seconds()) as the start of the
    // session being recorded: events from now on carry their time since it.
    void MarkSessionStart();
    // Whole ms from the marked session start to now on the monotonic clock; unset
    // before a start is marked. The screenshot step stamps frames with it too, so
    // frames and gestures share one timeline.
    std::optional<int64> SessionTimeMsNow() const;

private:
    class FPreProcessor;
    class FRawMotionHandler;

    void EnsureProcessorRegistered();
    void RegisterRawInputHandler();
    void UnregisterRawInputHandler();
    void PollMouseInput(APlayerController* PlayerController);
    void RecordMouseButton(int32 Button, const FString& Action, const FVector2D& Position);
    // The gesture rule for a touch or left press from Start to End, given in Space.
    void HandleTouchEnded(const FVector2D& Start, const FVector2D& End, float DurationSeconds,
                          float Pressure, EQuorvexInputSpace Space);
    // True (and counted) when a key event must not be recorded: focus is private.
    bool WithholdKeyEvent();
    // Moves Point to the centre of the private region it is in; false when in none.
    bool MaskPosition(FVector2D& Point, EQuorvexInputSpace Space) const;
    // Milliseconds since the Unix epoch, UTC.
    static int64 NowMs();
    // False (and counted) once MaxBufferedEvents are held.
    bool AdmitEvent();
    // Logs how many events were dropped since the last report.
    void ReportDroppedEvents();

    // Everything below is game thread.

    // Mouse buttons as last polled; the left press's position and platform time.
    bool bLeftMouseDown = false;
    bool bRightMouseDown = false;
    bool bMiddleMouseDown = false;
    FVector2D LeftPressPosition;
    double LeftPressSeconds = 0.0;

    // The monotonic start of the session being recorded; unset until one is marked.
    // Game thread.
    std::optional<double> SessionStartSeconds;

    // What is private, and the key events withheld for it.
    std::shared_ptr<const FQuorvexPrivacyMasks> Privacy;
    int64 PrivateKeysWithheld = 0;

    // Completed events, in arrival order, and those dropped while it was full.
    FQuorvexGestures Buffered;
    int64 DroppedEvents = 0;
    // How many of each kind of Buffered the journal already has.
    struct FJournaledCounts
    {
        size_t Taps = 0;
        size_t Swipes = 0;
        size_t LongPresses = 0;
        size_t KeyEvents = 0;
        size_t MouseButtons = 0;
        size_t Scrolls = 0;
    };
    FJournaledCounts Journaled;

    // Registration with the engine.
    std::shared_ptr<FPreProcessor> PreProcessor;
    std::shared_ptr<FRawMotionHandler> RawMotionHandler;
    std::shared_ptr<class FGenericApplicationMessageHandler> PreviousMessageHandler;

    // Each missing engine piece is reported once.
    bool bWarnedSlateMissingForPreProcessor = false;
    bool bWarnedSlateMissingForRawMotion = false;
    bool bWarnedPlatformApplicationMissing = false;
    bool bWarnedPreviousHandlerMissing = false;
};
