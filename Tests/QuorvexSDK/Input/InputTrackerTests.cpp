// The input tracker, driven through the engine: OS events from the synthetic devices
// go through the platform's pump, Slate's preprocessors and the player controller,
// and the tests assert what the tracker holds.
#include "Clock.h"
#include "DateTime.h"
#include "QuorvexInputTracker.h"
#include "TestEngineScene.h"
#include "TestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace
{
// Fixture for the tracker tests: each test gets a frozen clock, a test engine scene and a new
// tracker that the scene's loop ticks after input. Frame advances that loop, Os reaches the
// synthetic device whose events are delivered at the next Frame, and Log captures everything
// logged from SetUp on.
class InputTracker : public FEngineTestBase
{
protected:
    // The host tick lambda dereferences both Scene and Tracker on every frame, so both must exist
    // before the first Frame below.
    void SetUp() override
    {
        FEngineTestBase::SetUp();
        // The clock is frozen before the scene is built, so every frame the scene runs moves the
        // frozen time.
        Clock.emplace();
        Scene = std::make_unique<FTestEngineScene>();
        Tracker = std::make_unique<FQuorvexInputTracker>();
        // The tracker ticks after the input step, as the subsystem's tick does.
        Scene->Loop.SetHostTick([this](float DeltaTime)
                                { Tracker->Tick(DeltaTime, &Scene->PlayerController); });
        Frame(); // registers the preprocessor and the raw-motion wrapper
    }

    // Torn down in the reverse of SetUp's order: the tracker goes first, while the scene and the
    // platform application whose message handler it wrapped still exist.
    void TearDown() override
    {
        Tracker.reset();
        Scene.reset();
        Clock.reset();
        FEngineTestBase::TearDown();
    }

    // The synthetic device behind the running Slate application's platform; what is queued here
    // reaches the tracker only at the next Frame.
    FSyntheticOsInput& Os()
    {
        return FSlateApplication::Get().GetPlatformApplication()->GetOsInput();
    }
    // One engine frame of Seconds (the frozen clock moves with it).
    void Frame(double Seconds = 1.0 / 60.0) { Scene->Loop.Tick(static_cast<float>(Seconds)); }

    // Desktop position of viewport pixel (X, Y): the window is at (300, 200) and the
    // viewport at (16, 8) inside it, drawn 1:1.
    static FVector2D Desktop(double X, double Y) { return {316.0 + X, 208.0 + Y}; }

    // Optional so the frozen clock is started in SetUp and stopped in TearDown, in a fixed order
    // relative to the scene.
    std::optional<FScopedFrozenClock> Clock;
    std::unique_ptr<FTestEngineScene> Scene;
    std::unique_ptr<FQuorvexInputTracker> Tracker;
    // Captures from construction on, so warnings logged during SetUp's first frame can be checked
    // too.
    FLogCapture Log;
};

// Says which one of the three flushed lists a touch case expects its single event in.
enum class EGesture
{
    Tap,
    Swipe,
    LongPress,
};

// One row of the touch table: the touch's path and timing, the gesture expected and the fields to
// check on it.
struct FTouchCase
{
    const char* Name;
    double Distance; // to the right, desktop pixels
    double Seconds;  // between start and end
    float Force;     // as the screen reports it
    EGesture Expected;
    // Checked only for swipes and long presses; taps leave it 0.
    int32 DurationMs; // of a swipe or long press
    // Checked only for taps; a reported force of 0 reads as a pressure of 1.
    float Pressure;   // of a tap
};
} // namespace

