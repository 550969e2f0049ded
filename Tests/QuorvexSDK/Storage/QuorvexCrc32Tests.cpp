// The CRC-32 against zlib's crc32: every short length at every alignment, long runs fed
// in uneven chunks, and threads racing to build the tables; then every kernel this
// processor runs against the table kernel, and the kernel choice against what the
// operating system reports about the processor.
#include "QuorvexCrc32.h"

#include "ByteTestData.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>
#include <zlib.h>

// Test names and failure messages show the kernel by name.
inline void PrintTo(EQuorvexCrc32Kernel Kernel, std::ostream* Out)
{
    *Out << FQuorvexCrc32::KernelName(Kernel);
}

namespace
{
// The kernel's CRC, failing the test when the kernel cannot run.
uint32 CrcWith(EQuorvexCrc32Kernel Kernel, const uint8* Data, int64 Num, uint32 Previous = 0)
{
    // The start value is nonzero, so a kernel that reports success without writing Crc hands back
    // this value rather than the real CRC, and the caller's comparison fails.
    uint32 Crc = 0xDEADBEEFu;
    EXPECT_TRUE(FQuorvexCrc32::ComputeCrc32With(Kernel, Data, Num, Previous, Crc));
    return Crc;
}

// The feature flags Linux lists for the first processor; empty when it does not say.
std::vector<FString> CpuFlags()
{
    // Read as a stream: /proc files report a size of zero.
    std::ifstream Lines("/proc/cpuinfo");
    // Reads line by line until the first line that names the flags; on a machine with several
    // processors, that is the first processor's line.
    for (FString Line; std::getline(Lines, Line);)
    {
        // rfind with position 0 can only match at the start, so this is a prefix test on "flags".
        if (Line.rfind("flags", 0) == 0)
        {
            // Everything after the colon is split on whitespace, so "flags : fpu sse4_1" gives
            // {"fpu", "sse4_1"}.
            std::istringstream Words(Line.substr(Line.find(':') + 1));
            std::vector<FString> Flags;
            for (FString Word; Words >> Word;)
            {
                Flags.push_back(Word);
            }
            return Flags;
        }
    }
    // No flags line, or no /proc/cpuinfo at all as on other systems, gives an empty list, and the
    // caller skips the test.
    return {};
}

// Parameterized by kernel, so each TEST_P below runs once for each value in AllKernels.
class StoredZipCrc32Kernel : public testing::TestWithParam<EQuorvexCrc32Kernel>
{
protected:
    void SetUp() override
    {
        // Before skipping, checks that a kernel this processor lacks refuses cleanly:
        // ComputeCrc32With returns false and leaves its output at 7.
        if (!FQuorvexCrc32::CanRun(GetParam()))
        {
            uint32 Untouched = 7;
            EXPECT_FALSE(FQuorvexCrc32::ComputeCrc32With(GetParam(), "x", 1, 0, Untouched));
            EXPECT_EQ(Untouched, 7u);
            GTEST_SKIP() << "this processor cannot run the "
                         << FQuorvexCrc32::KernelName(GetParam()) << " kernel";
        }
    }
};
} // namespace

TEST(StoredZipCrc32, MatchesZlibForEveryLengthAndAlignment)
{
    const FBytes Check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0xCBF43926 is the standard CRC-32 check value for the nine ASCII digits; a null pointer with
    // zero length must give 0 without being read.
    EXPECT_EQ(FQuorvexCrc32::ComputeCrc32(Check.data(), std::ssize(Check)), 0xCBF43926u);
    EXPECT_EQ(FQuorvexCrc32::ComputeCrc32(nullptr, 0), 0u);

    const FBytes Bytes = RandomBytes(4096, 7);
    for (size_t Offset = 0; Offset < 8; ++Offset)
    {
        // Lengths step by one up to 80, then by 97 (80, 177, 274, …), which covers every short
        // tail and still reaches the end of the buffer; Length + Offset never passes its size.
        for (size_t Length = 0; Length + Offset <= Bytes.size(); Length += (Length < 80 ? 1 : 97))
        {
            const uint8* Start = Bytes.data() + Offset;
            // ASSERT stops at the first mismatch, so the message names the first failing offset
            // and length.
            ASSERT_EQ(FQuorvexCrc32::ComputeCrc32(Start, static_cast<int64>(Length)),
                      static_cast<uint32>(crc32(0, Start, static_cast<uInt>(Length))))
                << "offset " << Offset << " length " << Length;
        }
    }
}

