// Widgets over the game viewport: the paint pass and its record against the pixels
// the render thread composes, the frame numbers that tie a record to its frame on a
// lagging render thread, keyboard focus and typing, pointer presses that focus, and
// frames presented without a paint pass.
#include "SEditableText.h"
#include "SPanel.h"
#include "Tasks.h"
#include "TestEngineScene.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace
{
using FRgb = std::array<uint8, 3>;

// Colours the scene pattern never produces (its green is always odd and its red
// never 255), and the window's background and overlay box do not use either.
constexpr FRgb TextRgb{255, 0, 0};
constexpr FRgb TextBackRgb{0, 0, 255};
// Colours for a second text box and for the panel. They differ from the first box's pair, so each
// widget can be found by colour alone.
constexpr FRgb OtherTextRgb{255, 0, 128};
constexpr FRgb OtherBackRgb{0, 254, 0};
constexpr FRgb PanelRgb{255, 255, 0};

// Turns 0..255 channels into 0..1 floats at full opacity. The tests compare drawn pixels against
// these same byte triples.
FLinearColor ToLinear(const FRgb& Rgb)
{
    return {Rgb[0] / 255.f, Rgb[1] / 255.f, Rgb[2] / 255.f, 1.f};
}

class SlateWidgetTest : public FEngineTestBase
{
protected:
    // Reads a back-buffer pixel, stored as 4 bytes with blue first, as red, green, blue.
    static FRgb WidgetPixel(const FTestEngineScene& Scene, int32 X, int32 Y)
    {
        const FRHITexture& BackBuffer = *Scene.Window->GetViewportRHI()->GetBackBuffer();
        const uint8* P = BackBuffer.GetRow(Y) + X * 4;
        return {P[2], P[1], P[0]};
    }

    // Where pixels of the given colours are in the back buffer: how many, and the
    // smallest rectangle holding them all (empty when there are none).
    struct FColorExtent
    {
        int32 Count = 0;
        FIntRect Bounds;
    };
    // Scans every pixel of the client area. The first match starts a 1 x 1 rectangle and each
    // later match grows it, so Bounds is exclusive at Max. Count tells a filled rectangle (Count
    // equal to the area) from scattered pixels: an 80 x 16 box fully drawn gives 1280.
    static FColorExtent FindColors(const FTestEngineScene& Scene,
                                   std::initializer_list<FRgb> Colors)
    {
        FColorExtent Extent;
        const FIntPoint Size = Scene.Window->GetClientSize();
        for (int32 Y = 0; Y < Size.Y; ++Y)
        {
            for (int32 X = 0; X < Size.X; ++X)
            {
                const FRgb Pixel = WidgetPixel(Scene, X, Y);
                if (std::find(Colors.begin(), Colors.end(), Pixel) == Colors.end())
                {
                    continue;
                }
                Extent.Bounds = Extent.Count == 0 ? FIntRect(X, Y, X + 1, Y + 1)
                                                  : FIntRect(std::min(Extent.Bounds.Min.X, X),
                                                             std::min(Extent.Bounds.Min.Y, Y),
                                                             std::max(Extent.Bounds.Max.X, X + 1),
                                                             std::max(Extent.Bounds.Max.Y, Y + 1));
                ++Extent.Count;
            }
        }
        return Extent;
    }

    // Copies Rect row by row. Two captures compare equal only when every pixel in them matches.
    static std::vector<FRgb> CapturePixels(const FTestEngineScene& Scene, const FIntRect& Rect)
    {
        std::vector<FRgb> Pixels;
        for (int32 Y = Rect.Min.Y; Y < Rect.Max.Y; ++Y)
        {
            for (int32 X = Rect.Min.X; X < Rect.Max.X; ++X)
            {
                Pixels.push_back(WidgetPixel(Scene, X, Y));
            }
        }
        return Pixels;
    }

    // Makes a text box with the given text. The text and background colours default to the first
    // box's pair.
    static std::shared_ptr<SEditableText> MakeText(FString Text, const FRgb& TextColor = TextRgb,
                                                   const FRgb& Back = TextBackRgb)
    {
        auto Widget = std::make_shared<SEditableText>();
        Widget->SetText(std::move(Text));
        Widget->SetTextColor(ToLinear(TextColor));
        Widget->SetBackgroundColor(ToLinear(Back));
        return Widget;
    }

    // The index of Widget's entry in Paint, or -1.
    static int32 FindPainted(const FSlateWindowPaint& Paint, const SWidget* Widget)
    {
        // Paint records identify widgets by raw address, so the lookup compares pointers.
        for (size_t I = 0; I < Paint.Widgets.size(); ++I)
        {
            if (Paint.Widgets[I].Id == Widget)
            {
                return static_cast<int32>(I);
            }
        }
        return -1;
    }

    // The platform application's synthetic OS input. Events fed here reach Slate as input, and the
    // tests tick before checking their effect.
    static FSyntheticOsInput& Os()
    {
        return FSlateApplication::Get().GetPlatformApplication()->GetOsInput();
    }

    // One keystroke: key down carrying the character, then key up.
    static void Type(int32 KeyCode, uint32 Character)
    {
        Os().PressKey(KeyCode, Character);
        Os().ReleaseKey(KeyCode);
    }
};
} // namespace