TEST_F(InputTracker, TouchesBecomeGesturesByDistanceAndDuration)
{
    // The rows straddle both thresholds: under 50 px and under 500 ms is a tap, 50 px or more is a
    // swipe even when it lasts 2 s, and 500 ms in place is a long press.
    const FTouchCase Cases[] = {
        {"49.9 px is a tap", 49.9, 0.1, 0.f, EGesture::Tap, 0, 1.f},
        {"50 px is a swipe", 50.0, 0.1, 0.f, EGesture::Swipe, 100, 0.f},
        {"499 ms is a tap", 0.0, 0.499, 0.f, EGesture::Tap, 0, 1.f},
        {"500 ms is a long press", 0.0, 0.5, 0.f, EGesture::LongPress, 500, 0.f},
        {"a 2 s drag of 200 px is a swipe", 200.0, 2.0, 0.f, EGesture::Swipe, 2000, 0.f},
        {"a pressure of 0.4 is kept", 10.0, 0.1, 0.4f, EGesture::Tap, 0, 0.4f},
    };
    for (const FTouchCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const FVector2D Start = Desktop(10, 20);
        const FVector2D End{Start.X + Case.Distance, Start.Y};
        // Every row reuses finger 3, which is safe because each row ends its touch before the next
        // starts.
        Os().TouchStart(3, Start, Case.Force);
        Frame();
        Os().TouchMove(3, End, Case.Force);
        Os().TouchEnd(3, End);
        // The start is delivered one frame earlier, so the gesture lasts exactly this frame: 0.499
        // s gives 499 ms and a tap, 0.5 s gives 500 ms and a long press.
        Frame(Case.Seconds);
        const auto Taps = Tracker->FlushTaps();
        const auto Swipes = Tracker->FlushSwipes();
        const auto LongPresses = Tracker->FlushLongPresses();
        // Exactly one gesture across all three lists, so a misclassified touch fails here before
        // the switch.
        ASSERT_EQ(Taps.size() + Swipes.size() + LongPresses.size(), 1u);
        switch (Case.Expected)
        {
        case EGesture::Tap:
            ASSERT_EQ(Taps.size(), 1u);
            // Touch taps are in desktop pixels: the first row ends at 326 + 49.9 = 375.9.
            EXPECT_FLOAT_EQ(Taps[0].X, static_cast<float>(End.X)) << "screen space";
            EXPECT_FLOAT_EQ(Taps[0].Pressure, Case.Pressure);
            break;
        case EGesture::Swipe:
            ASSERT_EQ(Swipes.size(), 1u);
            EXPECT_FLOAT_EQ(Swipes[0].StartX, static_cast<float>(Start.X));
            EXPECT_FLOAT_EQ(Swipes[0].EndX, static_cast<float>(End.X));
            EXPECT_EQ(Swipes[0].DurationMs, Case.DurationMs);
            break;
        case EGesture::LongPress:
            ASSERT_EQ(LongPresses.size(), 1u);
            EXPECT_EQ(LongPresses[0].DurationMs, Case.DurationMs);
            break;
        }
    }
    // A release with no start (its start came before the tracker listened) is ignored.
    Os().TouchEnd(7, Desktop(0, 0));
    Frame();
    EXPECT_TRUE(Tracker->FlushTaps().empty());
}

TEST_F(InputTracker, ALeftClickIsDownUpAndATapInViewportPixels)
{
    // Whole seconds times 1000, so it is at or below the millisecond stamp of any later event.
    const int64 Before = FDateTime::UtcNow().ToUnixTimestamp() * 1000;
    Os().SetCursorPosition(Desktop(30, 40));
    Os().PressMouseButton(EMouseButtons::Left);
    Frame();
    Os().ReleaseMouseButton(EMouseButtons::Left);
    // A 0.1 s hold keeps the click under 500 ms, so it becomes a tap and not a long press.
    Frame(0.1);
    const auto Buttons = Tracker->FlushMouseButtonEvents();
    ASSERT_EQ(Buttons.size(), 2u);
    EXPECT_EQ(Buttons[0].Action, "Down");
    EXPECT_EQ(Buttons[1].Action, "Up");
    EXPECT_EQ(Buttons[0].Button, 0);
    // Mouse buttons are in viewport pixels: desktop (346, 248) minus the window's (300, 200) and
    // the viewport's (16, 8) gives (30, 40).
    EXPECT_EQ(Buttons[0].X, 30.f);
    EXPECT_EQ(Buttons[0].Y, 40.f);
    EXPECT_GE(Buttons[0].Timestamp, Before);
    EXPECT_LE(Buttons[0].Timestamp, Buttons[1].Timestamp);
    const auto Taps = Tracker->FlushTaps();
    ASSERT_EQ(Taps.size(), 1u);
    EXPECT_EQ(Taps[0].Pressure, 1.f);
    // Unlike a touch tap, a click's tap carries the viewport X of the button event.
    EXPECT_EQ(Taps[0].X, 30.f);
    EXPECT_GE(Taps[0].Timestamp, Buttons[1].Timestamp);

    // Right and middle buttons: Down and Up, no gesture.
    Os().PressMouseButton(EMouseButtons::Right);
    Os().PressMouseButton(EMouseButtons::Middle);
    Frame();
    Os().ReleaseMouseButton(EMouseButtons::Right);
    Os().ReleaseMouseButton(EMouseButtons::Middle);
    Frame();
    const auto Others = Tracker->FlushMouseButtonEvents();
    // Both presses come before both releases; Right is button 1 and Middle button 2.
    ASSERT_EQ(Others.size(), 4u);
    EXPECT_EQ(Others[0].Button, 1);
    EXPECT_EQ(Others[1].Button, 2);
    EXPECT_EQ(Others[3].Action, "Up");
    // Only the left button makes gestures.
    EXPECT_TRUE(Tracker->FlushTaps().empty());
}

