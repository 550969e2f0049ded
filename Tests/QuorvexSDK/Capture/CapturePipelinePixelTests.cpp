// Pixels through every capture path: the composite and viewport sources, through
// the generic readback and the D3D12-like native readback, in every handled
// format, cropped, clamped, scaled and stretched.
#include "CapturePipelineTestFixture.h"
#include "QuorvexCapturePipelineRows.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace
{
// Used only for the instance names: anything other than D3D12 is named Vulkan, and those are the
// only two parameters.
const char* InterfaceName(ERHIInterfaceType Type)
{
    return Type == ERHIInterfaceType::D3D12 ? "D3D12" : "Vulkan";
}

class CapturePipelinePixelTest : public CapturePipelineTestBase,
                                 public ::testing::WithParamInterface<ERHIInterfaceType>
{
protected:
    FTestSceneOptions Options()
    {
        // Scene options stay at their defaults except for the interface under test.
        FTestSceneOptions Result;
        Result.Interface = GetParam();
        return Result;
    }

    // The last screen pass the pipeline drew.
    static FRHIDrawRecord LastDownscale()
    {
        FRHIDrawRecord Found;
        // A later match replaces an earlier one. When none is found, the default record with an
        // empty PassName comes back, which the same-size viewport check relies on.
        for (const FRHIDrawRecord& Draw : GDynamicRHI->GetRecentDraws())
        {
            if (Draw.PassName == "QuorvexDownscale")
            {
                Found = Draw;
            }
        }
        return Found;
    }
};

bool Near(const std::array<uint8, 3>& A, const std::array<uint8, 3>& B, int32 Tolerance)
{
    for (int32 I = 0; I < 3; ++I)
    {
        // The channels are widened to int32 before subtracting, so the difference can go negative.
        if (std::abs(int32{A[I]} - int32{B[I]}) > Tolerance)
        {
            return false;
        }
    }
    return true;
}
} // namespace

TEST(CapturePipelineRowsTest, ConvertsEachHandledFormatToRgb)
{
    struct FCase
    {
        EPixelFormat Format;
        uint8 Pixel[4];
        std::array<uint8, 3> Rgb;
    };
    // BGRA swaps red and blue, RGBA is copied, and SNORM bytes are copied unchanged, 0x81
    // included. The 10-bit format keeps the top eight bits of each channel, so 0x204 >> 2 = 0x81
    // and 0x3FC >> 2 = 0xFF.
    const FCase Cases[] = {
        {PF_B8G8R8A8, {10, 20, 30, 40}, {30, 20, 10}},
        {PF_R8G8B8A8, {10, 20, 30, 40}, {10, 20, 30}},
        {PF_R8G8B8A8_SNORM, {0x81, 0x7F, 0x00, 0x55}, {0x81, 0x7F, 0x00}},
        // 0x3FF003FF little-endian: R = 0x3FF, G = 0, B = 0x3FF.
        {PF_A2B10G10R10, {0xFF, 0x03, 0xF0, 0x3F}, {255, 0, 255}},
        // R = 0x204, G = 0x0FC, B = 0x3FC: the top 8 bits of each.
        {PF_A2B10G10R10, {0x04, 0xF2, 0xC3, 0xFF}, {0x81, 0x3F, 0xFF}},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(GetPixelFormatString(Case.Format));
        EXPECT_TRUE(IsHandledCaptureFormat(Case.Format));
        // Two identical pixels are converted and only the second is checked, so the conversion
        // must step four bytes in and three bytes out per pixel.
        uint8 Two[8];
        std::memcpy(Two, Case.Pixel, 4);
        std::memcpy(Two + 4, Case.Pixel, 4);
        uint8 Out[6] = {};
        ConvertCaptureRow(Case.Format, Two, Out, 2);
        EXPECT_EQ((std::array<uint8, 3>{Out[3], Out[4], Out[5]}), Case.Rgb);
    }
    EXPECT_FALSE(IsHandledCaptureFormat(PF_A32B32G32R32F));
    EXPECT_FALSE(IsHandledCaptureFormat(PF_Unknown));
}