TEST(StoredZipCrc32, ChunkedRunEqualsOneShot)
{
    const FBytes Bytes = RandomBytes(1 << 20, 11);
    std::mt19937 Random(3);
    uint32 Running = 0;
    for (size_t Done = 0; Done < Bytes.size();)
    {
        // Chunk can be 0 when Random() % 70000 is 0, so a zero-length call must return Running
        // unchanged; min keeps the last chunk inside the buffer.
        const size_t Chunk = std::min<size_t>(Random() % 70000, Bytes.size() - Done);
        // Passing Running as the previous value continues the CRC across chunks, as zlib's
        // crc32(prev, …) does.
        Running =
            FQuorvexCrc32::ComputeCrc32(Bytes.data() + Done, static_cast<int64>(Chunk), Running);
        Done += Chunk;
    }
    EXPECT_EQ(Running, ZlibCrc(Bytes));
}

TEST(StoredZipCrc32, ThreadsRacingOnFirstUseAgree)
{
    const FBytes Bytes = RandomBytes(256 * 1024, 5);
    const uint32 Expected = ZlibCrc(Bytes);
    std::vector<uint32> Results(8, 0);
    std::vector<std::thread> Threads;
    for (size_t I = 0; I < Results.size(); ++I)
    {
        // All eight threads hash the same buffer at once, so any setup done on first use happens
        // concurrently; each must still get zlib's value.
        Threads.emplace_back(
            [&, I] { Results[I] = FQuorvexCrc32::ComputeCrc32(Bytes.data(), std::ssize(Bytes)); });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    for (const uint32 Result : Results)
    {
        EXPECT_EQ(Result, Expected);
    }
}

TEST_P(StoredZipCrc32Kernel, MatchesTheTablesForEveryLengthUpTo4096AtEveryAlignment)
{
    // 64 bytes of slack in front, so every start offset 0..63 from a 64-byte boundary exists.
    const FBytes Source = RandomBytes(4096 + 128, 17);
    // If the buffer starts 10 bytes past a 64-byte boundary, this adds 54; if it is already
    // aligned, it adds 64. With offsets up to 63 and length 4096, the last byte read is at most 64
    // + 63 + 4096 − 1 = 4222, inside the 4224 bytes.
    const uint8* Aligned = Source.data() + (64 - reinterpret_cast<uintptr_t>(Source.data()) % 64);
    for (int64 Offset = 0; Offset < 64; ++Offset)
    {
        for (int64 Length = 0; Length <= 4096; ++Length)
        {
            uint32 Expected = 0;
            // The table kernel is the reference here, and the kernel under test must match it byte
            // for byte.
            ASSERT_TRUE(FQuorvexCrc32::ComputeCrc32With(EQuorvexCrc32Kernel::Table,
                                                        Aligned + Offset, Length, 0, Expected));
            ASSERT_EQ(CrcWith(GetParam(), Aligned + Offset, Length), Expected)
                << "offset " << Offset << " length " << Length;
        }
    }
}

TEST_P(StoredZipCrc32Kernel, MatchesZlibOnLongRuns)
{
    const FBytes Bytes = RandomBytes((16 << 20) + 77, 19);
    // Lengths of exactly 1 MiB, 1, 63 and 271 bytes over it, 16 MiB, and the whole 16 MiB + 77
    // buffer, each at start offsets 0, 1, 31 and 63.
    for (const int64 Length : {int64{1} << 20, (int64{1} << 20) + 1, (int64{1} << 20) + 63,
                               (int64{1} << 20) + 255 + 16, int64{16} << 20, std::ssize(Bytes)})
    {
        for (const int64 Offset : {0, 1, 31, 63})
        {
            const uint8* Start = Bytes.data() + Offset;
            // Clipped so the run stays in the buffer: the whole length at offset 63 becomes 16 MiB
            // + 14 bytes.
            const int64 Num = std::min(Length, std::ssize(Bytes) - Offset);
            EXPECT_EQ(CrcWith(GetParam(), Start, Num),
                      static_cast<uint32>(crc32(0, Start, static_cast<uInt>(Num))))
                << "offset " << Offset << " length " << Num;
        }
    }
    // Runs of one repeated byte catch a fold constant that only random data hides.
    for (const uint8 Fill : {uint8{0x00}, uint8{0xFF}})
    {
        const FBytes Same(300001, Fill);
        EXPECT_EQ(CrcWith(GetParam(), Same.data(), std::ssize(Same)), ZlibCrc(Same))
            << "fill " << int{Fill};
    }
}

TEST_P(StoredZipCrc32Kernel, RunningCrcAcrossOddSplitsEqualsOneShot)
{
    const FBytes Bytes = RandomBytes((3 << 20) + 5, 23);
    const uint32 Expected = ZlibCrc(Bytes);
    // Split points chosen to land inside folding blocks, tails and aligned heads.
    std::mt19937 Random(29);
    for (const size_t MaxChunk : {size_t{7}, size_t{333}, size_t{4099}, size_t{1} << 20})
    {
        uint32 Running = 0;
        for (size_t Done = 0; Done < Bytes.size();)
        {
            // The "| 1" makes every chunk odd and at least one byte long, so the loop always moves
            // on; with MaxChunk 7, chunks are 1, 3, 5 or 7 bytes.
            const size_t Chunk = std::min<size_t>(Random() % MaxChunk | 1, Bytes.size() - Done);
            Running = CrcWith(GetParam(), Bytes.data() + Done, static_cast<int64>(Chunk), Running);
            Done += Chunk;
        }
        EXPECT_EQ(Running, Expected) << "chunks up to " << MaxChunk;
    }
}

// One instantiation per kernel; the name generator turns the kernel into its name, so test names
// show which kernel failed.
INSTANTIATE_TEST_SUITE_P(AllKernels, StoredZipCrc32Kernel,
                         testing::ValuesIn(FQuorvexCrc32::AllKernels),
                         [](const testing::TestParamInfo<EQuorvexCrc32Kernel>& Info)
                         { return FString(FQuorvexCrc32::KernelName(Info.param)); });

TEST(StoredZipCrc32, KernelChoiceFollowsTheProcessorFeatures)
{
    // The table kernel must be runnable everywhere; 99 stands for a value outside the kernels,
    // which neither CanRun nor ComputeCrc32With accepts, and ComputeCrc32With must leave its
    // output at 7.
    EXPECT_TRUE(FQuorvexCrc32::CanRun(EQuorvexCrc32Kernel::Table));
    EXPECT_FALSE(FQuorvexCrc32::CanRun(static_cast<EQuorvexCrc32Kernel>(99)));
    uint32 Untouched = 7;
    EXPECT_FALSE(FQuorvexCrc32::ComputeCrc32With(static_cast<EQuorvexCrc32Kernel>(99), "x", 1, 0,
                                                 Untouched));
    EXPECT_EQ(Untouched, 7u);

    const std::vector<FString> Flags = CpuFlags();
    if (Flags.empty())
    {
        GTEST_SKIP() << "/proc/cpuinfo lists no processor flags here";
    }
    const auto Has = [&](const char* Flag)
    { return std::find(Flags.begin(), Flags.end(), Flag) != Flags.end(); };
#if defined(__x86_64__)
    // The expected capabilities come from the flags the OS reports; the wide kernel also needs
    // everything the pclmul kernel needs.
    const bool bPclmul = Has("pclmulqdq") && Has("sse4_1");
    const bool bWide = bPclmul && Has("avx512f") && Has("vpclmulqdq");
    EXPECT_EQ(FQuorvexCrc32::CanRun(EQuorvexCrc32Kernel::Pclmul), bPclmul);
    EXPECT_EQ(FQuorvexCrc32::CanRun(EQuorvexCrc32Kernel::VpclmulAvx512), bWide);
    // The selection must be the widest kernel available: all four flags give VpclmulAvx512, only
    // pclmulqdq and sse4_1 give Pclmul, and anything less gives Table.
    EXPECT_EQ(FQuorvexCrc32::SelectedKernel(), bWide     ? EQuorvexCrc32Kernel::VpclmulAvx512
                                               : bPclmul ? EQuorvexCrc32Kernel::Pclmul
                                                         : EQuorvexCrc32Kernel::Table);
#else
    // On other architectures only the table kernel is expected.
    EXPECT_EQ(FQuorvexCrc32::SelectedKernel(), EQuorvexCrc32Kernel::Table);
#endif
}
