// Whole JPEG files from the encoder against independent decoders (libjpeg-turbo, and
// stb_image beyond libjpeg-turbo's size limit): header sequence and fields, byte
// stuffing, image quality per quality setting, edge sizes, determinism across runs,
// paths and threads, the row-source contract, failures and the pooled output.
#include "JpegPathTestSupport.h"
#include "Logging.h"
#include "QuorvexJpegEncoder.h"
#include "QuorvexJpegEncoderInternal.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <turbojpeg.h>

// stb_image is the second decoder, for sizes libjpeg-turbo refuses.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>

using namespace QuorvexJpeg;

namespace
{
bool EncodeImage(const FTestImage& Image, int32 Quality, std::vector<uint8>& OutBytes)
{
    return FQuorvexJpegEncoder::Encode([&Image](int32 Row) { return Image.Row(Row); }, Image.Width,
                                       Image.Height, Quality, OutBytes);
}

std::vector<uint8> EncodeOrFail(const FTestImage& Image, int32 Quality)
{
    std::vector<uint8> Bytes;
    EXPECT_TRUE(EncodeImage(Image, Quality, Bytes));
    return Bytes;
}

// Decodes with libjpeg-turbo; any warning counts as a failure.
bool Decode(const std::vector<uint8>& Jpeg, int32 ExpectedWidth, int32 ExpectedHeight,
            std::vector<uint8>& OutRgb, FString& OutError)
{
    tjhandle Handle = tjInitDecompress();
    int Width = 0;
    int Height = 0;
    int Subsampling = -1;
    int Colorspace = -1;
    bool bOk = tjDecompressHeader3(Handle, Jpeg.data(), static_cast<unsigned long>(Jpeg.size()),
                                   &Width, &Height, &Subsampling, &Colorspace) == 0;
    if (bOk && (Width != ExpectedWidth || Height != ExpectedHeight || Subsampling != TJSAMP_420 ||
                Colorspace != TJCS_YCbCr))
    {
        OutError = "unexpected header " + std::to_string(Width) + "x" + std::to_string(Height);
        bOk = false;
    }
    else if (bOk)
    {
        OutRgb.assign(static_cast<size_t>(Width) * Height * 3, 0);
        bOk = tjDecompress2(Handle, Jpeg.data(), static_cast<unsigned long>(Jpeg.size()),
                            OutRgb.data(), Width, 0, Height, TJPF_RGB,
                            TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING) == 0;
    }
    if (!bOk && OutError.empty())
    {
        OutError = tjGetErrorStr2(Handle);
    }
    tjDestroy(Handle);
    return bOk;
}

double RoundTripPsnr(const FTestImage& Image, int32 Quality)
{
    std::vector<uint8> Decoded;
    FString Error;
    const std::vector<uint8> Jpeg = EncodeOrFail(Image, Quality);
    EXPECT_TRUE(Decode(Jpeg, Image.Width, Image.Height, Decoded, Error)) << Error;
    return ComputePsnr(Image.Rgb, Decoded);
}

struct FSegment
{
    uint8 Marker = 0;
    size_t Offset = 0;          // of the 0xFF byte
    std::vector<uint8> Payload; // after the length field
};

// Splits the file into its marker segments up to and including SOS; EntropyBegin is
// set to the first byte after the SOS header.
std::vector<FSegment> ParseHeaders(const std::vector<uint8>& Jpeg, size_t& EntropyBegin)
{
    std::vector<FSegment> Segments;
    size_t Offset = 0;
    while (Offset + 2 <= Jpeg.size() && Jpeg[Offset] == 0xFF)
    {
        FSegment Segment;
        Segment.Marker = Jpeg[Offset + 1];
        Segment.Offset = Offset;
        Offset += 2;
        if (Segment.Marker != 0xD8)
        {
            const size_t Length = (size_t{Jpeg[Offset]} << 8) | Jpeg[Offset + 1];
            Segment.Payload.assign(Jpeg.begin() + static_cast<std::ptrdiff_t>(Offset + 2),
                                   Jpeg.begin() + static_cast<std::ptrdiff_t>(Offset + Length));
            Offset += Length;
        }
        Segments.push_back(Segment);
        if (Segment.Marker == 0xDA)
        {
            break;
        }
    }
    EntropyBegin = Offset;
    return Segments;
}

std::vector<uint8> Bytes(std::initializer_list<int> Values)
{
    return std::vector<uint8>(Values.begin(), Values.end());
}

// Counts 0xFF bytes in the entropy-coded data and reports any that is not stuffed.
int32 CountStuffedBytes(const std::vector<uint8>& Jpeg, size_t Begin, size_t End, bool& bAllStuffed)
{
    int32 Count = 0;
    bAllStuffed = true;
    for (size_t Offset = Begin; Offset < End; ++Offset)
    {
        if (Jpeg[Offset] == 0xFF)
        {
            bAllStuffed = bAllStuffed && Offset + 1 < End && Jpeg[Offset + 1] == 0x00;
            ++Count;
            ++Offset;
        }
    }
    return Count;
}

class FRecordingSink : public IQuorvexJpegSink
{
public:
    explicit FRecordingSink(int32 InFailOnWrite = -1) : FailOnWrite(InFailOnWrite) {}
    bool Write(const uint8* Data, int64 Count) override
    {
        ChunkSizes.push_back(Count);
        Bytes.insert(Bytes.end(), Data, Data + Count);
        return static_cast<int32>(ChunkSizes.size()) != FailOnWrite;
    }
    int32 FailOnWrite;
    std::vector<int64> ChunkSizes;
    std::vector<uint8> Bytes;
};

// Restores the default path selection when a test ends.
class FJpegEncoderTest : public ::testing::Test
{
protected:
    void TearDown() override { FQuorvexJpegEncoder::SetVectorPathsEnabled(true); }
};
} // namespace