TEST_F(SlateWidgetTest, AnEditableTextDrawsExactlyItsPaintedRect)
{
    struct FCase
    {
        const char* Name;
        float DpiScale;
        FVector2f Position;
        FVector2f Size;
        FString Text;
        FIntRect ExpectedRect;
    };
    // In the scaled case, 20, 20 x 1.5 gives 30, 30 and 40 x 12 x 1.5 gives 60 x 18, ending at 90,
    // 48. The edge case is cut at the window's right edge, x = 160, instead of 190. The long text
    // keeps the box's 30 pixel width and is cut off rather than widening it.
    const FCase Cases[] = {
        {"inside the window", 1.f, {40.f, 30.f}, {80.f, 16.f}, "Hello", {40, 30, 120, 46}},
        {"scaled", 1.5f, {20.f, 20.f}, {40.f, 12.f}, "abc", {30, 30, 90, 48}},
        {"over the window's edge", 1.f, {130.f, 100.f}, {60.f, 16.f}, "wide", {130, 100, 160, 116}},
        {"text longer than the box",
         1.f,
         {40.f, 30.f},
         {30.f, 16.f},
         "overflowing",
         {40, 30, 70, 46}},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Each case gets a fresh scene, so its DPI scale applies from the start and no widget of
        // an earlier case remains.
        FTestSceneOptions Options;
        Options.DpiScale = Case.DpiScale;
        FTestEngineScene Scene(Options);
        const std::shared_ptr<SEditableText> Text = MakeText(Case.Text);
        ASSERT_TRUE(Scene.Window->AddOverlayWidget(Text, Case.Position, Case.Size));
        Scene.Tick();
        FlushRenderingCommands();

        const std::shared_ptr<const FSlateWindowPaint> Paint = Scene.Window->GetLastPaint();
        ASSERT_NE(Paint, nullptr);
        // The record carries the game-thread frame number of the tick that painted it.
        EXPECT_EQ(Paint->FrameNumber, GFrameNumber);
        ASSERT_EQ(Paint->Widgets.size(), 1u);
        const FSlatePaintedWidget& Painted = Paint->Widgets[0];
        EXPECT_EQ(Painted.Id, Text.get());
        // Id is the raw address, while Widget is a weak reference that still locks to the box.
        // Having no parent gives ParentIndex -1.
        EXPECT_EQ(Painted.Widget.lock(), Text);
        EXPECT_TRUE(Painted.bEditableText);
        EXPECT_EQ(Painted.ParentIndex, -1);
        EXPECT_EQ(Painted.Rect, Case.ExpectedRect);
        // The box fills its rectangle and nothing it draws leaves it.
        const FColorExtent Drawn = FindColors(Scene, {TextRgb, TextBackRgb});
        EXPECT_EQ(Drawn.Bounds, Painted.Rect);
        EXPECT_EQ(Drawn.Count, Painted.Rect.Width() * Painted.Rect.Height());
        // Some pixels are drawn in the text colour, so a box of background alone would not pass.
        EXPECT_GT(FindColors(Scene, {TextRgb}).Count, 0);
    }
}