TEST_F(InputTracker, ALockedCursorDragIsMeasuredFromRawMotion)
{
    Os().SetCursorPosition(Desktop(20, 20));
    Os().SetCursorLocked(true);
    Os().PressMouseButton(EMouseButtons::Left);
    Frame();
    // With the cursor locked the tracker sums raw motion: X 20 + 40 + 50 = 110 and Y 20 + 0 + 30 =
    // 50, a 90 px drag and so a swipe.
    Os().MoveMouse(40, 0);
    Frame();
    Os().MoveMouse(50, 30);
    Os().ReleaseMouseButton(EMouseButtons::Left);
    Frame(0.3);
    const auto Swipes = Tracker->FlushSwipes();
    ASSERT_EQ(Swipes.size(), 1u);
    EXPECT_EQ(Swipes[0].StartX, 20.f);
    EXPECT_EQ(Swipes[0].EndX, 110.f);
    EXPECT_EQ(Swipes[0].EndY, 50.f);
    const auto Buttons = Tracker->FlushMouseButtonEvents();
    ASSERT_EQ(Buttons.size(), 2u);
    // The Up takes the position the raw motion reached, not the locked cursor's.
    EXPECT_EQ(Buttons[1].X, 110.f) << "the Up is where the drag ended";
}

TEST_F(InputTracker, KeysAreRecordedOncePerPressWithWindowsKeyNames)
{
    Os().PressKey('W', 'w');
    Frame();
    Frame(1.0); // the keyboard repeats while the key is held
    Frame(1.0);
    Os().ReleaseKey('W');
    // A press and release within one frame still yield two events.
    Os().PressKey(EPlatformKeyCodes::LeftWindows);
    Os().ReleaseKey(EPlatformKeyCodes::LeftWindows);
    Os().PressKey(EPlatformKeyCodes::RightWindows);
    Frame();
    const auto Keys = Tracker->FlushKeyEvents();
    // W pressed and released, LeftWindows pressed and released, RightWindows pressed: the held W
    // adds nothing for its repeats.
    ASSERT_EQ(Keys.size(), 5u);
    EXPECT_EQ(Keys[0].Key, "W");
    EXPECT_EQ(Keys[0].KeyCode, 'W');
    EXPECT_EQ(Keys[0].Action, "pressed");
    EXPECT_EQ(Keys[1].Action, "released");
    EXPECT_EQ(Keys[2].Key, "LeftWindows");
    EXPECT_EQ(Keys[3].Action, "released") << "releases are kept, repeats or not";
    EXPECT_EQ(Keys[4].Key, "RightWindows");
    EXPECT_TRUE(Tracker->FlushKeyEvents().empty()) << "a flush empties";
}

TEST_F(InputTracker, BuffersHoldABoundedNumberOfEventsAndSayHowManyWereDropped)
{
    // A start stuck before its session: nothing takes the input for a long while.
    const size_t Max = FQuorvexInputTracker::MaxBufferedEvents;
    // Each pass adds a press and a release, so Max / 2 + 3 passes give Max + 6 key events; Max are
    // kept, 6 are dropped, and the wheel turn after them is the seventh drop.
    for (size_t Press = 0; Press < Max / 2 + 3; ++Press)
    {
        Os().PressKey('W', 'w');
        Os().ReleaseKey('W');
    }
    Frame();
    Os().ScrollWheel(-1.f);
    Frame();
    EXPECT_TRUE(Log.Contains("QuorvexSDK: InputTracker: 8192 input events are waiting for a "
                             "batch; dropping input until one takes them."));
    EXPECT_EQ(Tracker->FlushKeyEvents().size(), Max);
    // The scroll list is empty although it is a separate list, so the bound counts every kind of
    // event together.
    EXPECT_TRUE(Tracker->FlushScrollEvents().empty());
    EXPECT_TRUE(Log.Contains("QuorvexSDK: InputTracker: dropped 7 input event(s) while full."));
    // Once a batch has taken them there is room again.
    Os().ScrollWheel(-1.f);
    Frame();
    EXPECT_EQ(Tracker->FlushScrollEvents().size(), 1u);
}

