// Slate and the game viewport inside the engine loop: composition of the viewport
// and the user interface into the back buffer, the present event, the
// viewport-rendered event and the reflected layout of the engine object.
#include "Reflection.h"
#include "RhiCommandList.h"
#include "SEditableText.h"
#include "SPanel.h"
#include "Tasks.h"
#include "TestEngineScene.h"
#include "TestSupport.h"

#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>

namespace
{
// Adds nothing of its own; it only gives these tests FEngineTestBase as their fixture.
class SlateTest : public FEngineTestBase
{
};

// Reads one back-buffer pixel as RGB. Each pixel takes 4 bytes with blue first, so bytes 2, 1 and
// 0 become red, green and blue, and the fourth byte is ignored. Callers flush rendering commands
// first so the frame has been composed.
std::array<uint8, 3> BackBufferRgb(const FTestEngineScene& Scene, int32 X, int32 Y)
{
    const FRHITexture& BackBuffer = *Scene.Window->GetViewportRHI()->GetBackBuffer();
    const uint8* P = BackBuffer.GetRow(Y) + X * 4;
    return {P[2], P[1], P[0]};
}
} // namespace

TEST(SlateGeometryTest, PixelRectanglesRoundHalvesUp)
{
    struct FCase
    {
        FGeometry Geometry;
        FIntRect Expected;
    };
    // The min corner is rounded half up on its own, and the size is rounded separately and added
    // to it. In the second case 10.5 -> 11 and 99.5 -> 100 give a right edge of 111, not the 110
    // that rounding 10.5 + 99.5 would give. Likewise 3.49 -> 3 and 20.5 -> 21 give a bottom of 24.
    const FCase Cases[] = {
        {{{16.f, 8.f}, {128.f, 96.f}, 1.f}, {16, 8, 144, 104}},
        {{{10.5f, 3.49f}, {99.5f, 20.5f}, 1.f}, {11, 3, 111, 24}},
        // 7 x 1.5 = 10.5 -> 11; 33 x 1.5 = 49.5 -> 50.
        {FGeometry{{0.f, 0.f}, {100.f, 100.f}, 1.5f}.MakeChild({7.f, 2.f}, {33.f, 10.f}),
         {11, 3, 61, 18}},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(RoundGeometryToPixels(Case.Geometry), Case.Expected);
    }
}

TEST_F(SlateTest, WindowShowsTheViewportWithTheInterfaceOnTop)
{
    FTestEngineScene Scene;
    Scene.Tick();
    FlushRenderingCommands();
    // Viewport at (16, 8), 128 x 96, drawn 1:1; box at (20, 10), 8 x 4.
    EXPECT_EQ(BackBufferRgb(Scene, 16, 8), FTestEngineScene::ScenePixel(0, 0));
    // Window pixel (x, y) shows scene pixel (x - 16, y - 8). So 143, 103 is the viewport's last
    // pixel 127, 95, and 100, 50 shows 84, 42.
    EXPECT_EQ(BackBufferRgb(Scene, 143, 103), FTestEngineScene::ScenePixel(127, 95));
    EXPECT_EQ(BackBufferRgb(Scene, 100, 50), FTestEngineScene::ScenePixel(84, 42));
    // The 8 x 4 box covers x 20..27 and y 10..13 inclusive. So 27, 13 is its last pixel, and 28,
    // 13 is already the scene, at 12, 5.
    EXPECT_EQ(BackBufferRgb(Scene, 20, 10), FTestEngineScene::OverlayRgb);
    EXPECT_EQ(BackBufferRgb(Scene, 27, 13), FTestEngineScene::OverlayRgb);
    EXPECT_EQ(BackBufferRgb(Scene, 28, 13), FTestEngineScene::ScenePixel(12, 5));
    const std::array<uint8, 3> Background{13, 13, 13};
    // Just left of the viewport's origin, and just past its far corner, lies the window
    // background.
    EXPECT_EQ(BackBufferRgb(Scene, 15, 8), Background);
    EXPECT_EQ(BackBufferRgb(Scene, 144, 104), Background);
    // One tick yields exactly one present, and the RHI recorded no validation errors.
    EXPECT_EQ(Scene.Window->GetViewportRHI()->GetPresentCount(), 1u);
    EXPECT_EQ(GDynamicRHI->GetValidationErrorCount(), 0);
}

