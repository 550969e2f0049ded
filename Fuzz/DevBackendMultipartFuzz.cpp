// The dev backend's streaming multipart reader. Input: a chunk size, the Content-Type
// line, then the body. Fed whole or in pieces, the body must read the same way.
#include "FuzzSupport.h"

#include "DevBackendMultipart.h"

namespace
{
// Everything one read reports; operator== compares every member, so the whole read and the
// piecewise read must agree on each of them.
struct FOutcome
{
    bool bFinished = false;
    std::string Error;
    std::vector<std::pair<std::string, std::string>> Fields;
    bool bHasFile = false;
    std::string FileName;
    std::string FileBytes;

    bool operator==(const FOutcome&) const = default;
};

FOutcome Read(const std::string& Boundary, std::string_view Body, std::size_t Chunk)
{
    FOutcome Outcome;
    // Small limits let short fuzz inputs reach the header, field and field-count caps.
    FDevBackendMultipartReader::FLimits Limits;
    Limits.MaxHeaderBytes = 512;
    Limits.MaxFieldBytes = 1024;
    Limits.MaxFields = 8;
    FDevBackendMultipartReader Reader(
        Boundary,
        [&Outcome](const char* Data, std::size_t Size)
        {
            Outcome.FileBytes.append(Data, Size);
            return true;
        },
        Limits);
    // Substr cuts the last piece short: a 70-byte body in chunks of 32 is fed as 32, 32 and 6
    // bytes. An empty body feeds nothing and only Finish runs.
    for (std::size_t Offset = 0; Offset < Body.size(); Offset += Chunk)
    {
        const std::string_view Piece = Body.substr(Offset, Chunk);
        Reader.Feed(Piece.data(), Piece.size());
    }
    Outcome.bFinished = Reader.Finish();
    Outcome.Error = Reader.Error();
    Outcome.Fields = Reader.Fields();
    Outcome.bHasFile = Reader.HasFile();
    Outcome.FileName = Reader.FileName();
    FUZZ_CHECK(Outcome.Fields.size() <= Limits.MaxFields);
    // A read either finishes with no error or stops with one.
    FUZZ_CHECK(Outcome.bFinished == Outcome.Error.empty());
    return Outcome;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    FFuzzInput Input(Data, Size);
    // Gives a chunk size from 1 to 32; an empty input reads byte 0, so pieces of 1.
    const std::size_t Chunk = 1 + Input.Byte() % 32;
    const std::string Boundary = DevBackendMultipartBoundary(Input.Line());
    if (Boundary.empty())
    {
        return 0;
    }
    const std::string Body = Input.Remaining();
    // A chunk larger than the body makes the loop feed it as a single piece.
    const FOutcome Whole = Read(Boundary, Body, Body.size() + 1);
    const FOutcome Pieces = Read(Boundary, Body, Chunk);
    // Prints both outcomes before the check aborts, so a finding shows where they differ.
    if (!(Pieces == Whole))
    {
        std::fprintf(stderr, "whole: finished=%d error='%s' fields=%zu file=%zu bytes\n",
                     Whole.bFinished, Whole.Error.c_str(), Whole.Fields.size(),
                     Whole.FileBytes.size());
        std::fprintf(stderr, "pieces of %zu: finished=%d error='%s' fields=%zu file=%zu bytes\n",
                     Chunk, Pieces.bFinished, Pieces.Error.c_str(), Pieces.Fields.size(),
                     Pieces.FileBytes.size());
    }
    FUZZ_CHECK(Pieces == Whole);
    return 0;
}
