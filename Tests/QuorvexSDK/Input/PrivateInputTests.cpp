// Input on something private is recorded without what it would reveal: keys typed
// while a private widget has keyboard focus are not recorded at all, and touches,
// clicks and wheel turns on a private region are recorded at the region's centre (a
// touch or drag there only as a tap), so a PIN pad cannot be read back from them.
// Driven through the engine: OS events go through the platform's pump, Slate's
// routing and focus, and the player controller, as in a game.
#include "Clock.h"
#include "QuorvexEngineAbi.h"
#include "QuorvexInputTracker.h"
#include "QuorvexPrivacyMasks.h"
#include "SEditableText.h"
#include "SPanel.h"
#include "SlateApplication.h"
#include "TestEngineScene.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <optional>

namespace
{
class PrivateInput : public FEngineTestBase
{
protected:
    void SetUp() override
    {
        FEngineTestBase::SetUp();
        Clock.emplace();
        Scene = std::make_unique<FTestEngineScene>();
        Tracker = std::make_unique<FQuorvexInputTracker>();
        Privacy = std::make_shared<FQuorvexPrivacyMasks>();
        Tracker->SetPrivacyMasks(Privacy);
        // Wired as the subsystem wires it: the masks learn each paint pass, and the
        // engine hooks know the game window and viewport.
        FQuorvexEngineAbi::SetWindowPaintedHandler(
            [Masks = Privacy.get()](SWindow& Window, const FSlateWindowPaint& Paint)
            { Masks->OnWindowPainted(Window, Paint, FQuorvexEngineAbi::GetGameViewportSize()); });
        FQuorvexEngineAbi::Activate();
        Scene->Loop.SetHostTick([this](float DeltaTime)
                                { Tracker->Tick(DeltaTime, &Scene->PlayerController); });
        Password->SetIsPassword(true);
        // The window is at (300, 200) on the desktop; the box covers window pixels
        // (40, 30)-(80, 60): desktop (340, 230)-(380, 260), centre (360, 245).
        Scene->Window->AddOverlayWidget(Password, {40.f, 30.f}, {40.f, 30.f});
        Frame();
        Frame();
    }

    void TearDown() override
    {
        FQuorvexEngineAbi::SetWindowPaintedHandler(nullptr);
        FQuorvexEngineAbi::Deactivate();
        Tracker.reset();
        Scene.reset();
        Clock.reset();
        FEngineTestBase::TearDown();
    }

    FSyntheticOsInput& Os()
    {
        return FSlateApplication::Get().GetPlatformApplication()->GetOsInput();
    }
    void Frame(double Seconds = 1.0 / 60.0) { Scene->Loop.Tick(static_cast<float>(Seconds)); }
    void TypeText(const char* Text)
    {
        for (const char* Letter = Text; *Letter; ++Letter)
        {
            Os().PressKey(std::toupper(*Letter), static_cast<uint32>(*Letter));
            Os().ReleaseKey(std::toupper(*Letter));
        }
        Frame();
    }
    void TapAt(FVector2D Desktop, FVector2D End, int32 Finger = 1)
    {
        Os().TouchStart(Finger, Desktop, 0.5f);
        Frame();
        Os().TouchMove(Finger, End, 0.5f);
        Os().TouchEnd(Finger, End);
        Frame(0.1);
    }

    std::optional<FScopedFrozenClock> Clock;
    std::unique_ptr<FTestEngineScene> Scene;
    std::unique_ptr<FQuorvexInputTracker> Tracker;
    std::shared_ptr<FQuorvexPrivacyMasks> Privacy;
    std::shared_ptr<SEditableText> Password = std::make_shared<SEditableText>();
    FLogCapture Log;
};
} // namespace

TEST_F(PrivateInput, KeysTypedIntoAPasswordFieldAreNotRecordedButStillTyped)
{
    // Clicking the field gives it focus, as a player would.
    Os().SetCursorPosition({350.0, 240.0});
    Os().PressMouseButton(EMouseButtons::Left);
    Frame();
    Os().ReleaseMouseButton(EMouseButtons::Left);
    Frame();
    ASSERT_EQ(FSlateApplication::Get().GetKeyboardFocusedWidget(), Password);
    TypeText("hunter2");
    EXPECT_EQ(Password->GetText(), "hunter2") << "the game still gets every key";
    EXPECT_TRUE(Tracker->FlushKeyEvents().empty());
    EXPECT_EQ(Tracker->GetPrivateKeyEventsWithheld(), 14);

    // Focus elsewhere: keys are recorded again.
    FSlateApplication::Get().ClearKeyboardFocus();
    TypeText("w");
    const auto Keys = Tracker->FlushKeyEvents();
    ASSERT_EQ(Keys.size(), 2u);
    EXPECT_EQ(Keys[0].Key, "W");
}

TEST_F(PrivateInput, WhichFocusedWidgetsArePrivate)
{
    auto Panel = std::make_shared<SPanel>();
    auto InPanel = std::make_shared<SEditableText>();
    Panel->AddSlot(InPanel, {4.f, 4.f}, {30.f, 12.f});
    Scene->Window->AddOverlayWidget(Panel, {90.f, 30.f}, {40.f, 20.f});
    struct FCase
    {
        const char* Name;
        bool bMaskEditableText;
        bool bMarkPanel;
        std::shared_ptr<SWidget> Focus;
        bool bRecorded;
    };
    const FCase Cases[] = {
        {"a text box, by default", true, false, Password, false},
        {"a text box, default off", false, false, Password, true},
        {"a text box inside a marked panel, default off", false, true, InPanel, false},
        {"no focus", true, true, nullptr, true},
    };
    for (const FCase& Case : Cases)
    {
        Privacy->SetMaskEditableText(Case.bMaskEditableText);
        Case.bMarkPanel ? Privacy->MarkWidget(Panel) : Privacy->UnmarkWidget(Panel);
        Frame(); // painted with the marks
        if (Case.Focus)
        {
            FSlateApplication::Get().SetKeyboardFocus(Case.Focus);
        }
        else
        {
            FSlateApplication::Get().ClearKeyboardFocus();
        }
        TypeText("a");
        EXPECT_EQ(Tracker->FlushKeyEvents().size(), Case.bRecorded ? 2u : 0u) << Case.Name;
    }
}

