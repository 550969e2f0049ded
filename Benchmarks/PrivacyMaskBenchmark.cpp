// What privacy masking costs, beside the capture it protects:
//   - the game thread, once per painted frame: resolving 32 private things (16 marked
//     widgets, one of them a panel with children, and 16 viewport rectangles) against a
//     paint of 64 widgets, against the same paint with nothing private (the recorder as
//     it was), with heap allocations counted after warm-up;
//   - the render thread, once per captured frame at 1280 x 720: taking the frame's
//     regions and mapping them into the capture (the SDK's own work), reported beside
//     the stand-in GPU's software fill of those regions and its software downscale of
//     the 1920 x 1080 back buffer (work a real GPU does, reported apart);
//   - the game-thread cost of one capture request today, from the pipeline itself, as
//     the scale the masking cost is read against.
//
// Usage: PrivacyMaskBenchmark [--json FILE]
#include "CountingAllocator.h"
#include "Percentile.h"
#include "QuorvexCapturePipeline.h"
#include "QuorvexPrivacyMasks.h"
#include "RhiCommandList.h"
#include "SWidget.h"
#include "Tasks.h"
#include "TestEngineScene.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using FSteadyClock = std::chrono::steady_clock;

double MicrosSince(FSteadyClock::time_point Start)
{
    return std::chrono::duration<double, std::micro>(FSteadyClock::now() - Start).count();
}

constexpr int32 Rounds = 20000;

struct FGameThreadFigures
{
    double MedianUs = 0.0;
    double P99Us = 0.0;
    double AllocationsPerFrame = 0.0;
};

// Paints Paint into Masks Rounds times, moving every rectangle each time as a host
// would, and returns the time per paint and the allocations after the first hundred.
FGameThreadFigures TimePaints(FQuorvexPrivacyMasks& Masks, const SWindow& Window,
                              FSlateWindowPaint& Paint, bool bMoveRects)
{
    std::vector<double> Micros;
    Micros.reserve(Rounds);
    FAllocationCounts Before;
    for (int32 Round = 0; Round < Rounds; ++Round)
    {
        if (Round == 100)
        {
            Before = CountedAllocations();
        }
        ++Paint.FrameNumber;
        const auto Start = FSteadyClock::now();
        if (bMoveRects)
        {
            for (int32 Index = 0; Index < 16; ++Index)
            {
                static const FString Ids[16] = {"r0",  "r1",  "r2",  "r3", "r4",  "r5",
                                                "r6",  "r7",  "r8",  "r9", "r10", "r11",
                                                "r12", "r13", "r14", "r15"};
                const int32 X = (Round * 7 + Index * 50) % 800;
                Masks.SetRect(Ids[Index], {X, Index * 30, X + 40, Index * 30 + 20});
            }
        }
        Masks.OnWindowPainted(Window, Paint, {1920, 1080});
        Micros.push_back(MicrosSince(Start));
    }
    const FAllocationCounts Made = CountedAllocations() - Before;
    return {Percentile(Micros, 0.5), Percentile(Micros, 0.99),
            static_cast<double>(Made.Allocations) / (Rounds - 100)};
}
} // namespace

