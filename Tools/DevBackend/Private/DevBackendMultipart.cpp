/*
 * Parses a multipart/form-data body as it arrives. DevBackendMultipartBoundary takes the boundary
 * from a Content-Type and checks it. The reader then runs a state machine over bytes buffered in
 * Pending: preamble, delimiter, part headers, part body, and back to delimiter, until a closing
 * "--" marks Done. Feed appends each chunk and calls Step until no state can advance, and Emit
 * routes part bytes to the file sink, to the last field, or nowhere. Errors go through Fail, and
 * Finish must follow the last Feed to learn whether the body ended properly.
 */
#include "DevBackendMultipart.h"

#include "StringUtils.h"

#include <map>

namespace
{
// Strips only spaces and tabs; CR, LF and other whitespace stay.
std::string_view Trim(std::string_view Text)
{
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
    {
        Text.remove_prefix(1);
    }
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t'))
    {
        Text.remove_suffix(1);
    }
    return Text;
}

// Splits "type; a=1; b=\"x;y\"" into the type and lower-cased parameter names with
// their values, quotes and backslash escapes removed.
std::string ParseParameters(std::string_view Text, std::map<std::string, std::string>& Out)
{
    // Pieces[0] collects the type, and each unquoted ';' starts a new piece. A quote toggles
    // quoting wherever it appears and is dropped, and inside quotes a backslash copies the next
    // byte as it is. So "form-data; name=\"a;b\"" gives the pieces "form-data" and " name=a;b".
    std::vector<std::string> Pieces(1);
    bool bQuoted = false;
    for (std::size_t I = 0; I < Text.size(); ++I)
    {
        const char C = Text[I];
        if (bQuoted && C == '\\' && I + 1 < Text.size())
        {
            Pieces.back() += Text[++I];
            continue;
        }
        if (C == '"')
        {
            bQuoted = !bQuoted;
            continue;
        }
        if (C == ';' && !bQuoted)
        {
            Pieces.emplace_back();
            continue;
        }
        Pieces.back() += C;
    }
    // Pieces without '=' are skipped, and for a repeated name the last one wins; only names are
    // lower-cased, so values keep their case.
    for (std::size_t I = 1; I < Pieces.size(); ++I)
    {
        const std::size_t Equals = Pieces[I].find('=');
        if (Equals == std::string::npos)
        {
            continue;
        }
        const std::string Name(Trim(std::string_view(Pieces[I]).substr(0, Equals)));
        Out[FStringUtils::ToLower(Name)] =
            std::string(Trim(std::string_view(Pieces[I]).substr(Equals + 1)));
    }
    return FStringUtils::ToLower(std::string(Trim(Pieces.front())));
}

bool IsBoundaryChar(char C)
{
    // Besides letters and digits, these are the only characters a boundary may hold. Space is
    // among them, which is why the caller refuses a trailing space separately.
    const std::string_view Allowed = "'()+_,-./:=? ";
    return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
           Allowed.find(C) != std::string_view::npos;
}
} // namespace

std::string DevBackendMultipartBoundary(std::string_view ContentType)
{
    std::map<std::string, std::string> Parameters;
    // "Multipart/Form-Data; boundary=Ab" passes because the type is lower-cased, and the boundary
    // keeps its case as "Ab".
    if (ParseParameters(ContentType, Parameters) != "multipart/form-data")
    {
        return {};
    }
    // When boundary is absent, operator[] inserts an empty value, which the emptiness check below
    // refuses.
    const std::string& Boundary = Parameters["boundary"];
    if (Boundary.empty() || Boundary.size() > 70 || Boundary.back() == ' ')
    {
        return {};
    }
    for (const char C : Boundary)
    {
        if (!IsBoundaryChar(C))
        {
            return {};
        }
    }
    return Boundary;
}