TEST_F(SlateWidgetTest, APanelScrollsItsChildrenAndClipsThemToItself)
{
    // Panel at (30, 20), 100 x 60; children at (4, 4) and (4, 40), 60 x 16 each.
    const FIntRect PanelRect{30, 20, 130, 80};
    struct FCase
    {
        const char* Name;
        FVector2f Scroll;
        bool bSecondHidden;
        std::optional<FIntRect> First; // none: culled
        std::optional<FIntRect> Second;
    };
    // A child's rectangle is the panel origin plus its slot minus the scroll, cut to the panel.
    // Scrolling 12 moves the first child from 24..40 to 12..28, clipped at the panel's top to
    // 20..28. Scrolling 30 puts it at -6..10, wholly above the panel, so it is culled and not
    // recorded. Scrolling 50 sideways puts it at -16..44, clipped to 30..44.
    const FCase Cases[] = {
        {"not scrolled", {0.f, 0.f}, false, FIntRect{34, 24, 94, 40}, FIntRect{34, 60, 94, 76}},
        {"first half scrolled out",
         {0.f, 12.f},
         false,
         FIntRect{34, 20, 94, 28},
         FIntRect{34, 48, 94, 64}},
        {"first scrolled out", {0.f, 30.f}, false, std::nullopt, FIntRect{34, 30, 94, 46}},
        {"scrolled sideways",
         {50.f, 0.f},
         false,
         FIntRect{30, 24, 44, 40},
         FIntRect{30, 60, 44, 76}},
        {"all scrolled out", {0.f, 200.f}, false, std::nullopt, std::nullopt},
        {"second hidden", {0.f, 0.f}, true, FIntRect{34, 24, 94, 40}, std::nullopt},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTestEngineScene Scene;
        auto Panel = std::make_shared<SPanel>();
        Panel->SetBackgroundColor(ToLinear(PanelRgb));
        const std::shared_ptr<SEditableText> First = MakeText("first");
        const std::shared_ptr<SEditableText> Second =
            MakeText("second", OtherTextRgb, OtherBackRgb);
        ASSERT_TRUE(Panel->AddSlot(First, {4.f, 4.f}, {60.f, 16.f}));
        ASSERT_TRUE(Panel->AddSlot(Second, {4.f, 40.f}, {60.f, 16.f}));
        Panel->SetScrollOffset(Case.Scroll);
        // A hidden child is neither recorded nor drawn.
        Second->SetVisibility(!Case.bSecondHidden);
        ASSERT_TRUE(Scene.Window->AddOverlayWidget(Panel, {30.f, 20.f}, {100.f, 60.f}));
        Scene.Tick();
        FlushRenderingCommands();

        const FSlateWindowPaint& Paint = *Scene.Window->GetLastPaint();
        const int32 PanelIndex = FindPainted(Paint, Panel.get());
        // The panel comes first in the record, and its children follow it.
        ASSERT_EQ(PanelIndex, 0);
        EXPECT_EQ(Paint.Widgets[0].Rect, PanelRect);
        EXPECT_EQ(Paint.Widgets[0].ParentIndex, -1);
        EXPECT_FALSE(Paint.Widgets[0].bEditableText);
        // The record holds the panel plus each child expected to survive culling and hiding.
        EXPECT_EQ(Paint.Widgets.size(), 1u + Case.First.has_value() + Case.Second.has_value());
        const auto Check = [&](const SWidget* Child, const std::optional<FIntRect>& Expected,
                               std::initializer_list<FRgb> Colors)
        {
            const int32 Index = FindPainted(Paint, Child);
            const FColorExtent Drawn = FindColors(Scene, Colors);
            if (!Expected)
            {
                EXPECT_EQ(Index, -1);
                EXPECT_EQ(Drawn.Count, 0);
                return;
            }
            // An ASSERT inside the lambda leaves only the lambda, so a missing child skips its
            // remaining checks while the test goes on. Children are recorded after the panel and
            // point back to its index.
            ASSERT_GT(Index, PanelIndex);
            EXPECT_EQ(Paint.Widgets[static_cast<size_t>(Index)].ParentIndex, PanelIndex);
            EXPECT_EQ(Paint.Widgets[static_cast<size_t>(Index)].Rect, *Expected);
            EXPECT_EQ(Drawn.Bounds, *Expected);
            EXPECT_EQ(Drawn.Count, Expected->Width() * Expected->Height());
        };
        Check(First.get(), Case.First, {TextRgb, TextBackRgb});
        Check(Second.get(), Case.Second, {OtherTextRgb, OtherBackRgb});
        const FColorExtent Background = FindColors(Scene, {PanelRgb});
        EXPECT_GT(Background.Count, 0);
        // Intersecting with the panel rectangle changes nothing, so no panel background escapes
        // the panel. Some of it still shows, since the children do not cover the whole panel.
        EXPECT_EQ(IntersectRects(Background.Bounds, PanelRect), Background.Bounds);
    }
}