int main(int Argc, char** Argv)
{
    FTestSceneOptions Options;
    Options.WindowSize = {1920, 1080};
    Options.ViewportPosition = {0.f, 0.f};
    Options.ViewportSlotSize = {1920.f, 1080.f};
    Options.ViewportSize = {1920, 1080};
    FTestEngineScene Scene(Options);

    // A paint of 64 widgets: 16 top-level, each with three children.
    std::vector<std::shared_ptr<SWidget>> Widgets;
    FSlateWindowPaint Paint;
    Paint.ViewportRect = {0, 0, 1920, 1080};
    for (int32 Top = 0; Top < 16; ++Top)
    {
        const int32 TopIndex = static_cast<int32>(Paint.Widgets.size());
        for (int32 Child = -1; Child < 3; ++Child)
        {
            Widgets.push_back(std::make_shared<SWidget>());
            FSlatePaintedWidget Painted;
            Painted.Widget = Widgets.back();
            Painted.Id = Widgets.back().get();
            const int32 X = 100 * Top + (Child + 1) * 10;
            Painted.Rect = {X, 500, X + (Child < 0 ? 90 : 20), 560};
            Painted.ParentIndex = Child < 0 ? -1 : TopIndex;
            Paint.Widgets.push_back(Painted);
        }
    }

    FQuorvexPrivacyMasks Plain;
    Plain.SetMaskEditableText(false);
    const FGameThreadFigures Nothing = TimePaints(Plain, *Scene.Window, Paint, false);

    FQuorvexPrivacyMasks Masks;
    for (int32 Top = 0; Top < 16; ++Top)
    {
        Masks.MarkWidget(Widgets[static_cast<size_t>(Top * 4)]); // every top-level widget
    }
    const FGameThreadFigures Private = TimePaints(Masks, *Scene.Window, Paint, true);

    // Render thread: the regions of the last paint, mapped into a 1280 x 720 capture of
    // the 1920 x 1080 window, then filled; the downscale of the same frame beside it.
    std::vector<double> ResolveUs, FillUs, DownscaleUs;
    int32 Regions = 0;
    FTextureRHIRef Target = GDynamicRHI->RHICreateTexture(
        FRHITextureCreateDesc::Create2D("BenchCapture", 1280, 720, PF_B8G8R8A8)
            .SetFlags(ETextureCreateFlags::RenderTargetable | ETextureCreateFlags::ShaderResource)
            .SetInitialState(ERHIAccess::RTV));
    const uint64 Frame = Paint.FrameNumber;
    for (int32 Round = 0; Round < 200; ++Round)
    {
        EnqueueRenderCommand(
            "BenchPrivacyRenderThread",
            [&]
            {
                FRHICommandListImmediate& CmdList =
                    FRHICommandListExecutor::GetImmediateCommandList();
                const auto Start = FSteadyClock::now();
                FQuorvexPrivateRegions InWindow;
                FQuorvexPrivateRegions Mapped;
                if (Masks.ResolveFrame(Scene.Window.get(), Frame, InWindow))
                {
                    FQuorvexPrivacyMasks::MapToCapture(InWindow, {0, 0, 1920, 1080}, 1280, 720,
                                                       Mapped);
                }
                ResolveUs.push_back(MicrosSince(Start));
                Regions = Mapped.Count;
                FRHITexture* BackBuffer = Scene.Window->GetViewportRHI()->GetBackBuffer().get();
                const auto Down = FSteadyClock::now();
                CmdList.Transition({BackBuffer, ERHIAccess::Unknown, ERHIAccess::SRVGraphics});
                CmdList.Transition({Target.get(), ERHIAccess::Unknown, ERHIAccess::RTV});
                FScreenPassDesc Pass;
                Pass.PassName = "BenchDownscale";
                Pass.Source = BackBuffer;
                Pass.Dest = Target.get();
                Pass.Filter = ESamplerFilter::Bilinear;
                CmdList.DrawScreenPass(Pass);
                DownscaleUs.push_back(MicrosSince(Down));
                const auto Fill = FSteadyClock::now();
                for (int32 Index = 0; Index < Mapped.Count; ++Index)
                {
                    CmdList.ClearRect(Target.get(), Mapped.Rects[static_cast<size_t>(Index)],
                                      {0.2f, 0.2f, 0.2f, 1.f});
                }
                FillUs.push_back(MicrosSince(Fill));
            });
        FlushRenderingCommands();
    }

    nlohmann::json Out = {
        {"gameThreadNothingPrivate", {{"medianUs", Nothing.MedianUs}, {"p99Us", Nothing.P99Us}}},
        {"gameThread32Private",
         {{"medianUs", Private.MedianUs},
          {"p99Us", Private.P99Us},
          {"allocationsPerFrame", Private.AllocationsPerFrame}}},
        {"renderThreadSdkUs", Percentile(ResolveUs, 0.5)},
        {"renderThreadSdkP99Us", Percentile(ResolveUs, 0.99)},
        {"regionsPerFrame", Regions},
        {"softwareFillUs", Percentile(FillUs, 0.5)},
        {"softwareDownscale1080pTo720pUs", Percentile(DownscaleUs, 0.5)},
    };
    std::printf("game thread per paint: nothing private %.3f us (p99 %.3f); 32 private %.3f us "
                "(p99 %.3f), %.3f allocations per frame\n",
                Nothing.MedianUs, Nothing.P99Us, Private.MedianUs, Private.P99Us,
                Private.AllocationsPerFrame);
    std::printf("render thread per captured 1280x720 frame: SDK %.2f us (p99 %.2f) for %d "
                "regions; stand-in GPU: fill %.1f us, downscale %.1f us\n",
                Percentile(ResolveUs, 0.5), Percentile(ResolveUs, 0.99), Regions,
                Percentile(FillUs, 0.5), Percentile(DownscaleUs, 0.5));
    for (int Index = 1; Index + 1 < Argc; ++Index)
    {
        if (std::string(Argv[Index]) == "--json")
        {
            std::ofstream(Argv[Index + 1]) << Out.dump(2) << "\n";
        }
    }
    return 0;
}