TEST_P(CapturePipelinePixelTest, CompositeFrameIsTheViewportRectangleWithTheInterface)
{
    // With the composite hook on, the frame is the 128 x 96 viewport rectangle cut from the
    // composited back buffer, so the box drawn over the window shows up in it.
    StartScene(Options());
    const auto Frame = CaptureOne();
    ASSERT_EQ(Frame->Width, 128);
    ASSERT_EQ(Frame->Height, 96);
    ASSERT_EQ(Frame->Rgb.size(), 128u * 96 * 3);
    // The callback runs once, on a worker thread.
    EXPECT_EQ(Frame->Calls.load(), 1);
    EXPECT_TRUE(Frame->bOnWorker);
    // Wall-clock spans cannot be compared exactly; the measured one must sit inside
    // the span the recorder saw.
    EXPECT_GE(Frame->DurationMs, 0);
    EXPECT_LE(Frame->DurationMs, Frame->ElapsedBoundMs);
    // The box sits at (20, 10)-(28, 14) in the window, (4, 2)-(12, 6) in the frame.
    int32 Mismatches = 0;
    for (int32 Y = 0; Y < 96; ++Y)
    {
        for (int32 X = 0; X < 128; ++X)
        {
            // The box moves from (20, 10) in the window to (4, 2) in the frame, so the viewport
            // begins at (16, 8).
            const bool bBox = X >= 4 && X < 12 && Y >= 2 && Y < 6;
            const auto Expected =
                bBox ? FTestEngineScene::OverlayRgb : FTestEngineScene::ScenePixel(X, Y);
            Mismatches += Frame->At(X, Y) != Expected;
        }
    }
    EXPECT_EQ(Mismatches, 0);
    // Size in equals size out, so the pass uses point sampling, a 1:1 copy.
    EXPECT_EQ(LastDownscale().Filter, ESamplerFilter::Point);
    EXPECT_EQ(GDynamicRHI->GetValidationErrorCount(), 0);
}

TEST_P(CapturePipelinePixelTest, ViewportFrameHasTheSceneWithoutTheInterface)
{
    // Without the hook, the frame comes from the viewport render target, which holds the scene but
    // not the box, and a warning says so once.
    StartScene(Options(), /*bCompositeHook=*/false);
    const auto Frame = CaptureOne();
    ASSERT_EQ(Frame->Width, 128);
    ASSERT_EQ(Frame->Height, 96);
    int32 Mismatches = 0;
    for (int32 Y = 0; Y < 96; ++Y)
    {
        for (int32 X = 0; X < 128; ++X)
        {
            Mismatches += Frame->At(X, Y) != FTestEngineScene::ScenePixel(X, Y);
        }
    }
    EXPECT_EQ(Mismatches, 0);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning,
                        "QuorvexSDK: Capturing from the viewport render target: Slate composite "
                        "hook unavailable, game window resolved. Frames will contain the 3D scene "
                        "and HUD canvas but NOT Slate/UMG UI."));
    // Later requests in the same session do not repeat the notice.
    CaptureOne();
    EXPECT_EQ(Log.Count("Capturing from the viewport render target"), 1);
}

TEST_P(CapturePipelinePixelTest, EveryHandledViewportFormatConvertsExactly)
{
    for (const EPixelFormat Format : {PF_B8G8R8A8, PF_R8G8B8A8, PF_R8G8B8A8_SNORM, PF_A2B10G10R10})
    {
        SCOPED_TRACE(GetPixelFormatString(Format));
        FTestSceneOptions SceneOptions = Options();
        // Each handled format is set on the viewport target, so every conversion is checked end to
        // end against the same scene pixels.
        SceneOptions.ViewportFormat = Format;
        StartScene(SceneOptions, /*bCompositeHook=*/false);
        const auto Frame = CaptureOne();
        ASSERT_EQ(Frame->Rgb.size(), 128u * 96 * 3);
        int32 Mismatches = 0;
        for (int32 Y = 0; Y < 96; ++Y)
        {
            for (int32 X = 0; X < 128; ++X)
            {
                Mismatches += Frame->At(X, Y) != FTestEngineScene::ScenePixel(X, Y);
            }
        }
        EXPECT_EQ(Mismatches, 0);
        // The fixture is torn down and the base set up again, so the next StartScene builds a
        // fresh scene with the next format.
        TearDown();
        FEngineTestBase::SetUp();
    }
}

