// Nothing private ever reaches a captured pixel. Private widgets and a private
// rectangle the game draws are filled with a pattern no other content has (only it
// is this blue) and move tens of pixels every frame, appear and disappear, while the
// render thread runs up to three frames behind and the GPU completes work up to three
// frames later, on both readback paths, downscaled from 1080p to 360p and at native
// size. Every delivered frame is checked raw (outside the filled regions it must equal
// a frame with nothing private on screen, inside them it must be the fill) and as a
// JPEG decoded by libjpeg-turbo (no pattern pixel anywhere).
#include "CapturePipelineTestFixture.h"
#include "Clock.h"
#include "JpegOracle.h"
#include "QuorvexJpegEncoder.h"
#include "SEditableText.h"
#include "SWidget.h"
#include "SlateApplication.h"
#include "Viewport.h"

namespace
{
// The scene's blue never passes 127 and the window, the masks and the scene mix only
// those: a pixel this blue or bluer shows the pattern. Both of the pattern's colours
// are fully blue, so even JPEG's blur of it stays near 255, while JPEG's ringing at
// the scene's sharpest edges can lift a pixel some way past 127: decoded frames are
// read with the higher floor.
constexpr uint8 PatternBlueFloor = 190;
constexpr uint8 DecodedPatternBlueFloor = 235;
const FLinearColor PatternBlue{0.f, 0.f, 1.f, 1.f};
const FLinearColor PatternWhite{1.f, 1.f, 1.f, 1.f};
constexpr int32 Cell = 6;

int32 CountPatternPixels(const std::vector<uint8>& Rgb, uint8 Floor = PatternBlueFloor)
{
    int32 Count = 0;
    for (size_t At = 0; At + 2 < Rgb.size(); At += 3)
    {
        Count += Rgb[At + 2] >= Floor ? 1 : 0;
    }
    return Count;
}

// A widget drawn as a checker of the pattern's two colours.
class SPatternWidget : public SWidget
{
public:
    void OnPaint(const FGeometry& Geometry, FSlateDrawElementList& Out) const override
    {
        const FIntRect Rect = RoundGeometryToPixels(Geometry);
        for (int32 Y = Rect.Min.Y; Y < Rect.Max.Y; Y += Cell)
        {
            for (int32 X = Rect.Min.X; X < Rect.Max.X; X += Cell)
            {
                const bool bBlue = ((X - Rect.Min.X) / Cell + (Y - Rect.Min.Y) / Cell) % 2 == 0;
                Out.AddBox(
                    FIntRect(X, Y, std::min(X + Cell, Rect.Max.X), std::min(Y + Cell, Rect.Max.Y)),
                    bBlue ? PatternBlue : PatternWhite);
            }
        }
    }
};

struct FPrivacyCase
{
    ERHIInterfaceType Interface;
    int32 RenderLagFrames;
    int32 GpuLatencyFrames;
    bool bDownscaled; // 1080p to 640x360, else the native 1920x1080
};

void PrintTo(const FPrivacyCase& Case, std::ostream* Out)
{
    *Out << (Case.Interface == ERHIInterfaceType::D3D12 ? "D3D12" : "generic") << " lag "
         << Case.RenderLagFrames << " latency " << Case.GpuLatencyFrames
         << (Case.bDownscaled ? " to 360p" : " native");
}

std::string CaseName(const ::testing::TestParamInfo<FPrivacyCase>& Info)
{
    const FPrivacyCase& Case = Info.param;
    return std::string(Case.Interface == ERHIInterfaceType::D3D12 ? "D3D12" : "Generic") + "Lag" +
           std::to_string(Case.RenderLagFrames) + "Latency" +
           std::to_string(Case.GpuLatencyFrames) + (Case.bDownscaled ? "To360p" : "Native");
}

// Where the game draws its private rectangle in frame Frame (viewport pixels): the host
// sets the same rectangle for the same frame.
FIntRect GameRectOf(uint64 Frame)
{
    const int32 X = 40 + static_cast<int32>((Frame * 29) % 700);
    return {X, 300, X + 100, 380};
}
} // namespace