TEST_F(InputTracker, WheelScrollsAreKeptInDesktopPixelsAndAZeroDeltaIsNot)
{
    Os().SetCursorPosition(Desktop(5, 6));
    // A zero delta produces no event, so only the -1.5 turn is kept.
    Os().ScrollWheel(0.f);
    Os().ScrollWheel(-1.5f);
    Frame();
    const auto Scrolls = Tracker->FlushScrollEvents();
    ASSERT_EQ(Scrolls.size(), 1u);
    EXPECT_EQ(Scrolls[0].DeltaX, 0.f);
    EXPECT_EQ(Scrolls[0].DeltaY, -1.5f);
    // Scrolls stay in desktop pixels: Desktop(5, 6) is (316 + 5, 208 + 6) = (321, 214).
    EXPECT_EQ(Scrolls[0].X, 321.f);
    EXPECT_EQ(Scrolls[0].Y, 214.f);
}

TEST_F(InputTracker, ResetDuringAHeldButtonStartsANewPressOnTheNextTick)
{
    Os().SetCursorPosition(Desktop(10, 10));
    Os().PressMouseButton(EMouseButtons::Left);
    Frame();
    // Besides emptying the buffers, Reset removes the preprocessor, as the count of 0 below shows.
    Tracker->Reset();
    EXPECT_TRUE(Tracker->FlushMouseButtonEvents().empty()) << "Reset empties the buffers";
    EXPECT_EQ(FSlateApplication::Get().NumInputPreProcessors(), 0);
    Os().SetCursorPosition(Desktop(12, 10));
    Frame(); // the button is still held: a new Down here
    Os().ReleaseMouseButton(EMouseButtons::Left);
    // The Down came from the tick after Reset, so this 0.6 s frame is the whole press: 600 ms,
    // past the 500 ms long-press threshold.
    Frame(0.6);
    const auto Buttons = Tracker->FlushMouseButtonEvents();
    ASSERT_EQ(Buttons.size(), 2u);
    EXPECT_EQ(Buttons[0].Action, "Down");
    EXPECT_EQ(Buttons[0].X, 12.f);
    EXPECT_EQ(Buttons[1].Action, "Up");
    const auto LongPresses = Tracker->FlushLongPresses();
    ASSERT_EQ(LongPresses.size(), 1u);
    EXPECT_EQ(LongPresses[0].DurationMs, 600) << "measured from the tick after Reset";
    EXPECT_EQ(FSlateApplication::Get().NumInputPreProcessors(), 1) << "registered again";
}

TEST_F(InputTracker, NothingIsConsumedAndTheWrapperForwardsEveryMessage)
{
    std::vector<FGameInputEvent> GameSaw;
    // Counts what reaches the game, to show the tracker takes nothing away from it.
    Scene->Client->OnGameInput.Add([&](const FGameInputEvent& Event) { GameSaw.push_back(Event); });
    Os().SetCursorPosition(Desktop(1, 1));
    Os().PressMouseButton(EMouseButtons::Left);
    Os().PressKey('D');
    Os().ScrollWheel(1.f);
    // The touch moves 1 px, far under 50 px, so it ends as a tap alongside the click's.
    Os().TouchStart(0, Desktop(3, 3), 0.2f);
    Os().TouchMove(0, Desktop(4, 3), 0.2f);
    Os().TouchEnd(0, Desktop(4, 3));
    Frame();
    Os().ReleaseMouseButton(EMouseButtons::Left);
    Os().ReleaseKey('D');
    Frame();
    // Left down and up, D down and up, the wheel, the touch's start, move and end.
    EXPECT_EQ(GameSaw.size(), 8u);
    EXPECT_EQ(Tracker->FlushKeyEvents().size(), 2u);
    EXPECT_EQ(Tracker->FlushScrollEvents().size(), 1u);
    EXPECT_EQ(Tracker->FlushTaps().size(), 2u) << "the touch and the click";
}