TEST_P(CapturePipelinePixelTest, ResizeIsBilinearAndADifferentAspectIsStretched)
{
    StartScene(Options());
    const auto Half = CaptureOne(64, 48);
    ASSERT_EQ(Half->Width, 64);
    ASSERT_EQ(Half->Height, 48);
    EXPECT_EQ(LastDownscale().Filter, ESamplerFilter::Bilinear);
    // Away from the box each pixel is the mean of a 2 x 2 block of the scene.
    const auto Mean = [](int32 X, int32 Y)
    {
        std::array<uint8, 3> Out{};
        for (int32 C = 0; C < 3; ++C)
        {
            const int32 Sum = FTestEngineScene::ScenePixel(2 * X, 2 * Y)[C] +
                              FTestEngineScene::ScenePixel(2 * X + 1, 2 * Y)[C] +
                              FTestEngineScene::ScenePixel(2 * X, 2 * Y + 1)[C] +
                              FTestEngineScene::ScenePixel(2 * X + 1, 2 * Y + 1)[C];
            // Adding 2 before dividing by 4 rounds the mean to the nearest value. Near then allows
            // a difference of one per channel.
            Out[C] = static_cast<uint8>((Sum + 2) / 4);
        }
        return Out;
    };
    // These points lie away from the box, which covers frame pixels (4, 2)-(12, 6), or (2, 1)-(6,
    // 3) at half size.
    for (const auto& [X, Y] : {std::pair{40, 30}, std::pair{20, 40}, std::pair{10, 20}})
    {
        EXPECT_TRUE(Near(Half->At(X, Y), Mean(X, Y), 1)) << X << "," << Y;
    }

    // 128 x 96 into 100 x 20: filled edge to edge, no bars.
    const auto Wide = CaptureOne(100, 20);
    ASSERT_EQ(Wide->Width, 100);
    ASSERT_EQ(Wide->Height, 20);
    // The pass draws to the whole 100 x 20 target, so the aspect change stretches the scene rather
    // than adding bars. The last column and row must still show the scene's right and bottom
    // edges, and the top-left pixel keeps almost no red.
    EXPECT_EQ(LastDownscale().DestSize, (FIntPoint{100, 20}));
    for (int32 Y = 0; Y < 20; ++Y)
    {
        EXPECT_GE(Wide->At(99, Y)[0], 250) << Y; // the scene's right edge (red 254)
    }
    for (int32 X = 30; X < 100; X += 7)
    {
        EXPECT_GE(Wide->At(X, 19)[1], 185) << X; // the scene's bottom edge (green 191)
    }
    EXPECT_LE(Wide->At(0, 0)[0], 2);

    // A target equal to the source is a 1:1 copy.
    CaptureOne(128, 96);
    EXPECT_EQ(LastDownscale().Filter, ESamplerFilter::Point);
}

TEST_P(CapturePipelinePixelTest, ViewportPathScalesOnlyWhenTheTargetDiffers)
{
    FTestSceneOptions SceneOptions = Options();
    SceneOptions.ViewportSize = {192, 108};
    StartScene(SceneOptions, /*bCompositeHook=*/false);
    // Earlier draws are cleared, so a same-size capture that draws nothing leaves LastDownscale
    // empty.
    GDynamicRHI->ClearRecentDraws();
    const auto Same = CaptureOne(192, 108);
    EXPECT_EQ(Same->Width, 192);
    EXPECT_EQ(LastDownscale().PassName, ""); // no pass: the target is copied as it is
    EXPECT_EQ(Same->At(100, 50), FTestEngineScene::ScenePixel(100, 50));
    const auto Scaled = CaptureOne(128, 72);
    EXPECT_EQ(Scaled->Width, 128);
    EXPECT_EQ(Scaled->Height, 72);
    EXPECT_EQ(LastDownscale().Filter, ESamplerFilter::Bilinear);
}