TEST(JpegEncoderQuality, FileCarriesTheMappedTableTwice)
{
    const FTestImage Image = MakeSolidImage(8, 8, 10, 20, 30);
    const std::pair<int32, int32> Cases[] = {{0, 85}, {10, 40}, {150, 100}, {75, 75}};
    for (const auto& [Requested, Effective] : Cases)
    {
        uint8 Expected[BlockSamples];
        ScaleQuantTableScalar(Effective, Expected);
        size_t EntropyBegin = 0;
        const std::vector<uint8> Jpeg = EncodeOrFail(Image, Requested);
        const std::vector<FSegment> Segments = ParseHeaders(Jpeg, EntropyBegin);
        int32 TableId = 0;
        for (const FSegment& Segment : Segments)
        {
            if (Segment.Marker != 0xDB)
            {
                continue;
            }
            ASSERT_EQ(Segment.Payload.size(), 65u);
            EXPECT_EQ(Segment.Payload[0], TableId++);
            EXPECT_EQ(0, std::memcmp(Segment.Payload.data() + 1, Expected, BlockSamples))
                << "quality " << Requested;
        }
        EXPECT_EQ(TableId, 2);
    }
}

TEST(JpegEncoderHuffman, TablesMatchThoseLibjpegTurboWrites)
{
    // libjpeg-turbo writes the same typical tables when it does not optimise them.
    const FTestImage Image = MakeNaturalScene(32, 32);
    tjhandle Handle = tjInitCompress();
    unsigned char* TurboJpeg = nullptr;
    unsigned long TurboSize = 0;
    ASSERT_EQ(0, tjCompress2(Handle, Image.Rgb.data(), Image.Width, 0, Image.Height, TJPF_RGB,
                             &TurboJpeg, &TurboSize, TJSAMP_420, 75, 0));
    const std::vector<uint8> Theirs(TurboJpeg, TurboJpeg + TurboSize);
    tjFree(TurboJpeg);
    tjDestroy(Handle);

    const std::vector<uint8> Ours = EncodeOrFail(Image, 75);
    size_t Ignored = 0;
    auto HuffmanPayloads = [&Ignored](const std::vector<uint8>& Jpeg)
    {
        std::vector<std::vector<uint8>> Payloads;
        for (const FSegment& Segment : ParseHeaders(Jpeg, Ignored))
        {
            if (Segment.Marker == 0xC4)
            {
                Payloads.push_back(Segment.Payload);
            }
        }
        return Payloads;
    };
    const auto OurTables = HuffmanPayloads(Ours);
    const auto TheirTables = HuffmanPayloads(Theirs);
    ASSERT_EQ(OurTables.size(), 4u);
    // libjpeg-turbo may group tables differently; compare them as a set.
    for (const auto& Table : OurTables)
    {
        bool bFound = false;
        for (const auto& Their : TheirTables)
        {
            bFound = bFound || Their == Table;
            // One DHT segment may carry several tables back to back.
            if (!bFound && Their.size() > Table.size())
            {
                bFound = std::search(Their.begin(), Their.end(), Table.begin(), Table.end()) !=
                         Their.end();
            }
        }
        EXPECT_TRUE(bFound) << "table class/id " << int(Table[0]);
    }
}