TEST_F(InputTracker, TheWrapperIsRemovedOnlyWhileItIsStillTheCurrentHandler)
{
    GenericApplication& Platform = *FSlateApplication::Get().GetPlatformApplication();
    const std::shared_ptr<FGenericApplicationMessageHandler> Slate =
        FSlateApplication::Get().shared_from_this();
    EXPECT_NE(Platform.GetMessageHandler(), Slate) << "the wrapper is in front";
    EXPECT_TRUE(Log.Contains("QuorvexSDK: InputTracker: raw mouse-motion handler installed"));
    // Destroying the tracker puts Slate back as the platform's handler.
    Tracker.reset();
    EXPECT_EQ(Platform.GetMessageHandler(), Slate) << "the previous handler is back";

    // Someone else put their handler in front of the wrapper: it stays.
    Tracker = std::make_unique<FQuorvexInputTracker>();
    // A new tracker installs its wrapper only when ticked, so a frame is needed before another
    // handler is put in front.
    Frame();
    auto Other = std::make_shared<FGenericApplicationMessageHandler>();
    Platform.SetMessageHandler(Other);
    Tracker.reset();
    EXPECT_EQ(Platform.GetMessageHandler(), Other);
    // Slate goes back in front so TearDown finds the usual handler.
    Platform.SetMessageHandler(Slate);
}

// No fixture: without Slate, ticks with a null controller must only warn, once per missing piece
// until re-armed.
TEST(InputTrackerWarnings, MissingEnginePiecesAreReportedOnceAndRetried)
{
    FLogCapture Log;
    FQuorvexInputTracker Tracker;
    const char* const NoSlateKeys = "QuorvexSDK: InputTracker: Slate not initialized; "
                                    "key/touch/wheel events will not be captured";
    const char* const NoSlateRaw = "QuorvexSDK: InputTracker: Slate not initialized; raw "
                                   "mouse-motion events will not be captured";
    // Two ticks, to show each warning is logged once and not on every tick.
    Tracker.Tick(0.f, nullptr);
    Tracker.Tick(0.f, nullptr);
    EXPECT_EQ(Log.Count(NoSlateKeys), 1);
    EXPECT_EQ(Log.Count(NoSlateRaw), 1);
    Tracker.Reset(); // re-arms the preprocessor's warning only
    Tracker.Tick(0.f, nullptr);
    EXPECT_EQ(Log.Count(NoSlateKeys), 2);
    EXPECT_EQ(Log.Count(NoSlateRaw), 1);

    // With Slate but no handler to wrap, raw motion is reported missing once.
    FSlateApplication::Create();
    // Slate now exists but with no handler to wrap, so only the raw-motion part stays missing.
    FSlateApplication::Get().GetPlatformApplication()->SetMessageHandler(nullptr);
    Tracker.Tick(0.f, nullptr);
    Tracker.Tick(0.f, nullptr);
    EXPECT_EQ(Log.Count("QuorvexSDK: InputTracker: previous message handler missing; raw "
                        "mouse-motion events will not be captured"),
              1);
    // Registering the preprocessor is logged once across the two ticks.
    EXPECT_EQ(Log.Count("QuorvexSDK: InputTracker: Slate input preprocessor registered"), 1);
    // Removes the preprocessor while Slate still exists to remove it from.
    Tracker.Reset();
    FSlateApplication::Shutdown();
}

namespace
{
// The session time and wall-clock time of the newest event one kind of input left.
struct FTrackerStampedEvent
{
    // Empty when the event came before MarkSessionStart.
    std::optional<int64> SessionTimeMs;
    int64 Timestamp = 0;
};

// Takes the last event of a flushed list; an empty list gives no session time, which fails the
// ASSERT_TRUE in the loop.
template <typename TEvent>
FTrackerStampedEvent NewestTrackerEvent(const std::vector<TEvent>& Events)
{
    return Events.empty()
               ? FTrackerStampedEvent{}
               : FTrackerStampedEvent{Events.back().SessionTimeMs, Events.back().Timestamp};
}

struct FTrackerSessionTimeCase
{
    const char* Name;
    // Gives input, one engine frame of 0.25 s after each step; the event is recorded in
    // the last frame.
    std::vector<std::function<void(FSyntheticOsInput&)>> Steps;
    // Flushes the case's own list and returns its newest event.
    std::function<FTrackerStampedEvent(FQuorvexInputTracker&)> Newest;
};
} // namespace

