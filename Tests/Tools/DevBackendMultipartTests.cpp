// The dev backend's streaming multipart reader: a body reads the same however the
// network cuts it, down to a part's header block that ends right at the size limit and
// a field that runs past its own.
#include "DevBackendMultipart.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace
{
struct FRead
{
    bool bFinished = false;
    std::string Error;
    std::string File;
    std::vector<std::pair<std::string, std::string>> Fields;
};

FRead Read(const std::string& Body, std::size_t Chunk)
{
    FRead Result;
    FDevBackendMultipartReader::FLimits Limits;
    Limits.MaxHeaderBytes = 200;
    Limits.MaxFieldBytes = 16;
    FDevBackendMultipartReader Reader(
        "b",
        [&Result](const char* Data, std::size_t Size)
        {
            Result.File.append(Data, Size);
            return true;
        },
        Limits);
    for (std::size_t At = 0; At < Body.size(); At += Chunk)
    {
        const std::string Piece = Body.substr(At, Chunk);
        Reader.Feed(Piece.data(), Piece.size());
    }
    Result.bFinished = Reader.Finish();
    Result.Error = Reader.Error();
    Result.Fields = Reader.Fields();
    return Result;
}

// Reads the body whole and byte by byte, expects both to read alike, and gives the first.
FRead ReadWholeAndByteByByte(const std::string& Body)
{
    const FRead Whole = Read(Body, Body.size());
    const FRead ByteByByte = Read(Body, 1);
    EXPECT_EQ(ByteByByte.bFinished, Whole.bFinished) << ByteByByte.Error;
    EXPECT_EQ(ByteByByte.Error, Whole.Error);
    EXPECT_EQ(ByteByByte.File, Whole.File);
    EXPECT_EQ(ByteByByte.Fields, Whole.Fields);
    return Whole;
}
} // namespace

TEST(DevBackendMultipart, AHeaderBlockAtTheLimitReadsTheSameWholeOrByteByByte)
{
    for (const std::size_t BlockBytes : {199u, 200u, 201u})
    {
        SCOPED_TRACE(BlockBytes);
        std::string Block = "Content-Disposition: form-data; name=\"file\"; filename=\"a.zip\"";
        Block += "\r\nX-Pad: ";
        Block.append(BlockBytes - Block.size(), 'p');
        const std::string Body = "--b\r\n" + Block + "\r\n\r\nPK-bytes\r\n--b--\r\n";
        const FRead Whole = ReadWholeAndByteByByte(Body);
        EXPECT_EQ(Whole.bFinished, BlockBytes <= 200) << Whole.Error;
    }
}

TEST(DevBackendMultipart, AFieldPastItsLimitFailsTheSameWholeOrByteByByteAndKeepsNoFields)
{
    for (const std::size_t ValueBytes : {16u, 17u, 40u})
    {
        SCOPED_TRACE(ValueBytes);
        const std::string Body = "--b\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\n" +
                                 std::string(ValueBytes, 'v') + "\r\n--b--\r\n";
        const FRead Whole = ReadWholeAndByteByByte(Body);
        EXPECT_EQ(Whole.bFinished, ValueBytes <= 16) << Whole.Error;
        EXPECT_EQ(Whole.Fields.size(), Whole.bFinished ? 1u : 0u);
    }
}
