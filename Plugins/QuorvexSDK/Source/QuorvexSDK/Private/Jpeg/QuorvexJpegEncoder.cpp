// The JPEG encoder's driver: argument checks, the file headers, the 16-line buffer
// and the walk over MCUs. The per-pixel work lives in QuorvexJpegEncoderKernels.cpp
// (scalar), QuorvexJpegEncoderSse41.cpp and QuorvexJpegEncoderAvx2.cpp; the entropy
// coding in QuorvexJpegEncoderHuffman.cpp.
#include "QuorvexJpegEncoder.h"

#include "QuorvexJpegEncoderInternal.h"
#include "QuorvexLog.h"

#include <algorithm>
#include <atomic>
#include <new>

using namespace QuorvexJpeg;

namespace
{
// Read by every encode at its start, written by tests and benchmarks; any thread.
std::atomic<EQuorvexJpegPath> GWidestPath{EQuorvexJpegPath::Avx2};

// Appends to a caller-owned array; an allocation failure becomes a failed write.
class FByteArraySink final : public IQuorvexJpegSink
{
public:
    explicit FByteArraySink(std::vector<uint8>& InBytes) : Bytes(InBytes) {}

    bool Write(const uint8* Data, int64 Count) override
    {
        try
        {
            // The range insert appends all Count bytes from Data in one step; a bad_alloc becomes
            // a false return instead of an exception leaving the encoder.
            Bytes.insert(Bytes.end(), Data, Data + Count);
            return true;
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
    }

private:
    std::vector<uint8>& Bytes;
};

// Marker segments are assembled here before they go to the bit writer.
class FSegmentBytes
{
public:
    // Writes at Count and advances it without a bounds check, so everything assembled into one
    // FSegmentBytes must fit its 1024 bytes.
    void Put8(int32 Value) { Bytes[Count++] = static_cast<uint8>(Value); }
    // Big-endian, as JPEG markers and lengths need: 0xFFD8 goes out as 0xFF, then 0xD8.
    void Put16(int32 Value)
    {
        Put8(Value >> 8);
        Put8(Value & 0xFF);
    }
    void PutBytes(const uint8* Data, int32 Size)
    {
        std::memcpy(Bytes + Count, Data, static_cast<size_t>(Size));
        Count += Size;
    }
    const uint8* Data() const { return Bytes; }
    int32 Size() const { return Count; }

private:
    uint8 Bytes[1024] = {};
    int32 Count = 0;
};

// Each value both indexes LastDc and multiplies PaddedWidth to reach that component's plane inside
// a buffered line.
enum EComponent : int32
{
    ComponentY = 0,
    ComponentCb = 1,
    ComponentCr = 2,
};

// The working state of one encode; it lives on the stack of the encoding thread.
class FEncodeSession
{
public:
    // PaddedWidth rounds Width up to whole MCUs (with McuPixels of 16, a width of 100 pads to
    // 112). The path is read once here, so a later SetWidestPath cannot switch kernels partway
    // through an encode.
    FEncodeSession(int32 InWidth, int32 InHeight, int32 InQuality, IQuorvexJpegSink& Sink)
        : Width(InWidth), Height(InHeight), Quality(InQuality),
          PaddedWidth((InWidth + McuPixels - 1) / McuPixels * McuPixels),
          LineStride(PaddedWidth * 3), Path(FQuorvexJpegEncoder::GetActivePath()), Writer(Sink)
    {
    }