TEST_F(SlateWidgetTest, TheRenderThreadMatchesEachPaintRecordToItsOwnFrame)
{
    constexpr int32 Frames = 10;
    // Lag 0 to 3 is how many frames the render thread trails the game thread.
    for (int32 Lag = 0; Lag <= 3; ++Lag)
    {
        SCOPED_TRACE("render thread " + std::to_string(Lag) + " frames behind");
        FTestSceneOptions Options;
        Options.RenderThreadLagFrames = Lag;
        FTestEngineScene Scene(Options);
        const std::shared_ptr<SEditableText> Text = MakeText("moving");
        // Added before any tick, so the box is in every painted frame. Widgets.at(0) below relies
        // on it being the only entry.
        Scene.Window->AddOverlayWidget(Text, {10.f, 40.f}, {40.f, 16.f});
        // The box moves three pixels every frame, so a record of another frame
        // describes pixels the back buffer does not have.
        int32 Step = 0;
        // Each host tick moves the box 3 pixels further right. After n ticks it starts at x = 10 +
        // 3n, so no two frames place it alike.
        Scene.Loop.SetHostTick(
            [&](float)
            {
                ++Step;
                Scene.Window->SetOverlayWidgetSlot(Text, {10.f + 3.f * Step, 40.f}, {40.f, 16.f});
            });

        // The paint handler runs on the game thread and the present handler on the render thread,
        // so the shared map needs the mutex.
        std::mutex Mutex;
        std::map<uint64, FIntRect> RectByFrame; // guarded by Mutex
        std::atomic<uint64> LatestPainted{0};
        std::atomic<int32> PaintedOffFrame{0};
        // Written only by the render command below and read only in the present handler, both on
        // the render thread, so it needs no lock.
        uint64 RecordFrameOnRenderThread = 0; // render thread
        FSlateRenderer& Renderer = *FSlateApplication::Get().GetRenderer();
        const FDelegateHandle Painted = Renderer.OnWindowPainted().Add(
            [&](SWindow& Window, const FSlateWindowPaint& Paint)
            {
                // Counts any paint that carries a frame other than the current game frame, arrives
                // off the game thread, or names another window.
                PaintedOffFrame += Paint.FrameNumber != GFrameNumber || !IsInGameThread() ||
                                   &Window != Scene.Window.get();
                {
                    std::lock_guard Lock(Mutex);
                    // Keyed by frame number, so the present handler can find the record of the
                    // very frame it presents even after later frames have been painted.
                    RectByFrame[Paint.FrameNumber] = Paint.Widgets.at(0).Rect;
                }
                LatestPainted = Paint.FrameNumber;
                // Queued right after this frame's paint. The present handler expects this command,
                // and no later one, to have run when the frame is presented.
                EnqueueRenderCommand("RecordFrame", [&, Frame = Paint.FrameNumber]
                                     { RecordFrameOnRenderThread = Frame; });
            });
        std::atomic<int32> Presented{0};
        std::atomic<int32> Mismatches{0};
        std::atomic<int64> MostFramesBehind{-1};
        // Runs on the render thread just before each present, with the back buffer about to be
        // shown.
        const FDelegateHandle Ready = Renderer.OnBackBufferReadyToPresent().Add(
            [&](SWindow&, FRHITexture* BackBuffer)
            {
                ++Presented;
                const uint64 Frame = GFrameNumberRenderThread;
                // How far the game thread's painting has run ahead of the frame being presented.
                // The unsigned difference is taken as signed.
                MostFramesBehind = std::max<int64>(
                    MostFramesBehind, static_cast<int64>(LatestPainted.load() - Frame));
                FIntRect Rect;
                {
                    std::lock_guard Lock(Mutex);
                    const auto Found = RectByFrame.find(Frame);
                    // A missing record for this frame, or a render-thread frame that differs from
                    // it, counts as a mismatch.
                    if (Found == RectByFrame.end() || RecordFrameOnRenderThread != Frame)
                    {
                        ++Mismatches;
                        return;
                    }
                    Rect = Found->second;
                }
                const auto Blue = [&](int32 X)
                {
                    // Above the glyphs: only the box's background is there.
                    const uint8* P = BackBuffer->GetRow(Rect.Min.Y + 1) + X * 4;
                    return FRgb{P[2], P[1], P[0]} == TextBackRgb;
                };
                // The box's first and last columns, and neither neighbour.
                if (!Blue(Rect.Min.X) || !Blue(Rect.Max.X - 1) || Blue(Rect.Min.X - 1) ||
                    Blue(Rect.Max.X))
                {
                    ++Mismatches;
                }
            });
        Scene.Tick(Frames);
        FlushRenderingCommands();
        Renderer.OnWindowPainted().Remove(Painted);
        Renderer.OnBackBufferReadyToPresent().Remove(Ready);

        // Every frame is presented once, every present matches its own frame's record, and every
        // paint came on the game thread for the current frame and this window.
        EXPECT_EQ(Presented.load(), Frames);
        EXPECT_EQ(Mismatches.load(), 0);
        EXPECT_EQ(PaintedOffFrame.load(), 0);
        // The game thread really had painted later frames when each was presented.
        EXPECT_GE(MostFramesBehind.load(), Lag);
    }
}