TEST_P(CapturePipelinePixelTest, CaptureRectangleIsClampedToTheBackBuffer)
{
    // The viewport hangs off the window's bottom-right corner: (100, 80)-(228, 176).
    FTestSceneOptions Partly = Options();
    // The default 128 x 96 viewport placed at (100, 80) ends at (228, 176), past the 160 x 120
    // back buffer. Clamping gives (100, 80)-(160, 120), a 60 x 40 frame whose origin is still the
    // scene's origin. The box is switched off so only scene pixels are compared.
    Partly.ViewportPosition = {100.f, 80.f};
    Partly.OverlaySize = {0.f, 0.f};
    StartScene(Partly);
    EXPECT_EQ(FQuorvexEngineAbi::GetGameViewportRect(), FIntRect(100, 80, 228, 176));
    const auto Clamped = CaptureOne();
    ASSERT_EQ(Clamped->Width, 60);
    ASSERT_EQ(Clamped->Height, 40);
    EXPECT_EQ(Clamped->At(0, 0), FTestEngineScene::ScenePixel(0, 0));
    EXPECT_EQ(Clamped->At(59, 39), FTestEngineScene::ScenePixel(59, 39));
    TearDown();
    FEngineTestBase::SetUp();

    // Wholly outside: the whole back buffer is captured instead.
    FTestSceneOptions Outside = Options();
    // A viewport starting at (300, 200) does not overlap the back buffer at all, so the whole 160
    // x 120 buffer is captured. The box sits at its window position (20, 10), and the window's own
    // background shows at (0, 0).
    Outside.ViewportPosition = {300.f, 200.f};
    StartScene(Outside);
    const auto Whole = CaptureOne();
    ASSERT_EQ(Whole->Width, 160);
    ASSERT_EQ(Whole->Height, 120);
    EXPECT_EQ(Whole->At(20, 10), FTestEngineScene::OverlayRgb);
    EXPECT_EQ(Whole->At(0, 0), (std::array<uint8, 3>{13, 13, 13}));
}

INSTANTIATE_TEST_SUITE_P(BothReadbacks, CapturePipelinePixelTest,
                         ::testing::Values(ERHIInterfaceType::Vulkan, ERHIInterfaceType::D3D12),
                         [](const auto& Info) { return InterfaceName(Info.param); });

TEST_F(CapturePipelineTestBase, NativeRowPitchIsAlignedTo256Bytes)
{
    // Timing logs are on so the staging line is written. 1000 pixels of 4 bytes make a raw row of
    // 4000 bytes, rounded up to the next multiple of 256, which is 4096. The last column still
    // matching shows the padding is skipped row by row, and one capture makes one background
    // readback.
    FQuorvexLogSwitches::SetTimingLogsEnabled(true);
    FTestSceneOptions Options;
    Options.Interface = ERHIInterfaceType::D3D12;
    Options.ViewportSize = {1000, 10};
    StartScene(Options, /*bCompositeHook=*/false);
    const auto Frame = CaptureOne();
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "QuorvexSDK: [NativeRecord] DX12 staging: "
                                            "res=1000x10 RowPitch=4096 (raw=4000 bpp=4)"));
    ASSERT_EQ(Frame->Width, 1000);
    ASSERT_EQ(Frame->Height, 10);
    EXPECT_EQ(Frame->At(999, 9), FTestEngineScene::ScenePixel(999, 9));
    EXPECT_EQ(Frame->At(500, 5), FTestEngineScene::ScenePixel(500, 5));
    EXPECT_EQ(Log.Count("[NativeReadback] [BG]"), 1);
}