TEST_F(PrivateInput, TouchesOnAPinPadAreTapsOnItsCentre)
{
    // Every key of the pad, and a swipe across it, read the same.
    const FVector2D Centre{360.0, 245.0};
    const FVector2D Keys[] = {{342.0, 232.0}, {378.0, 232.0}, {360.0, 258.0}};
    for (const FVector2D& Key : Keys)
    {
        TapAt(Key, Key);
    }
    TapAt({345.0, 240.0}, {500.0, 240.0}); // starts on the pad, ends off it
    const auto Taps = Tracker->FlushTaps();
    ASSERT_EQ(Taps.size(), 4u);
    for (const FQuorvexTapEvent& Tap : Taps)
    {
        EXPECT_EQ(Tap.X, Centre.X);
        EXPECT_EQ(Tap.Y, Centre.Y);
        EXPECT_TRUE(Tap.bPrivate);
    }
    EXPECT_TRUE(Tracker->FlushSwipes().empty());

    // Off the pad, nothing changes.
    TapAt({500.0, 300.0}, {500.0, 300.0});
    const auto Outside = Tracker->FlushTaps();
    ASSERT_EQ(Outside.size(), 1u);
    EXPECT_EQ(Outside[0].X, 500.f);
    EXPECT_FALSE(Outside[0].bPrivate);
}

TEST_F(PrivateInput, ClicksAndWheelOnAGameDrawnPrivateRectangleLandOnItsCentre)
{
    Privacy->SetMaskEditableText(false);
    // Viewport pixels (90, 60)-(120, 80), clear of the text box; the viewport is drawn
    // 1:1 at window (16, 8).
    ASSERT_TRUE(Privacy->SetRect("map", {90, 60, 120, 80}));
    Frame();
    Os().SetCursorPosition({316.0 + 92.0, 208.0 + 61.0});
    Os().PressMouseButton(EMouseButtons::Left);
    Frame();
    Os().ReleaseMouseButton(EMouseButtons::Left);
    Os().ScrollWheel(-1.f);
    Frame(0.1);
    const auto Buttons = Tracker->FlushMouseButtonEvents();
    ASSERT_EQ(Buttons.size(), 2u);
    for (const FQuorvexMouseButtonEvent& Button : Buttons)
    {
        EXPECT_EQ(Button.X, 105.f); // viewport pixels, as the player controller gives them
        EXPECT_EQ(Button.Y, 70.f);
    }
    const auto Taps = Tracker->FlushTaps();
    ASSERT_EQ(Taps.size(), 1u);
    EXPECT_TRUE(Taps[0].bPrivate);
    EXPECT_EQ(Taps[0].X, 105.f);
    const auto Scrolls = Tracker->FlushScrollEvents();
    ASSERT_EQ(Scrolls.size(), 1u);
    EXPECT_EQ(Scrolls[0].X, 316.f + 105.f); // desktop pixels, as Slate gives them
    EXPECT_EQ(Scrolls[0].Y, 208.f + 70.f);
}

// Input is read against the game window's own paint: a second window painted after it
// in the same frame must not make the game's private regions look empty.
TEST_F(PrivateInput, AWindowPaintedAfterTheGameWindowHidesNoneOfItsRegions)
{
    FSlateApplication::Get().AddWindow(std::make_shared<SWindow>("Tools", 64, 48));
    Frame();
    TapAt({342.0, 232.0}, {342.0, 232.0});
    const auto Taps = Tracker->FlushTaps();
    ASSERT_EQ(Taps.size(), 1u);
    EXPECT_TRUE(Taps[0].bPrivate);
    EXPECT_EQ(Taps[0].X, 360.f);
}

// A paint with more private regions than it carries keeps only some of them: a touch on
// one left out must not be recorded where it landed, so the whole window counts as
// private (its frames are withheld for the same reason).
TEST_F(PrivateInput, WithMorePrivateRegionsThanAPaintCarriesATouchAnywhereIsPrivate)
{
    Privacy->SetMaskEditableText(false);
    for (int32 Index = 0; Index <= FQuorvexPrivateRegions::MaxRegions; ++Index)
    {
        const int32 X = 90 + Index % 10 * 2;
        const int32 Y = 10 + Index / 10 * 2;
        ASSERT_TRUE(Privacy->SetRect("cell" + std::to_string(Index), {X, Y, X + 1, Y + 1}));
    }
    Frame();
    TapAt({500.0, 300.0}, {500.0, 300.0});
    const auto Taps = Tracker->FlushTaps();
    ASSERT_EQ(Taps.size(), 1u);
    EXPECT_TRUE(Taps[0].bPrivate);
    const FIntPoint Size = Scene->Window->GetClientSize();
    EXPECT_EQ(Taps[0].X, 300.f + Size.X / 2.f);
    EXPECT_EQ(Taps[0].Y, 200.f + Size.Y / 2.f);
}