TEST_F(SlateWidgetTest, TheFocusedTextTakesTheTypingAndTheGameDoesNot)
{
    namespace Codes = EPlatformKeyCodes;
    struct FKeyPress
    {
        int32 KeyCode;
        uint32 Character;
    };
    struct FCase
    {
        const char* Name;
        std::vector<FKeyPress> Keys;
        FString Expected;
    };
    // Each press carries a key code and the character it produced, and the text takes the
    // character, so '1' with '!' adds "!". Backspace removes the last character and does nothing
    // on empty text, while Enter and Tab add nothing. Characters sent with key code 0 are stored
    // as their multi-byte encoding, and backspace removes every byte of the last one.
    const FCase Cases[] = {
        {"letters", {{'H', 'h'}, {'I', 'i'}, {Codes::Space, ' '}, {'1', '!'}}, "hi !"},
        {"backspace", {{'A', 'a'}, {'B', 'b'}, {Codes::BackSpace, 0x08}}, "a"},
        {"backspace on nothing", {{Codes::BackSpace, 0x08}, {'A', 'a'}}, "a"},
        {"control characters", {{Codes::Enter, '\r'}, {Codes::Tab, '\t'}, {'A', 'a'}}, "a"},
        {"beyond ASCII",
         {{0, 0xE9}, {0, 0x1F600}, {0, 0x4E2D}},
         "\xC3\xA9\xF0\x9F\x98\x80\xE4\xB8\xAD"},
        {"backspace takes a whole character",
         {{0, 0xE9}, {0, 0x1F600}, {Codes::BackSpace, 0x08}},
         "\xC3\xA9"},
    };
    FTestEngineScene Scene;
    // Counts key events that reach the game. It must stay 0 while a text box has focus.
    int32 GameKeys = 0;
    Scene.Client->OnGameInput.Add(
        [&](const FGameInputEvent& Event)
        { GameKeys += Event.Kind == FGameInputEvent::EKind::Key ? 1 : 0; });
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const std::shared_ptr<SEditableText> Text = MakeText("");
        // Each case gets a new box, added and then removed, so text from an earlier case cannot
        // carry over.
        Scene.Window->AddOverlayWidget(Text, {40.f, 30.f}, {80.f, 16.f});
        ASSERT_TRUE(FSlateApplication::Get().SetKeyboardFocus(Text));
        EXPECT_EQ(FSlateApplication::Get().GetKeyboardFocusedWidget(), Text);
        for (const FKeyPress& Key : Case.Keys)
        {
            Type(Key.KeyCode, Key.Character);
        }
        // Ticks before reading the text, so the typed keys have been handled.
        Scene.Tick();
        EXPECT_EQ(Text->GetText(), Case.Expected);
        EXPECT_EQ(GameKeys, 0);
        Scene.Window->RemoveOverlayWidget(Text);
    }

    // Without focus the keys are the game's again.
    const std::shared_ptr<SEditableText> Text = MakeText("kept");
    Scene.Window->AddOverlayWidget(Text, {40.f, 30.f}, {80.f, 16.f});
    FSlateApplication::Get().SetKeyboardFocus(Text);
    // Clearing focus gives the keys back to the game.
    FSlateApplication::Get().ClearKeyboardFocus();
    EXPECT_EQ(FSlateApplication::Get().GetKeyboardFocusedWidget(), nullptr);
    Type('A', 'a');
    Scene.Tick();
    EXPECT_EQ(Text->GetText(), "kept");
    EXPECT_EQ(GameKeys, 2); // press and release

    // A widget that does not take focus cannot have it, and a destroyed one loses it.
    FSlateApplication::Get().SetKeyboardFocus(Text);
    // A panel refuses focus: the call fails and the current focus stays.
    EXPECT_FALSE(FSlateApplication::Get().SetKeyboardFocus(std::make_shared<SPanel>()));
    EXPECT_EQ(FSlateApplication::Get().GetKeyboardFocusedWidget(), Text);
    {
        const std::shared_ptr<SEditableText> Doomed = MakeText("");
        // Focus does not keep the widget alive. Once Doomed leaves scope the focused widget reads
        // as null, and typing reaches the game again, whose press and release bring the count to
        // 4.
        FSlateApplication::Get().SetKeyboardFocus(Doomed);
    }
    EXPECT_EQ(FSlateApplication::Get().GetKeyboardFocusedWidget(), nullptr);
    Type('A', 'a');
    Scene.Tick();
    EXPECT_EQ(GameKeys, 4);
}