// The delimiter includes the CRLF that ends the line before each boundary, so that CRLF never
// reaches a field value or the file sink.
FDevBackendMultipartReader::FDevBackendMultipartReader(const std::string& Boundary,
                                                       FDevBackendBodySink InFileSink,
                                                       FLimits InLimits)
    : Delimiter("\r\n--" + Boundary), FileSink(std::move(InFileSink)), Limits(InLimits)
{
}

void FDevBackendMultipartReader::Feed(const char* Data, std::size_t Size)
{
    // Once the reader is finished or failed, input is dropped unbuffered, so the caller can drain
    // the rest of the body cheaply.
    if (State == EState::Done || State == EState::Failed)
    {
        return;
    }
    Pending.append(Data, Size);
    // Each Step returns true only after changing state, so the loop stops when more bytes are
    // needed or parsing has ended.
    while (Step())
    {
    }
}

bool FDevBackendMultipartReader::Finish()
{
    // Ending in any state other than Done, even in the middle of a body, counts as a truncated
    // body.
    if (State != EState::Done && State != EState::Failed)
    {
        Fail("the body ended before the closing boundary");
    }
    return State == EState::Done;
}

bool FDevBackendMultipartReader::Step()
{
    switch (State)
    {
    case EState::Preamble:
        return StepPreamble();
    case EState::AfterDelimiter:
        return StepAfterDelimiter();
    case EState::Headers:
        return StepHeaders();
    case EState::Body:
        return StepBody();
    case EState::Done:
    case EState::Failed:
        break;
    }
    return false;
}

bool FDevBackendMultipartReader::StepPreamble()
{
    const std::size_t At = Pending.find(Delimiter);
    if (At == std::string::npos)
    {
        // Only a possible start of the delimiter needs keeping.
        if (Pending.size() >= Delimiter.size())
        {
            // Keeps the last Delimiter.size() - 1 bytes. For example, with a 14-byte delimiter and
            // 100 unmatched bytes, 13 bytes remain so the next Feed can complete a split match.
            Pending.erase(0, Pending.size() - (Delimiter.size() - 1));
        }
        return false;
    }
    Pending.erase(0, At + Delimiter.size());
    State = EState::AfterDelimiter;
    return true;
}

bool FDevBackendMultipartReader::StepAfterDelimiter()
{
    // Transport padding (spaces and tabs) may follow a delimiter.
    std::size_t Skip = 0;
    while (Skip < Pending.size() && (Pending[Skip] == ' ' || Pending[Skip] == '\t'))
    {
        ++Skip;
    }
    // This is checked before waiting for more data, so endless padding cannot grow Pending without
    // bound.
    if (Skip > 1024)
    {
        return Fail("too much padding after a boundary");
    }
    if (Pending.size() < Skip + 2)
    {
        return false;
    }
    const std::string_view Next = std::string_view(Pending).substr(Skip, 2);
    if (Next == "--")
    {
        // "--" after a delimiter closes the body; any epilogue after it is discarded.
        State = EState::Done;
        Pending.clear();
        return false;
    }
    if (Next != "\r\n")
    {
        return Fail("a boundary is not followed by a line break");
    }
    Pending.erase(0, Skip + 2);
    State = EState::Headers;
    return true;
}

bool FDevBackendMultipartReader::StepHeaders()
{
    std::size_t End = 0;
    std::size_t Skip = 0;
    // A CRLF right after the delimiter line means the header block is empty.
    if (Pending.rfind("\r\n", 0) == 0)
    {
        Skip = 2; // a part without headers
    }
    else if ((End = Pending.find("\r\n\r\n")) != std::string::npos)
    {
        Skip = End + 4;
    }
    else
    {
        // The terminator may still be arriving: only once even its last byte could not
        // end a block within the limit are the headers too long, however the body was cut.
        if (Pending.size() > Limits.MaxHeaderBytes + 3)
        {
            return Fail("a part's headers are too long");
        }
        return false;
    }
    // End stays 0 for a headerless part, so only a found terminator is measured here.
    if (End > Limits.MaxHeaderBytes)
    {
        return Fail("a part's headers are too long");
    }
    // The block excludes the blank-line terminator, and Skip removes the block and terminator
    // together.
    const std::string Block = Pending.substr(0, Skip == 2 ? 0 : End);
    Pending.erase(0, Skip);
    // StartPart has already called Fail, which set the Failed state, so returning false stops the
    // loop.
    if (!StartPart(Block))
    {
        return false;
    }
    State = EState::Body;
    return true;
}