class PrivacyMaskPixels : public CapturePipelineTestBase,
                          public ::testing::WithParamInterface<FPrivacyCase>
{
protected:
    void SetUp() override
    {
        CapturePipelineTestBase::SetUp();
        FTestSceneOptions Options;
        Options.Interface = GetParam().Interface;
        Options.RenderThreadLagFrames = GetParam().RenderLagFrames;
        Options.GpuLatencyFrames = GetParam().GpuLatencyFrames;
        Options.WindowSize = {1920, 1080};
        Options.ViewportPosition = {0.f, 0.f};
        Options.ViewportSlotSize = {1920.f, 1080.f};
        // Drawn 1:1, so the window's composition is a copy, as the capture's 3:1 downscale is.
        Options.ViewportSize = {1920, 1080};
        Options.OverlaySize = {0.f, 0.f};
        StartScene(Options);
        // The game draws its rectangle with the pattern where the frame's number puts it.
        Scene->Client->SetSceneRenderer([this](FRHICommandListImmediate&, FRHITexture& Target,
                                               uint64 Frame) { DrawScene(Target, Frame); });
        Scene->Loop.SetHostTick(
            [this](float)
            {
                MoveEverything(Scene->Loop.GetFrameCount());
                Pipeline->TickReadback();
            });
        Scene->Window->AddOverlayWidget(Sliding, {100.f, 200.f}, {240.f, 120.f});
        Scene->Window->AddOverlayWidget(Blinking, {900.f, 600.f}, {180.f, 90.f});
    }

    // Render thread.
    void DrawScene(FRHITexture& Target, uint64 Frame) const
    {
        const FIntRect Private = GameRectOf(Frame);
        for (int32 Y = 0; Y < Target.GetSizeY(); ++Y)
        {
            uint8* Row = Target.GetRow(Y);
            for (int32 X = 0; X < Target.GetSizeX(); ++X)
            {
                std::array<uint8, 3> Rgb = FTestEngineScene::ScenePixel(X, Y);
                const bool bInside = bGameDrawsRect.load() && X >= Private.Min.X &&
                                     X < Private.Max.X && Y >= Private.Min.Y && Y < Private.Max.Y;
                if (bInside)
                {
                    const bool bBlue = ((X / Cell) + (Y / Cell)) % 2 == 0;
                    Rgb = bBlue ? std::array<uint8, 3>{0, 0, 255}
                                : std::array<uint8, 3>{255, 255, 255};
                }
                Row[X * 4 + 0] = Rgb[2], Row[X * 4 + 1] = Rgb[1], Row[X * 4 + 2] = Rgb[0];
                Row[X * 4 + 3] = 255;
            }
        }
    }

    // Game thread, every frame before it is painted: the widgets and the rectangle move
    // tens of pixels; one of the widgets shows for three frames, then hides for three.
    void MoveEverything(uint64 Frame)
    {
        if (!bMoving)
        {
            return;
        }
        const float SlideX = 100.f + static_cast<float>((Frame * 37) % 1500);
        Scene->Window->SetOverlayWidgetSlot(Sliding, {SlideX, 200.f + (Frame % 2) * 11.f},
                                            {240.f, 120.f});
        Blinking->SetVisibility((Frame / 3) % 2 == 0);
        Scene->Window->SetOverlayWidgetSlot(
            Blinking, {900.f, 600.f + static_cast<float>((Frame * 23) % 300)}, {180.f, 90.f});
        if (bMarkRect)
        {
            Privacy->SetRect("minimap", GameRectOf(Frame));
        }
    }

    void ShowEverythingPrivate()
    {
        bGameDrawsRect = true;
        Sliding->SetVisibility(true);
        Blinking->SetVisibility(true);
        bMoving = true;
    }

    int32 TargetWidth() const { return GetParam().bDownscaled ? 640 : 0; }
    int32 TargetHeight() const { return GetParam().bDownscaled ? 360 : 0; }

    static bool InsideAny(const FQuorvexPrivateRegions& Regions, int32 X, int32 Y)
    {
        for (int32 Index = 0; Index < Regions.Count; ++Index)
        {
            const FIntRect& R = Regions.Rects[static_cast<size_t>(Index)];
            if (X >= R.Min.X && X < R.Max.X && Y >= R.Min.Y && Y < R.Max.Y)
            {
                return true;
            }
        }
        return false;
    }

    // The frame as the SDK would store it, decoded by the oracle.
    static FDecodedJpeg EncodeAndDecode(const FCapturedFrame& Frame)
    {
        std::vector<uint8> Jpeg;
        const bool bEncoded = FQuorvexJpegEncoder::Encode(
            [&Frame](int32 Row) -> const uint8*
            { return Frame.Rgb.data() + static_cast<size_t>(Row) * Frame.Width * 3; },
            Frame.Width, Frame.Height, 85, Jpeg);
        FDecodedJpeg Decoded;
        EXPECT_TRUE(bEncoded && DecodeJpeg(Jpeg, Decoded));
        return Decoded;
    }

    std::shared_ptr<SPatternWidget> Sliding = std::make_shared<SPatternWidget>();
    std::shared_ptr<SPatternWidget> Blinking = std::make_shared<SPatternWidget>();
    std::atomic<bool> bGameDrawsRect{false}; // read on the render thread
    bool bMoving = false;
    bool bMarkRect = false;
};