TEST_F(SlateWidgetTest, TextDrawsAGlyphPerCharacterAndAPasswordOnlyBullets)
{
    FTestEngineScene Scene;
    const std::shared_ptr<SEditableText> Text = MakeText("");
    Scene.Window->AddOverlayWidget(Text, {40.f, 30.f}, {80.f, 16.f});
    const FIntRect Rect{40, 30, 120, 46};
    // Sets the text and password mode, paints a frame and captures the box's 80 x 16 pixels.
    const auto Draw = [&](const FString& Value, bool bPassword)
    {
        Text->SetText(Value);
        Text->SetIsPassword(bPassword);
        Scene.Tick();
        FlushRenderingCommands();
        return CapturePixels(Scene, Rect);
    };
    const auto TextPixels = [](const std::vector<FRgb>& Pixels)
    { return std::count(Pixels.begin(), Pixels.end(), TextRgb); };

    // Every letter draws differently; as a password every letter draws the same.
    std::set<std::vector<FRgb>> Plain;
    std::set<std::vector<FRgb>> Hidden;
    for (char Letter = 'a'; Letter <= 'z'; ++Letter)
    {
        const std::vector<FRgb> Shown = Draw(FString(1, Letter), false);
        EXPECT_GT(TextPixels(Shown), 0) << Letter;
        Plain.insert(Shown);
        Hidden.insert(Draw(FString(1, Letter), true));
    }
    // Twenty-six different captures mean each letter has its own glyph. One password capture means
    // a single bullet shape, and it differs from every letter.
    EXPECT_EQ(Plain.size(), 26u);
    ASSERT_EQ(Hidden.size(), 1u);
    EXPECT_EQ(Plain.count(*Hidden.begin()), 0u);

    // A bullet per character, whatever the characters.
    const std::vector<FRgb> TwoBullets = Draw("ab", true);
    EXPECT_EQ(Draw("zq", true), TwoBullets);
    // Glyph pixel counts grow with the number of characters, so each bullet is drawn whole and
    // bullets do not overlap. Swapping letters in plain text changes the pixels, so character
    // order matters.
    EXPECT_EQ(TextPixels(TwoBullets), 2 * TextPixels(*Hidden.begin()));
    EXPECT_EQ(TextPixels(Draw("abc", true)), 3 * TextPixels(*Hidden.begin()));
    EXPECT_NE(Draw("ab", false), Draw("ba", false));

    // What the user types into a password box is drawn as bullets too.
    Text->SetText("");
    Text->SetIsPassword(true);
    FSlateApplication::Get().SetKeyboardFocus(Text);
    Type('Z', 'z');
    Type('Q', 'q');
    // This tick applies the typed keys; the next one paints after focus is cleared.
    Scene.Tick();
    FSlateApplication::Get().ClearKeyboardFocus(); // no caret in the comparison
    Scene.Tick();
    FlushRenderingCommands();
    EXPECT_EQ(Text->GetText(), "zq");
    // Typed text draws exactly like the same text set directly: one bullet per character.
    EXPECT_EQ(CapturePixels(Scene, Rect), TwoBullets);
}