bool FDevBackendMultipartReader::StartPart(std::string_view HeaderBlock)
{
    std::string Disposition;
    // Each header line must have a colon. Only Content-Disposition is used, and a later one
    // replaces an earlier one.
    for (const std::string& Line : FStringUtils::Split(HeaderBlock, "\r\n"))
    {
        const std::size_t Colon = Line.find(':');
        if (Colon == std::string::npos)
        {
            return Fail("a part header has no colon");
        }
        if (FStringUtils::EqualsIgnoreCase(Trim(std::string_view(Line).substr(0, Colon)),
                                           "Content-Disposition"))
        {
            Disposition = std::string(std::string_view(Line).substr(Colon + 1));
        }
    }
    std::map<std::string, std::string> Parameters;
    // A part without headers has an empty disposition, so it fails here.
    if (ParseParameters(Disposition, Parameters) != "form-data" || !Parameters.count("name"))
    {
        return Fail("a part has no form-data disposition with a name");
    }
    const std::string& Name = Parameters["name"];
    // Every part after the file is parsed, but its bytes are dropped and it is not counted against
    // MaxFields.
    if (bFileSeen)
    {
        Part = EPart::Ignored;
    }
    else if (Name == "file")
    {
        Part = EPart::File;
        bFileSeen = true;
        // A missing filename parameter yields an empty name through operator[].
        FileNameText = Parameters["filename"];
    }
    else
    {
        // A repeated field name gets its own entry, and the count limit is checked before each one
        // is added.
        if (FieldList.size() >= Limits.MaxFields)
        {
            return Fail("too many form fields");
        }
        Part = EPart::Field;
        FieldList.emplace_back(Name, std::string());
    }
    return true;
}

bool FDevBackendMultipartReader::StepBody()
{
    const std::size_t At = Pending.find(Delimiter);
    if (At != std::string::npos)
    {
        if (!Emit(Pending.data(), At))
        {
            return false;
        }
        Pending.erase(0, At + Delimiter.size());
        State = EState::AfterDelimiter;
        return true;
    }
    if (Pending.size() >= Delimiter.size())
    {
        // Without a match, all but the last Delimiter.size() - 1 bytes are emitted, since those
        // bytes could be the start of a delimiter split across Feed calls.
        const std::size_t Safe = Pending.size() - (Delimiter.size() - 1);
        if (!Emit(Pending.data(), Safe))
        {
            return false;
        }
        Pending.erase(0, Safe);
    }
    return false;
}

bool FDevBackendMultipartReader::Emit(const char* Data, std::size_t Size)
{
    switch (Part)
    {
    case EPart::File:
        // Empty slices never reach the sink, and a sink that returns false fails the whole read.
        if (Size > 0 && !FileSink(Data, Size))
        {
            return Fail("the file could not be stored");
        }
        return true;
    case EPart::Field:
        // The limit covers the field's whole value across every slice, not a single slice.
        if (FieldList.back().second.size() + Size > Limits.MaxFieldBytes)
        {
            return Fail("the form field \"" + FieldList.back().first + "\" is too long");
        }
        FieldList.back().second.append(Data, Size);
        return true;
    case EPart::Ignored:
        break;
    }
    return true;
}

bool FDevBackendMultipartReader::Fail(std::string Why)
{
    // Only the first error message is kept, because later failures may only follow from it.
    if (State != EState::Failed)
    {
        ErrorText = std::move(Why);
    }
    State = EState::Failed;
    Pending.clear();
    FieldList.clear();
    // Returning false ends the Step loop in Feed.
    return false;
}