TEST_F(SlateTest, BackBufferReadyFiresOnTheRenderThreadBeforeEachPresent)
{
    FTestEngineScene Scene;
    // These are atomics because the handler runs on the render thread while the game thread reads
    // the results after the flush.
    std::atomic<int32> Calls{0};
    std::atomic<bool> bOnRenderThread{true};
    std::atomic<bool> bRightArguments{true};
    std::atomic<uint64> PresentsSeen{0};
    const FDelegateHandle Handle =
        FSlateApplication::Get().GetRenderer()->OnBackBufferReadyToPresent().Add(
            [&](SWindow& Window, FRHITexture* BackBuffer)
            {
                // The flags only ever go from true to false, so one bad call among several is
                // kept.
                bOnRenderThread = bOnRenderThread && IsInRenderingThread();
                bRightArguments = bRightArguments && &Window == Scene.Window.get() &&
                                  BackBuffer == Window.GetViewportRHI()->GetBackBuffer().get();
                // Holds the present count as of the latest call. The value of 2 after three frames
                // shows each call comes before its own frame's present.
                PresentsSeen = Window.GetViewportRHI()->GetPresentCount();
                ++Calls;
            });
    Scene.Tick(3);
    FlushRenderingCommands();
    EXPECT_EQ(Calls.load(), 3);
    EXPECT_TRUE(bOnRenderThread);
    EXPECT_TRUE(bRightArguments);
    EXPECT_EQ(PresentsSeen.load(), 2u); // the third frame was not presented yet

    // Without a back buffer the handler still hears of the present, with null.
    GDynamicRHI->GetTestHooks().bNullBackBuffer = true;
    std::atomic<bool> bGotNull{false};
    FSlateApplication::Get().GetRenderer()->OnBackBufferReadyToPresent().Add(
        [&](SWindow&, FRHITexture* BackBuffer) { bGotNull = BackBuffer == nullptr; });
    // The first handler is still registered, so both handlers hear this frame and both get the
    // null back buffer.
    Scene.Tick();
    FlushRenderingCommands();
    EXPECT_TRUE(bGotNull);
    // The count stays at 3 after a fourth tick, so the frame without a back buffer is not counted
    // as a present.
    EXPECT_EQ(Scene.Window->GetViewportRHI()->GetPresentCount(), 3u);
    FSlateApplication::Get().GetRenderer()->OnBackBufferReadyToPresent().Remove(Handle);
}

TEST_F(SlateTest, ViewportRenderedFollowsTheQueuedSceneDraw)
{
    FTestEngineScene Scene;
    // A plain int suffices because the delegate runs on the game thread, as checked inside it. The
    // flag set by the render command is atomic.
    int32 Calls = 0;
    std::atomic<bool> bSceneWasDrawn{false};
    const FDelegateHandle Handle = UGameViewportClient::ViewportRenderedDelegate.Add(
        [&](FViewport* Viewport)
        {
            ++Calls;
            EXPECT_TRUE(IsInGameThread());
            EXPECT_EQ(Viewport, Scene.Client->GetGameViewport());
            // Work queued now runs after the draw.
            EnqueueRenderCommand("Probe",
                                 [&, Viewport]
                                 {
                                     // Reads back a byte of the viewport's render target. It
                                     // matches only once the scene draw queued before the delegate
                                     // has run.
                                     const FTextureRHIRef RT = Viewport->GetRenderTargetTexture();
                                     bSceneWasDrawn = RT && RT->GetRow(1)[1] == 3;
                                 });
        });
    // Two ticks give two deliveries, each with the client's own game viewport.
    Scene.Tick(2);
    UGameViewportClient::ViewportRenderedDelegate.Remove(Handle);
    EXPECT_EQ(Calls, 2);
    EXPECT_TRUE(bSceneWasDrawn);
}