TEST_F(SlateWidgetTest, APressFocusesTheTopmostWidgetUnderItOrGoesToTheGame)
{
    // Window at (300, 200) on the desktop. Panel at (30, 20), 100 x 60, with texts A at
    // (4, 4) and B at (4, 30), 60 x 16 each; text C at (100, 70), 40 x 16, added after
    // the panel and so over its lower right corner.
    enum class ETarget
    {
        A,
        B,
        C,
        Game,
    };
    struct FCase
    {
        const char* Name;
        FVector2D At; // window pixels
        float ScrollY;
        bool bTouch;
        ETarget Expected;
        // Where a mouse button is released, when not where it was pressed.
        std::optional<FVector2D> ReleaseAt = std::nullopt;
    };
    // B sits at 34..94, 50..66, so 90, 55 is on B. C at 100..140, 70..86 overlaps the panel's
    // 30..130, 20..80 and wins there by being added later. 80, 70 is below B inside the panel,
    // which takes no focus, so that press goes to the game. Scrolled 30, B moves to 20..36 and
    // takes 40, 30 while A is culled. Scrolled -50, A lies at 74..90 but the panel cuts it at 80,
    // so 40, 85 reaches the game.
    const FCase Cases[] = {
        {"on A", {40.0, 30.0}, 0.f, false, ETarget::A},
        {"on B", {90.0, 55.0}, 0.f, false, ETarget::B},
        {"on C over the panel", {110.0, 75.0}, 0.f, false, ETarget::C},
        {"on C outside the panel", {135.0, 82.0}, 0.f, false, ETarget::C},
        {"on the panel's background", {80.0, 70.0}, 0.f, false, ETarget::Game},
        {"on the viewport", {20.0, 95.0}, 0.f, false, ETarget::Game},
        {"where A was before scrolling", {40.0, 30.0}, 30.f, false, ETarget::B},
        {"under A where the panel clips it", {40.0, 85.0}, -50.f, false, ETarget::Game},
        {"a touch on B", {90.0, 55.0}, 0.f, true, ETarget::B},
        {"a touch on the panel's background", {80.0, 70.0}, 0.f, true, ETarget::Game},
        // A press's release goes where the press went.
        {"pressed on A, released on the viewport",
         {40.0, 30.0},
         0.f,
         false,
         ETarget::A,
         FVector2D{20.0, 95.0}},
        {"pressed on the viewport, released on A",
         {20.0, 95.0},
         0.f,
         false,
         ETarget::Game,
         FVector2D{40.0, 30.0}},
    };
    FTestEngineScene Scene;
    auto Panel = std::make_shared<SPanel>();
    Panel->SetBackgroundColor(ToLinear(PanelRgb));
    const std::shared_ptr<SEditableText> A = MakeText("a");
    const std::shared_ptr<SEditableText> B = MakeText("b");
    const std::shared_ptr<SEditableText> C = MakeText("c");
    Panel->AddSlot(A, {4.f, 4.f}, {60.f, 16.f});
    Panel->AddSlot(B, {4.f, 30.f}, {60.f, 16.f});
    Scene.Window->AddOverlayWidget(Panel, {30.f, 20.f}, {100.f, 60.f});
    Scene.Window->AddOverlayWidget(C, {100.f, 70.f}, {40.f, 16.f});
    std::vector<FGameInputEvent> GameEvents;
    Scene.Client->OnGameInput.Add([&](const FGameInputEvent& Event)
                                  { GameEvents.push_back(Event); });
    // Game maps to no widget: a press that goes to the game leaves nothing focused.
    const std::map<ETarget, std::shared_ptr<SWidget>> Widgets{
        {ETarget::A, A}, {ETarget::B, B}, {ETarget::C, C}, {ETarget::Game, nullptr}};

    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Panel->SetScrollOffset({0.f, Case.ScrollY});
        // Presses are hit-tested against the last paint: paint the scroll first.
        Scene.Tick();
        // Focus starts somewhere else than where the press should put it.
        FSlateApplication::Get().SetKeyboardFocus(Case.Expected == ETarget::C ? A : C);
        // Cleared after focus is set, so only this press's events are counted.
        GameEvents.clear();
        // The synthetic OS input works in desktop coordinates, so the window's position is added.
        const FVector2D Desktop = Scene.GetOptions().WindowPosition + Case.At;
        if (Case.bTouch)
        {
            // A touch is hit-tested like a mouse press. On B it focuses B, and on the panel
            // background it sends both events to the game.
            Os().TouchStart(0, Desktop, 0.5f);
            Os().TouchEnd(0, Desktop);
        }
        else
        {
            Os().SetCursorPosition(Desktop);
            Os().PressMouseButton(EMouseButtons::Left);
            if (Case.ReleaseAt)
            {
                // The cursor moves before the release, so the release lands somewhere other than
                // the press.
                Os().SetCursorPosition(Scene.GetOptions().WindowPosition + *Case.ReleaseAt);
            }
            Os().ReleaseMouseButton(EMouseButtons::Left);
        }
        Scene.Tick();
        // Because focus started elsewhere, passing shows the press moved focus to the expected
        // text or cleared it.
        EXPECT_EQ(FSlateApplication::Get().GetKeyboardFocusedWidget(), Widgets.at(Case.Expected));
        // The game sees both the press and the release, or neither.
        EXPECT_EQ(GameEvents.size(), Case.Expected == ETarget::Game ? 2u : 0u);
    }
}