    // Finds room for the 16-line buffer; false when memory is short. Each thread keeps
    // its buffer between encodes, growing it only for a wider frame than any before:
    // a recording encodes a frame every second on the same workers, and must not
    // allocate a block of the frame's width each time.
    bool AllocateLineBuffer()
    {
        // Kept and KeptBytes persist per thread and never shrink, so a narrower frame reuses the
        // larger block.
        thread_local std::unique_ptr<uint8[]> Kept;
        thread_local size_t KeptBytes = 0;
        const size_t Bytes = static_cast<size_t>(LineStride) * LineBufferLines;
        if (KeptBytes < Bytes)
        {
            // A failed nothrow new leaves Kept null and KeptBytes 0, so the next encode on this
            // thread tries to allocate again.
            Kept.reset(new (std::nothrow) uint8[Bytes]);
            KeptBytes = Kept ? Bytes : 0;
        }
        LineBuffer = Kept.get();
        return LineBuffer != nullptr;
    }
    // Calls go in this order: AllocateLineBuffer, Initialise, AddRow once per image row, then
    // Finish.
    void Initialise();
    void AddRow(const uint8* Rgb);
    void Finish();
    bool Succeeded() const { return Writer.Succeeded(); }
    int64 BytesWritten() const { return Writer.BytesWritten(); }

private:
    void WriteHeaders();
    void EncodeMcuRow();
    void EncodeMcu(int32 Left);
    void EncodeMcuAvx2(int32 Left);
    void CodeBlock(int32* Samples, EComponent Component);
    void CodeNaturalBlock(const int16* Natural, uint64 Mask, EComponent Component);
    // Within line Index, the Y plane starts at offset 0, Cb at PaddedWidth and Cr at 2 x
    // PaddedWidth.
    uint8* Line(int32 Index) const { return LineBuffer + Index * LineStride; }