TEST_F(InputTracker, EveryKindOfEventCarriesItsSessionTimeWhileTheWallClockGoesBack)
{
    // Before a session start is marked there is no session time to give.
    Os().PressKey('Q', 'q');
    Frame();
    const std::vector<FQuorvexKeyEventData> Unmarked = Tracker->FlushKeyEvents();
    ASSERT_EQ(Unmarked.size(), 1u);
    EXPECT_FALSE(Unmarked[0].SessionTimeMs.has_value());
    Os().ReleaseKey('Q');
    Frame();
    // Discards Q's release so the key buffer starts empty for the cases.
    Tracker->FlushKeyEvents();

    const FVector2D At = Desktop(100, 100);
    const FVector2D Far = Desktop(300, 100);
    // Tap and swipe take two steps, the long press four (the end comes 750 ms after the start),
    // and key, button and wheel one each.
    const FTrackerSessionTimeCase Cases[] = {
        {"tap",
         {[&](FSyntheticOsInput& In) { In.TouchStart(1, At); },
          [&](FSyntheticOsInput& In) { In.TouchEnd(1, At); }},
         [](FQuorvexInputTracker& T) { return NewestTrackerEvent(T.FlushTaps()); }},
        {"swipe",
         {[&](FSyntheticOsInput& In) { In.TouchStart(1, At); },
          [&](FSyntheticOsInput& In)
          {
              In.TouchMove(1, Far);
              In.TouchEnd(1, Far);
          }},
         [](FQuorvexInputTracker& T) { return NewestTrackerEvent(T.FlushSwipes()); }},
        {"long press",
         {[&](FSyntheticOsInput& In) { In.TouchStart(1, At); }, [](FSyntheticOsInput&) {},
          [](FSyntheticOsInput&) {}, [&](FSyntheticOsInput& In) { In.TouchEnd(1, At); }},
         [](FQuorvexInputTracker& T) { return NewestTrackerEvent(T.FlushLongPresses()); }},
        {"key",
         {[](FSyntheticOsInput& In) { In.PressKey('E', 'e'); }},
         [](FQuorvexInputTracker& T) { return NewestTrackerEvent(T.FlushKeyEvents()); }},
        {"mouse button",
         {[](FSyntheticOsInput& In) { In.PressMouseButton(EMouseButtons::Right); }},
         [](FQuorvexInputTracker& T) { return NewestTrackerEvent(T.FlushMouseButtonEvents()); }},
        {"scroll",
         {[](FSyntheticOsInput& In) { In.ScrollWheel(2.f); }},
         [](FQuorvexInputTracker& T) { return NewestTrackerEvent(T.FlushScrollEvents()); }},
    };

    // Half a second passes before the mark, so the session times below count from the mark, not
    // from the scene's start.
    Frame(0.5);
    Tracker->MarkSessionStart();
    int64 ElapsedMs = 0;
    std::optional<FTrackerStampedEvent> Previous;
    for (const FTrackerSessionTimeCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // The player sets the device's clock an hour back before each gesture.
        FClock::Freeze(FClock::UtcMicroseconds() - 3600LL * 1000 * 1000);
        for (const auto& Step : Case.Steps)
        {
            Step(Os());
            Frame(0.25);
            // Expected session times follow from 250 ms per step: 500, 1000, 2000, 2250, 2500 and
            // 2750 ms for the six cases.
            ElapsedMs += 250;
        }
        const FTrackerStampedEvent Newest = Case.Newest(*Tracker);
        ASSERT_TRUE(Newest.SessionTimeMs.has_value());
        EXPECT_EQ(*Newest.SessionTimeMs, ElapsedMs) << "monotonic ms since the marked start";
        if (Previous)
        {
            EXPECT_GT(*Newest.SessionTimeMs, *Previous->SessionTimeMs);
            // The strictly falling wall-clock stamps show the session time is not derived from
            // them.
            EXPECT_LT(Newest.Timestamp, Previous->Timestamp) << "the wall clock went back";
        }
        Previous = Newest;
    }
}