TEST(JpegEncoderFile, MarkersAndHeaderFieldsInOrder)
{
    const FTestImage Image = MakeNaturalScene(37, 21);
    const std::vector<uint8> Jpeg = EncodeOrFail(Image, 75);
    size_t EntropyBegin = 0;
    const std::vector<FSegment> Segments = ParseHeaders(Jpeg, EntropyBegin);
    std::vector<uint8> Markers;
    for (const FSegment& Segment : Segments)
    {
        Markers.push_back(Segment.Marker);
    }
    EXPECT_EQ(Markers, Bytes({0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
    ASSERT_EQ(Segments.size(), 10u);
    EXPECT_EQ(Segments[0].Offset, 0u);
    EXPECT_EQ(Segments[1].Payload, Bytes({'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(Segments[4].Payload, Bytes({8, 0, 21, 0, 37, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    EXPECT_EQ(Segments[5].Payload.size(), 1u + 16u + 12u);
    EXPECT_EQ(Segments[5].Payload[0], 0x00);
    EXPECT_EQ(Segments[6].Payload[0], 0x10);
    EXPECT_EQ(Segments[6].Payload.size(), 1u + 16u + 162u);
    EXPECT_EQ(Segments[7].Payload[0], 0x01);
    EXPECT_EQ(Segments[8].Payload[0], 0x11);
    EXPECT_EQ(Segments[9].Payload, Bytes({3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    // The entropy-coded data runs up to the EOI marker that ends the file.
    ASSERT_GE(Jpeg.size(), EntropyBegin + 2);
    EXPECT_EQ(Jpeg[Jpeg.size() - 2], 0xFF);
    EXPECT_EQ(Jpeg[Jpeg.size() - 1], 0xD9);
}

TEST(JpegEncoderFile, EveryFfInTheEntropyDataIsStuffed)
{
    // Random pixels make long, varied codes, so 0xFF bytes occur many times.
    const FTestImage Image = MakeNoiseImage(96, 64);
    for (const int32 Quality : {40, 75, 100})
    {
        const std::vector<uint8> Jpeg = EncodeOrFail(Image, Quality);
        size_t EntropyBegin = 0;
        ParseHeaders(Jpeg, EntropyBegin);
        bool bAllStuffed = false;
        const int32 FfCount = CountStuffedBytes(Jpeg, EntropyBegin, Jpeg.size() - 2, bAllStuffed);
        EXPECT_GT(FfCount, 0) << "quality " << Quality;
        EXPECT_TRUE(bAllStuffed) << "quality " << Quality;
        std::vector<uint8> Decoded;
        FString Error;
        EXPECT_TRUE(Decode(Jpeg, Image.Width, Image.Height, Decoded, Error)) << Error;
    }
}

TEST(JpegEncoderRoundTrip, NaturalSceneMeetsThePsnrFloorOfEachQuality)
{
    // 333 x 251 pads both ways. Measured: 31.1, 31.8, 33.6, 34.8, 36.7 and 38.5 dB.
    // The floors sit 1.5 to 2 dB below: 4:2:0 drops the scene's per-channel noise
    // from the colour planes at every quality, which caps the top end near 38 dB,
    // while a wrong table, transform, conversion or block order costs far more.
    const FTestImage Image = MakeNaturalScene(333, 251);
    const std::pair<int32, double> Floors[] = {{40, 29.5}, {50, 30.0}, {75, 32.0},
                                               {85, 33.0}, {95, 35.0}, {100, 37.0}};
    double Previous = 0.0;
    for (const auto& [Quality, Floor] : Floors)
    {
        const double Psnr = RoundTripPsnr(Image, Quality);
        EXPECT_GE(Psnr, Floor) << "quality " << Quality;
        EXPECT_GT(Psnr, Previous) << "quality " << Quality;
        Previous = Psnr;
        std::printf("quality %d: PSNR %.2f dB\n", Quality, Psnr);
    }
}

TEST(JpegEncoderRoundTrip, SolidColoursComeBackAlmostExactly)
{
    const uint8 Colours[][3] = {
        {255, 255, 255}, {255, 0, 0}, {0, 0, 0}, {0, 128, 255}, {17, 200, 99}};
    for (const auto& Colour : Colours)
    {
        const FTestImage Image = MakeSolidImage(24, 24, Colour[0], Colour[1], Colour[2]);
        std::vector<uint8> Decoded;
        FString Error;
        ASSERT_TRUE(Decode(EncodeOrFail(Image, 75), 24, 24, Decoded, Error)) << Error;
        int32 WorstError = 0;
        for (size_t Index = 0; Index < Decoded.size(); ++Index)
        {
            WorstError = std::max(WorstError, std::abs(Decoded[Index] - Image.Rgb[Index]));
        }
        EXPECT_LE(WorstError, 3) << int(Colour[0]) << "," << int(Colour[1]) << ","
                                 << int(Colour[2]);
    }
}

namespace
{
// A smooth diagonal colour ramp: padding or block-placement mistakes at the right and
// bottom edges show up as large errors against it.
FTestImage MakeRamp(int32 Width, int32 Height)
{
    FTestImage Image = MakeSolidImage(Width, Height, 0, 0, 0);
    for (int32 Y = 0; Y < Height; ++Y)
    {
        for (int32 X = 0; X < Width; ++X)
        {
            uint8* Pixel = Image.Rgb.data() + (static_cast<size_t>(Y) * Width + X) * 3;
            const int64 Across = static_cast<int64>(X) * 160 / std::max(Width - 1, 40);
            const int64 Down = static_cast<int64>(Y) * 150 / std::max(Height - 1, 40);
            Pixel[0] = static_cast<uint8>(40 + Across);
            Pixel[1] = static_cast<uint8>(200 - Down);
            Pixel[2] = static_cast<uint8>(90 + (Across + Down) / 3);
        }
    }
    return Image;
}
} // namespace

TEST(JpegEncoderRoundTrip, EdgeSizesDecode)
{
    // Sizes below and above one MCU in either direction, and the largest width libjpeg-turbo
    // accepts (it refuses more than 65500 pixels per side; see the next test for 65535).
    const std::pair<int32, int32> Sizes[] = {{1, 1},  {17, 17},   {16, 16},  {15, 33},
                                             {2, 31}, {65500, 1}, {1, 4099}, {4099, 3}};
    for (const auto& [Width, Height] : Sizes)
    {
        const FTestImage Image = MakeRamp(Width, Height);
        std::vector<uint8> Decoded;
        FString Error;
        const std::vector<uint8> Jpeg = EncodeOrFail(Image, 75);
        ASSERT_TRUE(Decode(Jpeg, Width, Height, Decoded, Error))
            << Width << "x" << Height << ": " << Error;
        // Measured 38 to 55 dB (1 x 1 is exact); a padding or placement fault at the
        // right or bottom edge drops a small image far below the floor.
        EXPECT_GE(ComputePsnr(Image.Rgb, Decoded), 36.0) << Width << "x" << Height;
    }
}

TEST(JpegEncoderRoundTrip, WidestImageDecodesWithASecondDecoder)
{
    const FTestImage Image = MakeRamp(65535, 1);
    const std::vector<uint8> Jpeg = EncodeOrFail(Image, 75);
    int Width = 0;
    int Height = 0;
    int Channels = 0;
    uint8* Pixels = stbi_load_from_memory(Jpeg.data(), static_cast<int>(Jpeg.size()), &Width,
                                          &Height, &Channels, 3);
    ASSERT_NE(Pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(Width, 65535);
    EXPECT_EQ(Height, 1);
    const std::vector<uint8> Decoded(Pixels, Pixels + static_cast<size_t>(Width) * Height * 3);
    stbi_image_free(Pixels);
    EXPECT_GE(ComputePsnr(Image.Rgb, Decoded), 33.0);
}

TEST(JpegEncoderRoundTrip, OnePixelFillsItsMcuByRepetition)
{
    const FTestImage Image = MakeSolidImage(1, 1, 200, 40, 90);
    const std::vector<uint8> Jpeg = EncodeOrFail(Image, 100);
    std::vector<uint8> Decoded;
    FString Error;
    ASSERT_TRUE(Decode(Jpeg, 1, 1, Decoded, Error)) << Error;
    for (int32 Channel = 0; Channel < 3; ++Channel)
    {
        EXPECT_NEAR(Decoded[Channel], Image.Rgb[Channel], 2) << Channel;
    }
}

namespace
{
// Checkerboards and stripes of black and white, 64 x 64: coefficients at their
// largest magnitudes.
FTestImage MakeExtremePatterns()
{
    FTestImage Image = MakeSolidImage(64, 64, 0, 0, 0);
    for (int32 Y = 0; Y < 64; ++Y)
    {
        for (int32 X = 0; X < 64; ++X)
        {
            const int32 Pattern = (Y / 16) * 4 + X / 16;
            const bool bWhite = Pattern % 4 == 0   ? ((X + Y) % 2 == 0)
                                : Pattern % 4 == 1 ? (X % 2 == 0)
                                : Pattern % 4 == 2 ? ((X / 2 + Y / 2) % 2 == 0)
                                                   : (((X * 7 + Y * 3) / 4) % 2 == 0);
            const uint8 Value = bWhite ? 255 : 0;
            uint8* Pixel = Image.Rgb.data() + (Y * 64 + X) * 3;
            Pixel[0] = Value;
            Pixel[1] = static_cast<uint8>(Pattern < 8 ? Value : 255 - Value);
            Pixel[2] = Value;
        }
    }
    return Image;
}
} // namespace

TEST(JpegEncoderRoundTrip, ExtremePatternsAtFullQualityStayInBaselineRange)
{
    // With all-ones tables the largest coefficients must still fit baseline codes.
    const FTestImage Image = MakeExtremePatterns();
    std::vector<uint8> Decoded;
    FString Error;
    EXPECT_TRUE(Decode(EncodeOrFail(Image, 100), 64, 64, Decoded, Error)) << Error;
}

TEST_F(FJpegEncoderTest, SameBytesEveryTimeOnEveryPathAndThread)
{
    const FTestImage Image = MakeNaturalScene(211, 97);
    for (const int32 Quality : {40, 75, 100})
    {
        FQuorvexJpegEncoder::SetVectorPathsEnabled(true);
        const std::vector<uint8> First = EncodeOrFail(Image, Quality);
        const std::vector<uint8> Second = EncodeOrFail(Image, Quality);
        FQuorvexJpegEncoder::SetVectorPathsEnabled(false);
        EXPECT_FALSE(FQuorvexJpegEncoder::AreVectorPathsActive());
        const std::vector<uint8> Scalar = EncodeOrFail(Image, Quality);
        EXPECT_EQ(First, Second) << "quality " << Quality;
        EXPECT_EQ(First, Scalar) << "quality " << Quality;
    }
    FQuorvexJpegEncoder::SetVectorPathsEnabled(true);
    EXPECT_EQ(FQuorvexJpegEncoder::AreVectorPathsActive(), CpuHasSse41());

    // Two encodes at once share nothing.
    const std::vector<uint8> Expected = EncodeOrFail(Image, 75);
    std::vector<uint8> Results[2];
    std::thread Workers[2];
    for (int32 Index = 0; Index < 2; ++Index)
    {
        Workers[Index] = std::thread(
            [&Image, &Results, Index]
            {
                for (int32 Round = 0; Round < 20; ++Round)
                {
                    EncodeImage(Image, 75, Results[Index]);
                    if (Results[Index].empty())
                    {
                        return;
                    }
                }
            });
    }
    for (std::thread& Worker : Workers)
    {
        Worker.join();
    }
    EXPECT_EQ(Results[0], Expected);
    EXPECT_EQ(Results[1], Expected);
}

namespace
{
// Runs each test once per vector path; a path the processor lacks is skipped.
class FJpegEncoderPathTest : public ::testing::TestWithParam<EQuorvexJpegPath>
{
protected:
    void SetUp() override
    {
        if (!FQuorvexJpegEncoder::CanRunPath(GetParam()))
        {
            GTEST_SKIP() << "this processor cannot run the path";
        }
    }
    void TearDown() override { FQuorvexJpegEncoder::SetWidestPath(EQuorvexJpegPath::Avx2); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Paths, FJpegEncoderPathTest,
                         ::testing::Values(EQuorvexJpegPath::Sse41, EQuorvexJpegPath::Avx2),
                         JpegPathName);

TEST_P(FJpegEncoderPathTest, WritesTheScalarPathsBytes)
{
    // Widths around the 16-pixel steps and MCU edges, the largest coefficients,
    // worst-case noise and a frame-sized scene.
    const FTestImage Images[] = {
        MakeNaturalScene(211, 97),
        MakeNaturalScene(640, 360, 3),
        MakeNoiseImage(67, 45),
        MakeExtremePatterns(),
        MakeSolidImage(33, 17, 255, 0, 255),
        MakeNaturalScene(1, 1),
        MakeNaturalScene(15, 9),
        MakeNaturalScene(17, 31),
        MakeNaturalScene(18, 16),
        MakeNaturalScene(35, 19),
    };
    for (const FTestImage& Image : Images)
    {
        for (const int32 Quality : {0, 40, 50, 75, 90, 100})
        {
            FQuorvexJpegEncoder::SetWidestPath(EQuorvexJpegPath::Scalar);
            const std::vector<uint8> Scalar = EncodeOrFail(Image, Quality);
            FQuorvexJpegEncoder::SetWidestPath(GetParam());
            ASSERT_EQ(FQuorvexJpegEncoder::GetActivePath(), GetParam());
            const std::vector<uint8> Vector = EncodeOrFail(Image, Quality);
            ASSERT_FALSE(Scalar.empty());
            EXPECT_EQ(Scalar, Vector)
                << Image.Width << "x" << Image.Height << " quality " << Quality;
        }
    }
}

TEST(JpegEncoderRows, RowSourceIsCalledOncePerRowInOrder)
{
    const FTestImage Image = MakeNaturalScene(20, 35);
    std::vector<int32> Calls;
    std::vector<uint8> Jpeg;
    EXPECT_TRUE(FQuorvexJpegEncoder::Encode(
        [&](int32 Row)
        {
            Calls.push_back(Row);
            return Image.Row(Row);
        },
        Image.Width, Image.Height, 75, Jpeg));
    std::vector<int32> Expected(35);
    for (int32 Row = 0; Row < 35; ++Row)
    {
        Expected[Row] = Row;
    }
    EXPECT_EQ(Calls, Expected);
}

TEST(JpegEncoderRows, NullRowAbortsWithEmptyOutput)
{
    const FTestImage Image = MakeNaturalScene(12, 10);
    for (const int32 AbortRow : {0, 5, 9})
    {
        FLogCapture Log;
        std::vector<uint8> Jpeg = {1, 2, 3}; // stale content from an earlier frame
        int32 Calls = 0;
        const bool bOk = FQuorvexJpegEncoder::Encode(
            [&](int32 Row) -> const uint8*
            {
                ++Calls;
                return Row == AbortRow ? nullptr : Image.Row(Row);
            },
            Image.Width, Image.Height, 75, Jpeg);
        EXPECT_FALSE(bOk);
        EXPECT_TRUE(Jpeg.empty());
        EXPECT_EQ(Calls, AbortRow + 1);
        EXPECT_TRUE(Log.Has(ELogVerbosity::Error,
                            "QuorvexSDK: JPEG encode failed: row source aborted at row " +
                                std::to_string(AbortRow) + " of 10"));
    }
}

TEST(JpegEncoderRows, RejectedDimensionsNeverTouchTheRowSource)
{
    struct FCase
    {
        int32 Width;
        int32 Height;
        int32 Quality;
        const char* Message;
    };
    const FCase Cases[] = {
        {0, 10, 75, "QuorvexSDK: JPEG encode failed: bad dimensions 0x10"},
        {10, 0, 75, "QuorvexSDK: JPEG encode failed: bad dimensions 10x0"},
        {-3, 5, 75, "QuorvexSDK: JPEG encode failed: bad dimensions -3x5"},
        {65536, 1, 0, "QuorvexSDK: JPEG encode failed: encoder init rejected 65536x1 q=85"},
        {1, 65536, 10, "QuorvexSDK: JPEG encode failed: encoder init rejected 1x65536 q=40"},
    };
    for (const FCase& Case : Cases)
    {
        FLogCapture Log;
        std::vector<uint8> Jpeg = {9, 9};
        int32 Calls = 0;
        const uint8 Pixel[3] = {};
        EXPECT_FALSE(FQuorvexJpegEncoder::Encode(
            [&](int32) -> const uint8*
            {
                ++Calls;
                return Pixel;
            },
            Case.Width, Case.Height, Case.Quality, Jpeg));
        EXPECT_TRUE(Jpeg.empty());
        EXPECT_EQ(Calls, 0);
        EXPECT_TRUE(Log.Has(ELogVerbosity::Error, Case.Message)) << Case.Message;
    }
}

TEST(JpegEncoderOutput, PooledBufferKeepsItsAllocation)
{
    const FTestImage Image = MakeNaturalScene(64, 48);
    std::vector<uint8> Jpeg;
    ASSERT_TRUE(EncodeImage(Image, 75, Jpeg));
    EXPECT_GE(Jpeg.capacity(), 65536u); // reserved by the encoder: max(64 x 48 / 16, 65536)
    const std::vector<uint8> FirstFrame = Jpeg;
    const uint8* Storage = Jpeg.data();
    ASSERT_TRUE(EncodeImage(Image, 75, Jpeg));
    EXPECT_EQ(Jpeg.data(), Storage); // reused, not reallocated
    EXPECT_EQ(Jpeg, FirstFrame);

    std::vector<uint8> Small;
    Small.reserve(16); // a caller's reservation is kept and grown as needed
    ASSERT_TRUE(EncodeImage(Image, 75, Small));
    EXPECT_EQ(Small, FirstFrame);
}

TEST(JpegEncoderOutput, SinkGetsFullChunksAndAFailureStopsTheEncode)
{
    const FTestImage Image = MakeNoiseImage(160, 120);
    FRecordingSink Complete;
    ASSERT_TRUE(FQuorvexJpegEncoder::EncodeToSink([&Image](int32 Row) { return Image.Row(Row); },
                                                  Image.Width, Image.Height, 75, Complete));
    ASSERT_GT(Complete.ChunkSizes.size(), 3u);
    for (size_t Index = 0; Index + 1 < Complete.ChunkSizes.size(); ++Index)
    {
        EXPECT_EQ(Complete.ChunkSizes[Index], 2048);
    }
    EXPECT_EQ(Complete.Bytes, EncodeOrFail(Image, 75));

    FRecordingSink Failing(2);
    int32 RowsPulled = 0;
    EXPECT_FALSE(FQuorvexJpegEncoder::EncodeToSink(
        [&](int32 Row)
        {
            ++RowsPulled;
            return Image.Row(Row);
        },
        Image.Width, Image.Height, 75, Failing));
    EXPECT_EQ(Failing.ChunkSizes.size(), 2u); // nothing after the failed write
    EXPECT_LT(RowsPulled, Image.Height);      // and the encode stopped early
}