TEST_F(SlateWidgetTest, AFramePresentedWithoutAPaintPassShowsTheLastDrawList)
{
    FTestEngineScene Scene;
    const std::shared_ptr<SEditableText> Text = MakeText("cached");
    Scene.Window->AddOverlayWidget(Text, {20.f, 30.f}, {40.f, 16.f});
    FSlateRenderer& Renderer = *FSlateApplication::Get().GetRenderer();
    int32 Paints = 0;
    const FDelegateHandle Painted =
        Renderer.OnWindowPainted().Add([&](SWindow&, const FSlateWindowPaint&) { ++Paints; });
    std::mutex Mutex;
    std::vector<uint64> PresentedFrames; // guarded by Mutex
    const FDelegateHandle Ready = Renderer.OnBackBufferReadyToPresent().Add(
        [&](SWindow&, FRHITexture*)
        {
            std::lock_guard Lock(Mutex);
            PresentedFrames.push_back(GFrameNumberRenderThread);
        });
    // Flushes so the render thread has composed the frame, then gives the bounds of the first
    // box's colours.
    const auto DrawnAt = [&]
    {
        FlushRenderingCommands();
        return FindColors(Scene, {TextRgb, TextBackRgb}).Bounds;
    };

    Scene.Tick();
    const uint64 PaintedFrame = Scene.Window->GetLastPaint()->FrameNumber;
    EXPECT_EQ(DrawnAt(), FIntRect(20, 30, 60, 46));

    Scene.Window->SetOverlayWidgetSlot(Text, {90.f, 30.f}, {40.f, 16.f});
    // The next two frames are presented without a paint pass. The box, though moved to 90, 30,
    // still draws at 20, 30 from the last draw list, and no paint event fires.
    FSlateApplication::Get().PresentWithoutPaintForFrames(2);
    Scene.Tick(2);
    EXPECT_EQ(DrawnAt(), FIntRect(20, 30, 60, 46));
    EXPECT_EQ(Paints, 1);
    EXPECT_EQ(Scene.Window->GetLastPaint()->FrameNumber, PaintedFrame);
    // Three presents in all, for consecutive frame numbers: render-thread frames advance even
    // without painting.
    EXPECT_EQ(Scene.Window->GetViewportRHI()->GetPresentCount(), 3u);
    {
        std::lock_guard Lock(Mutex);
        EXPECT_EQ(PresentedFrames,
                  (std::vector<uint64>{PaintedFrame, PaintedFrame + 1, PaintedFrame + 2}));
    }

    Scene.Tick();
    // The next tick paints again and shows the move. Its record carries the current frame number,
    // three after the first paint.
    EXPECT_EQ(DrawnAt(), FIntRect(90, 30, 130, 46));
    EXPECT_EQ(Paints, 2);
    EXPECT_EQ(Scene.Window->GetLastPaint()->FrameNumber, PaintedFrame + 3);
    Renderer.OnWindowPainted().Remove(Painted);
    Renderer.OnBackBufferReadyToPresent().Remove(Ready);
}