TEST_P(PrivacyMaskPixels, NoPrivatePixelIsCapturedAndEverythingElseIsUnchanged)
{
    FScopedFrozenClock Clock;
    // With nothing private on screen: the frame every masked one is compared with.
    Sliding->SetVisibility(false);
    Blinking->SetVisibility(false);
    const std::shared_ptr<FCapturedFrame> Clean =
        CaptureOneRunningFrames(TargetWidth(), TargetHeight());
    ASSERT_TRUE(Clean->bDelivered.load());
    ASSERT_EQ(CountPatternPixels(Clean->Rgb), 0) << "the scene itself looks like the pattern";
    EXPECT_EQ(Clean->Masked.Count, 0);

    // Unmarked, the pattern is captured: the oracle sees it when it is there.
    ShowEverythingPrivate();
    const std::shared_ptr<FCapturedFrame> Unmarked =
        CaptureOneRunningFrames(TargetWidth(), TargetHeight());
    ASSERT_TRUE(Unmarked->bDelivered.load());
    ASSERT_GT(CountPatternPixels(Unmarked->Rgb), 100);
    ASSERT_GT(CountPatternPixels(EncodeAndDecode(*Unmarked).Rgb, DecodedPatternBlueFloor), 100);

    Privacy->MarkWidget(Sliding);
    Privacy->MarkWidget(Blinking);
    bMarkRect = true;
    for (int32 Request = 0; Request < 3; ++Request)
    {
        const std::shared_ptr<FCapturedFrame> Frame =
            CaptureOneRunningFrames(TargetWidth(), TargetHeight());
        ASSERT_TRUE(Frame->bDelivered.load()) << "request " << Request;
        ASSERT_EQ(Frame->Rgb.size(), Clean->Rgb.size());
        ASSERT_GE(Frame->Masked.Count, 2) << "request " << Request;
        EXPECT_EQ(CountPatternPixels(Frame->Rgb), 0) << "request " << Request;
        int32 Changed = 0;
        int32 NotFilled = 0;
        for (int32 Y = 0; Y < Frame->Height; ++Y)
        {
            for (int32 X = 0; X < Frame->Width; ++X)
            {
                const size_t At = (static_cast<size_t>(Y) * Frame->Width + X) * 3;
                const uint8* Got = &Frame->Rgb[At];
                if (InsideAny(Frame->Masked, X, Y))
                {
                    NotFilled += (Got[0] == 51 && Got[1] == 51 && Got[2] == 51) ? 0 : 1;
                }
                else
                {
                    Changed += std::equal(Got, Got + 3, &Clean->Rgb[At]) ? 0 : 1;
                }
            }
        }
        EXPECT_EQ(Changed, 0) << "pixels outside the masks differ, request " << Request;
        EXPECT_EQ(NotFilled, 0) << "request " << Request;
        const FDecodedJpeg Decoded = EncodeAndDecode(*Frame);
        EXPECT_EQ(CountPatternPixels(Decoded.Rgb, DecodedPatternBlueFloor), 0)
            << "request " << Request;
    }
    EXPECT_EQ(Pipeline->GetPrivacyDropCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryPathLagLatencyAndSize, PrivacyMaskPixels,
                         ::testing::Values(FPrivacyCase{ERHIInterfaceType::Vulkan, 0, 0, true},
                                           FPrivacyCase{ERHIInterfaceType::Vulkan, 1, 2, true},
                                           FPrivacyCase{ERHIInterfaceType::Vulkan, 2, 3, false},
                                           FPrivacyCase{ERHIInterfaceType::Vulkan, 3, 1, true},
                                           FPrivacyCase{ERHIInterfaceType::Vulkan, 3, 3, false},
                                           FPrivacyCase{ERHIInterfaceType::D3D12, 0, 3, false},
                                           FPrivacyCase{ERHIInterfaceType::D3D12, 1, 0, true},
                                           FPrivacyCase{ERHIInterfaceType::D3D12, 2, 1, true},
                                           FPrivacyCase{ERHIInterfaceType::D3D12, 3, 2, false},
                                           FPrivacyCase{ERHIInterfaceType::D3D12, 3, 3, true}),
                         CaseName);

// ---- When the regions of a frame are not known ----

class PrivacyMaskFailClosed : public CapturePipelineTestBase
{
protected:
    void SetUp() override
    {
        CapturePipelineTestBase::SetUp();
        FTestSceneOptions Options;
        Options.RenderThreadLagFrames = 2;
        Options.OverlaySize = {0.f, 0.f};
        StartScene(Options);
        Scene->Window->AddOverlayWidget(Widget, {30.f, 20.f}, {40.f, 30.f});
    }

    // Requests a frame whose present comes without a paint pass, and runs frames until
    // the request is over.
    std::shared_ptr<FCapturedFrame> CaptureWithoutPaint()
    {
        auto Frame = std::make_shared<FCapturedFrame>();
        Pipeline->RequestFrame(0, 0, Recorder(Frame));
        FSlateApplication::Get().PresentWithoutPaintForFrames(1);
        EXPECT_TRUE(RunFramesUntil([&] { return !Pipeline->IsFrameInFlight(); }));
        FlushRenderingCommands();
        FTaskGraph::WaitForBackgroundIdle();
        return Frame;
    }

    std::shared_ptr<SPatternWidget> Widget = std::make_shared<SPatternWidget>();
};

TEST_F(PrivacyMaskFailClosed, AFramePresentedWithoutItsPaintPassIsDroppedAndCounted)
{
    FScopedFrozenClock Clock;
    Privacy->MarkWidget(Widget);
    for (int32 Round = 1; Round <= 2; ++Round)
    {
        const std::shared_ptr<FCapturedFrame> Frame = CaptureWithoutPaint();
        EXPECT_FALSE(Frame->bDelivered.load()) << "round " << Round;
        EXPECT_EQ(Pipeline->GetPrivacyDropCount(), Round);
    }
    EXPECT_EQ(Log.Count("QuorvexSDK: Frame dropped: the private regions of the frame being "
                        "captured were not known (no paint pass for it); nothing of it was read "
                        "back. Subsequent occurrences are counted in the recording summary."),
              1);
    // Dropping is not the watchdog's timeout, and the next painted frame goes out masked.
    EXPECT_EQ(Pipeline->GetReadbackTimeoutCount(), 0);
    const std::shared_ptr<FCapturedFrame> Next = CaptureOneRunningFrames();
    ASSERT_TRUE(Next->bDelivered.load());
    EXPECT_EQ(Next->Masked.Count, 1);
    EXPECT_EQ(CountPatternPixels(Next->Rgb), 0);
}

TEST_F(PrivacyMaskFailClosed, WithNothingPrivateAFrameWithoutPaintIsCapturedAsBefore)
{
    FScopedFrozenClock Clock;
    const std::shared_ptr<FCapturedFrame> Frame = CaptureWithoutPaint();
    EXPECT_TRUE(Frame->bDelivered.load());
    EXPECT_EQ(Frame->Masked.Count, 0);
    EXPECT_EQ(Pipeline->GetPrivacyDropCount(), 0);
}

TEST_F(PrivacyMaskFailClosed, MoreRegionsThanAFrameCarriesDropTheFrame)
{
    FScopedFrozenClock Clock;
    for (int32 Index = 0; Index <= FQuorvexPrivateRegions::MaxRegions; ++Index)
    {
        Privacy->SetRect("r" + std::to_string(Index),
                         {Index % 20, Index / 20, Index % 20 + 1, Index / 20 + 1});
    }
    auto Frame = std::make_shared<FCapturedFrame>();
    Pipeline->RequestFrame(0, 0, Recorder(Frame));
    ASSERT_TRUE(RunFramesUntil([&] { return !Pipeline->IsFrameInFlight(); }));
    FTaskGraph::WaitForBackgroundIdle();
    EXPECT_FALSE(Frame->bDelivered.load());
    EXPECT_EQ(Pipeline->GetPrivacyDropCount(), 1);
}

// Text boxes are private unless the host says otherwise: a box drawing its text in the
// pattern's colour is captured only when the default is off.
TEST_F(PrivacyMaskFailClosed, EditableTextIsMaskedByDefaultUnlessSwitchedOff)
{
    FScopedFrozenClock Clock;
    Scene->Window->RemoveOverlayWidget(Widget);
    auto Box = std::make_shared<SEditableText>();
    Box->SetText("hunter2");
    Box->SetTextColor(PatternBlue);
    Box->SetBackgroundColor(PatternWhite);
    Scene->Window->AddOverlayWidget(Box, {30.f, 20.f}, {90.f, 20.f});
    for (const bool bMask : {true, false})
    {
        Privacy->SetMaskEditableText(bMask);
        const std::shared_ptr<FCapturedFrame> Frame = CaptureOneRunningFrames();
        ASSERT_TRUE(Frame->bDelivered.load());
        EXPECT_EQ(Frame->Masked.Count, bMask ? 1 : 0);
        EXPECT_EQ(CountPatternPixels(Frame->Rgb) == 0, bMask) << "masked " << bMask;
    }
}

// Without the composite hook frames come from the viewport's own target, which shows no
// Slate widget: the host's rectangles are masked there, at its size and scaled.
class PrivacyMaskViewportPath : public CapturePipelineTestBase
{
protected:
    void SetUp() override
    {
        CapturePipelineTestBase::SetUp();
        FTestSceneOptions Options;
        Options.OverlaySize = {0.f, 0.f};
        StartScene(Options, /*bCompositeHook=*/false);
        Scene->Client->SetSceneRenderer(
            [](FRHICommandListImmediate&, FRHITexture& Target, uint64)
            {
                for (int32 Y = 0; Y < Target.GetSizeY(); ++Y)
                {
                    uint8* Row = Target.GetRow(Y);
                    for (int32 X = 0; X < Target.GetSizeX(); ++X)
                    {
                        const bool bPrivate = X >= 40 && X < 80 && Y >= 30 && Y < 60;
                        const std::array<uint8, 3> Rgb = bPrivate
                                                             ? std::array<uint8, 3>{0, 0, 255}
                                                             : FTestEngineScene::ScenePixel(X, Y);
                        Row[X * 4 + 0] = Rgb[2], Row[X * 4 + 1] = Rgb[1], Row[X * 4 + 2] = Rgb[0];
                        Row[X * 4 + 3] = 255;
                    }
                }
            });
    }
};

TEST_F(PrivacyMaskViewportPath, TheHostsRectanglesAreMaskedInTheViewportsOwnTarget)
{
    FScopedFrozenClock Clock;
    ASSERT_GT(CountPatternPixels(CaptureOneRunningFrames()->Rgb), 0);
    ASSERT_TRUE(Privacy->SetRect("map", {40, 30, 80, 60}));
    for (const FIntPoint Target : {FIntPoint{0, 0}, FIntPoint{64, 48}})
    {
        const std::shared_ptr<FCapturedFrame> Frame = CaptureOneRunningFrames(Target.X, Target.Y);
        ASSERT_TRUE(Frame->bDelivered.load());
        EXPECT_EQ(Frame->Masked.Count, 1);
        EXPECT_EQ(CountPatternPixels(Frame->Rgb), 0) << Target.X << "x" << Target.Y;
    }
}

// A widget marked after the frame was requested but before it was painted is masked:
// what is private comes from the frame's own paint, not from the request.
TEST_F(PrivacyMaskFailClosed, AWidgetMarkedBetweenTheRequestAndThePaintIsMasked)
{
    FScopedFrozenClock Clock;
    auto Frame = std::make_shared<FCapturedFrame>();
    Pipeline->RequestFrame(0, 0, Recorder(Frame));
    Privacy->MarkWidget(Widget);
    ASSERT_TRUE(
        RunFramesUntil([&] { return Frame->bDelivered.load() && !Pipeline->IsFrameInFlight(); }));
    EXPECT_EQ(Frame->Masked.Count, 1);
    EXPECT_EQ(CountPatternPixels(Frame->Rgb), 0);
}