    const int32 Width;
    const int32 Height;
    const int32 Quality;
    const int32 PaddedWidth;
    const int32 LineStride; // Y, Cb, Cr planes of one line, PaddedWidth bytes each
    const EQuorvexJpegPath Path;
    // The same table is written twice in WriteHeaders, as table ids 0 and 1.
    uint8 QuantTable[BlockSamples] = {}; // zigzag order, as written to the file
    FQuantDivisors Divisors = {};
    FHuffmanCodes DcCodes[2] = {}; // [0] luminance, [1] chrominance
    FHuffmanCodes AcCodes[2] = {};
    uint8* LineBuffer = nullptr; // the calling thread's, see AllocateLineBuffer
    int32 LinesInBuffer = 0;
    // The previous DC value of each component, starting at 0, used by the block coders for
    // differential DC coding.
    int32 LastDc[3] = {};
    FBitWriter Writer;
};

void FEncodeSession::Initialise()
{
    // Both vector paths scale the table with the SSE4.1 kernel; only the scalar path uses the
    // scalar one.
    if (Path != EQuorvexJpegPath::Scalar)
    {
        ScaleQuantTableSse41(Quality, QuantTable);
    }
    else
    {
        ScaleQuantTableScalar(Quality, QuantTable);
    }
    // Divisors come from the final scaled table and serve every path's quantisation.
    BuildQuantDivisors(QuantTable, Divisors);
    BuildHuffmanCodes(DcLuminanceTable, DcCodes[0]);
    BuildHuffmanCodes(AcLuminanceTable, AcCodes[0]);
    BuildHuffmanCodes(DcChrominanceTable, DcCodes[1]);
    BuildHuffmanCodes(AcChrominanceTable, AcCodes[1]);
    // The headers go out last because the DQT segments carry the table scaled above.
    WriteHeaders();
}

// The DHT length counts its own 2 bytes, the class and id byte, 16 code-length counts and the
// symbols.
void PutHuffmanTable(FSegmentBytes& Segment, int32 ClassAndId, const FHuffmanTableBytes& Table)
{
    Segment.Put16(0xFFC4);
    Segment.Put16(2 + 1 + 16 + Table.NumSymbols);
    Segment.Put8(ClassAndId);
    Segment.PutBytes(Table.Counts, 16);
    Segment.PutBytes(Table.Symbols, Table.NumSymbols);
}

void FEncodeSession::WriteHeaders()
{
    // The whole header run is gathered here and handed to the writer in one WriteRaw call.
    FSegmentBytes Segment;
    Segment.Put16(0xFFD8); // SOI
    static const uint8 JfifApp0[] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0,
                                     1,    1,    0, 0,  1,   0,   1,   0,   0};
    // The APP0 length field of 16 covers the 18 bytes minus the 2-byte marker.
    Segment.PutBytes(JfifApp0, sizeof(JfifApp0));
    for (int32 TableId = 0; TableId < 2; ++TableId)
    {
        Segment.Put16(0xFFDB); // DQT, 8-bit entries
        // 67 = 2 length bytes + 1 id byte + 64 table entries.
        Segment.Put16(67);
        Segment.Put8(TableId);
        Segment.PutBytes(QuantTable, BlockSamples);
    }
    Segment.Put16(0xFFC0); // SOF0
    // 17 = 2 length bytes + precision + height + width + component count + 3 bytes per component
    // for 3 components; the 8 written next is the sample precision.
    Segment.Put16(17);
    Segment.Put8(8);
    Segment.Put16(Height);
    Segment.Put16(Width);
    static const uint8 Components[] = {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    Segment.PutBytes(Components, sizeof(Components));
    PutHuffmanTable(Segment, 0x00, DcLuminanceTable);
    PutHuffmanTable(Segment, 0x10, AcLuminanceTable);
    PutHuffmanTable(Segment, 0x01, DcChrominanceTable);
    PutHuffmanTable(Segment, 0x11, AcChrominanceTable);
    static const uint8 StartOfScan[] = {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    Segment.PutBytes(StartOfScan, sizeof(StartOfScan));
    Writer.WriteRaw(Segment.Data(), Segment.Size());
}

void FEncodeSession::AddRow(const uint8* Rgb)
{
    // Each converter receives PaddedWidth as well as Width, so the padding columns of all three
    // planes are filled too.
    uint8* Target = Line(LinesInBuffer);
    if (Path == EQuorvexJpegPath::Avx2)
    {
        ConvertRowToYCbCrAvx2(Rgb, Width, PaddedWidth, Target, Target + PaddedWidth,
                              Target + PaddedWidth * 2);
    }
    else if (Path == EQuorvexJpegPath::Sse41)
    {
        ConvertRowToYCbCrSse41(Rgb, Width, PaddedWidth, Target, Target + PaddedWidth,
                               Target + PaddedWidth * 2);
    }
    else
    {
        ConvertRowToYCbCr(Rgb, Width, PaddedWidth, Target, Target + PaddedWidth,
                          Target + PaddedWidth * 2);
    }
    if (++LinesInBuffer == LineBufferLines)
    {
        EncodeMcuRow();
        LinesInBuffer = 0;
    }
}

void FEncodeSession::Finish()
{
    if (LinesInBuffer > 0)
    {
        // The last MCU row repeats the last real line downwards.
        for (int32 Index = LinesInBuffer; Index < LineBufferLines; ++Index)
        {
            std::memcpy(Line(Index), Line(LinesInBuffer - 1), static_cast<size_t>(LineStride));
        }
        EncodeMcuRow();
        LinesInBuffer = 0;
    }
    // Remaining entropy bits are completed before the EOI marker is written raw after them.
    Writer.FinishEntropyData();
    static const uint8 EndOfImage[] = {0xFF, 0xD9};
    Writer.WriteRaw(EndOfImage, sizeof(EndOfImage));
    Writer.Flush();
}

void FEncodeSession::EncodeMcuRow()
{
    // Stops at the first MCU after the writer fails; each step covers McuPixels columns starting
    // at Left.
    for (int32 Left = 0; Left < PaddedWidth && Writer.Succeeded(); Left += McuPixels)
    {
        if (Path == EQuorvexJpegPath::Avx2)
        {
            EncodeMcuAvx2(Left);
        }
        else
        {
            EncodeMcu(Left);
        }
    }
}

void FEncodeSession::EncodeMcuAvx2(int32 Left)
{
    // Blocks in coding order: the four luminance blocks, then Cb and Cr.
    alignas(32) int16 Blocks[6][BlockSamples];
    uint64 Masks[6];
    // Line(0) yields the upper left and right luma blocks and Line(8) the lower pair, giving the
    // coding order 0 to 3.
    TransformLumaPairAvx2(Line(0) + Left, LineStride, Divisors, Blocks[0], Blocks[1], Masks);
    TransformLumaPairAvx2(Line(8) + Left, LineStride, Divisors, Blocks[2], Blocks[3], Masks + 2);
    TransformChromaPairAvx2(Line(0) + PaddedWidth * ComponentCb + Left,
                            Line(0) + PaddedWidth * ComponentCr + Left, LineStride, Divisors,
                            Blocks[4], Blocks[5], Masks + 4);
    for (int32 Index = 0; Index < 6; ++Index)
    {
        // Index 4 maps to ComponentCb (1) and index 5 to ComponentCr (2).
        const EComponent Component = Index < 4 ? ComponentY : static_cast<EComponent>(Index - 3);
        CodeNaturalBlock(Blocks[Index], Masks[Index], Component);
    }
}

void FEncodeSession::EncodeMcu(int32 Left)
{
    alignas(16) int32 Samples[BlockSamples];
    for (int32 BlockIndex = 0; BlockIndex < 4; ++BlockIndex)
    {
        // BlockIndex 3, for example, starts at Line(8) + Left + 8, the lower-right luma block.
        const uint8* Top = Line((BlockIndex / 2) * 8) + Left + (BlockIndex % 2) * 8;
        if (Path == EQuorvexJpegPath::Sse41)
        {
            LoadLumaBlockSse41(Top, LineStride, Samples);
        }
        else
        {
            LoadLumaBlock(Top, LineStride, Samples);
        }
        CodeBlock(Samples, ComponentY);
    }
    for (const EComponent Component : {ComponentCb, ComponentCr})
    {
        const uint8* Top = Line(0) + PaddedWidth * Component + Left;
        if (Path == EQuorvexJpegPath::Sse41)
        {
            LoadChromaBlockSse41(Top, LineStride, Samples);
        }
        else
        {
            LoadChromaBlock(Top, LineStride, Samples);
        }
        CodeBlock(Samples, Component);
    }
}

void FEncodeSession::CodeBlock(int32* Samples, EComponent Component)
{
    alignas(16) int16 Quantised[BlockSamples];
    uint64 Mask = 0;
    // This runs only from EncodeMcu, so Path is Sse41 or Scalar here.
    if (Path == EQuorvexJpegPath::Sse41)
    {
        ForwardDctSse41(Samples);
        Mask = QuantiseToZigzagSse41(Samples, Divisors, Quantised);
    }
    else
    {
        ForwardDct(Samples);
        Mask = QuantiseToZigzag(Samples, Divisors, Quantised);
    }
    // Cb and Cr share the chrominance tables but keep separate LastDc entries.
    const int32 Table = Component == ComponentY ? 0 : 1;
    EncodeBlock(Writer, Quantised, Mask, LastDc[Component], DcCodes[Table], AcCodes[Table]);
    Writer.CommitFullChunks();
}

void FEncodeSession::CodeNaturalBlock(const int16* Natural, uint64 Mask, EComponent Component)
{
    const int32 Table = Component == ComponentY ? 0 : 1;
    EncodeNaturalBlock(Writer, Natural, Mask, LastDc[Component], DcCodes[Table], AcCodes[Table]);
    Writer.CommitFullChunks();
}

// Checks the dimensions and logs why they are refused.
bool AreDimensionsAccepted(int32 Width, int32 Height, int32 EffectiveQuality)
{
    // Zero or negative sizes are refused here, before any allocation.
    if (Width < 1 || Height < 1)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: JPEG encode failed: bad dimensions %dx%d", Width, Height);
        return false;
    }
    // The log text is shared with the line-buffer failure in RunEncode.
    if (Width >= MaxDimensionExclusive || Height >= MaxDimensionExclusive)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: JPEG encode failed: encoder init rejected %dx%d q=%d",
                    Width, Height, EffectiveQuality);
        return false;
    }
    return true;
}