TEST_F(SlateTest, FindsTheWindowOfEachWidget)
{
    FTestEngineScene Scene;
    FSlateApplication& Slate = FSlateApplication::Get();
    // A second window whose overlay panel holds a panel that holds a text box.
    auto Other = std::make_shared<SWindow>("Other", 64, 64);
    Slate.AddWindow(Other);
    auto Outer = std::make_shared<SPanel>();
    auto Inner = std::make_shared<SPanel>();
    auto Text = std::make_shared<SEditableText>();
    Inner->AddSlot(Text, {1.f, 2.f}, {20.f, 10.f});
    Outer->AddSlot(Inner, {4.f, 4.f}, {30.f, 30.f});
    Outer->SetScrollOffset({0.f, 2.f});
    Other->AddOverlayWidget(Outer, {10.f, 10.f}, {40.f, 40.f});

    // The game viewport widget belongs to the scene's window, and a window counts as its own
    // window.
    EXPECT_EQ(Slate.FindWidgetWindow(Scene.Client->GetGameViewportWidget()), Scene.Window);
    EXPECT_EQ(Slate.FindWidgetWindow(Other), Other);
    for (const std::shared_ptr<SWidget>& Widget :
         {std::shared_ptr<SWidget>(Outer), std::shared_ptr<SWidget>(Inner),
          std::shared_ptr<SWidget>(Text)})
    {
        EXPECT_EQ(Slate.FindWidgetWindow(Widget), Other) << Widget->GetTypeName();
    }
    FGeometry Geometry;
    ASSERT_TRUE(Other->FindWidgetGeometry(*Text, Geometry));
    // The absolute position adds the offsets down the chain and subtracts the scroll. The
    // overlay's 10, 10 plus Inner's slot 4, 4 gives 14, 14. Outer's scroll of 0, 2 moves that to
    // 14, 12, and Text's slot 1, 2 then gives 15, 14. The size stays the slot's 20 x 10.
    EXPECT_EQ(Geometry.GetAbsolutePosition(), (FVector2f{15.f, 14.f}));
    EXPECT_EQ(Geometry.GetLocalSize(), (FVector2f{20.f, 10.f}));

    // Detaching breaks the chain only at that point. The removed text has no window, and its
    // former parent keeps one until the outer panel leaves the window. A widget that was never
    // added has none.
    Inner->RemoveSlot(Text);
    EXPECT_EQ(Slate.FindWidgetWindow(Text), nullptr);
    EXPECT_EQ(Slate.FindWidgetWindow(Inner), Other);
    Other->RemoveOverlayWidget(Outer);
    EXPECT_EQ(Slate.FindWidgetWindow(Inner), nullptr);
    EXPECT_EQ(Slate.FindWidgetWindow(std::make_shared<SViewport>()), nullptr);
}

TEST(ReflectionTest, DescribesTheEngineLayoutAndCanBeToldOtherwise)
{
    // Looks up the property by class and member name. Its registered offset must match the
    // compiled layout of UEngine.
    std::optional<FObjectProperty> Property = FindFProperty("UEngine", "GameViewport");
    ASSERT_TRUE(Property.has_value());
    EXPECT_EQ(Property->GetOffset_ForInternal(),
              static_cast<int32>(offsetof(UEngine, GameViewport)));
    UEngine Engine;
    UGameViewportClient Client(8, 8);
    Engine.GameViewport = &Client;
    // Reading through the property follows that offset inside the given object and returns the
    // pointer stored there.
    EXPECT_EQ(Property->GetObjectPropertyValue_InContainer(&Engine), &Client);

    // Registering under the same name replaces the offset, here with another member's offset.
    FReflectionRegistry::RegisterObjectProperty("UEngine", "GameViewport",
                                                offsetof(UEngine, GameSingleton));
    EXPECT_EQ(FindFProperty("UEngine", "GameViewport")->GetOffset_ForInternal(),
              static_cast<int32>(offsetof(UEngine, GameSingleton)));
    FReflectionRegistry::UnregisterProperty("UEngine", "GameViewport");
    EXPECT_FALSE(FindFProperty("UEngine", "GameViewport").has_value());
    // After the unregister, the reset brings back the engine layout, property included.
    FReflectionRegistry::ResetToEngineLayout();
    EXPECT_TRUE(FindFProperty("UEngine", "GameViewport").has_value());
}