// One encode of already checked dimensions.
bool RunEncode(FQuorvexJpegRowSource RowSource, int32 Width, int32 Height, int32 EffectiveQuality,
               IQuorvexJpegSink& Sink)
{
    FEncodeSession Session(Width, Height, EffectiveQuality, Sink);
    if (!Session.AllocateLineBuffer())
    {
        QUORVEX_LOG(Error, "QuorvexSDK: JPEG encode failed: encoder init rejected %dx%d q=%d",
                    Width, Height, EffectiveQuality);
        return false;
    }
    Session.Initialise();
    // The loop ends early once a sink write fails; rows not yet pulled are never requested.
    for (int32 Row = 0; Row < Height && Session.Succeeded(); ++Row)
    {
        const uint8* Rgb = RowSource(Row);
        // A null row ends the encode; bytes already written to the sink stay there.
        if (Rgb == nullptr)
        {
            QUORVEX_LOG(Error, "QuorvexSDK: JPEG encode failed: row source aborted at row %d of %d",
                        Row, Height);
            return false;
        }
        Session.AddRow(Rgb);
    }
    if (Session.Succeeded())
    {
        // Finish is skipped after a sink failure, so no EOI follows a broken stream.
        Session.Finish();
    }
    return Session.Succeeded() && Session.BytesWritten() > 0;
}
} // namespace

bool FQuorvexJpegEncoder::Encode(FQuorvexJpegRowSource RowSource, int32 Width, int32 Height,
                                 int32 Quality, std::vector<uint8>& OutBytes)
{
    // clear keeps the capacity, so a pooled vector's allocation is reused.
    OutBytes.clear();
    const int32 EffectiveQuality = GetEffectiveQuality(Quality);
    if (!AreDimensionsAccepted(Width, Height, EffectiveQuality))
    {
        return false;
    }
    if (OutBytes.capacity() == 0)
    {
        // 1920 x 1080 reserves 2073600 / 16 = 129600 bytes; 640 x 480 gives 19200, raised to
        // 65536.
        const int64 Expected = static_cast<int64>(Width) * Height / 16;
        try
        {
            OutBytes.reserve(static_cast<size_t>(std::max<int64>(Expected, 65536)));
        }
        catch (const std::bad_alloc&)
        {
            // Only a hint: the output grows as needed, and a failed append fails the encode.
        }
    }
    FByteArraySink Sink(OutBytes);
    // On any failure the partial file is dropped, leaving OutBytes empty.
    if (!RunEncode(RowSource, Width, Height, EffectiveQuality, Sink) || OutBytes.empty())
    {
        OutBytes.clear();
        return false;
    }
    return true;
}

bool FQuorvexJpegEncoder::EncodeToSink(FQuorvexJpegRowSource RowSource, int32 Width, int32 Height,
                                       int32 Quality, IQuorvexJpegSink& Sink)
{
    const int32 EffectiveQuality = GetEffectiveQuality(Quality);
    // Short-circuits, so refused dimensions never reach RunEncode.
    return AreDimensionsAccepted(Width, Height, EffectiveQuality) &&
           RunEncode(RowSource, Width, Height, EffectiveQuality, Sink);
}

int32 FQuorvexJpegEncoder::GetEffectiveQuality(int32 Quality)
{
    // 0 gives 85, 30 gives 40, 120 gives 100, -5 gives 40 and 70 stays 70.
    return Quality == 0 ? 85 : std::clamp(Quality, 40, 100);
}

void FQuorvexJpegEncoder::SetWidestPath(EQuorvexJpegPath Widest)
{
    // Relaxed order is enough: each encode reads the value once, in the session constructor, and
    // needs no other data published with it.
    GWidestPath.store(Widest, std::memory_order_relaxed);
}

EQuorvexJpegPath FQuorvexJpegEncoder::GetActivePath()
{
    const EQuorvexJpegPath Widest = GWidestPath.load(std::memory_order_relaxed);
    // Relies on the enum order Scalar < Sse41 < Avx2. With Widest set to Sse41 on an AVX2
    // processor, Avx2 is skipped and Sse41 is returned if the processor supports it.
    for (EQuorvexJpegPath Path : {EQuorvexJpegPath::Avx2, EQuorvexJpegPath::Sse41})
    {
        if (Path <= Widest && CanRunPath(Path))
        {
            return Path;
        }
    }
    return EQuorvexJpegPath::Scalar;
}

bool FQuorvexJpegEncoder::CanRunPath(EQuorvexJpegPath Path)
{
    switch (Path)
    {
    case EQuorvexJpegPath::Avx2:
        // The AVX2 path relies on the SSE4.1 table scaling too.
        return CpuHasAvx2() && CpuHasSse41();
    case EQuorvexJpegPath::Sse41:
        return CpuHasSse41();
    case EQuorvexJpegPath::Scalar:
        return true;
    }
    // Reached only for a value outside the three enumerators.
    return false;
}

void FQuorvexJpegEncoder::SetVectorPathsEnabled(bool bEnabled)
{
    SetWidestPath(bEnabled ? EQuorvexJpegPath::Avx2 : EQuorvexJpegPath::Scalar);
}

bool FQuorvexJpegEncoder::AreVectorPathsActive()
{
    return GetActivePath() != EQuorvexJpegPath::Scalar;
}
