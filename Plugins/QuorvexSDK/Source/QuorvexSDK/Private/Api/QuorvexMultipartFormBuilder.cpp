/*
 * Streams a multipart/form-data request body to a file on disk instead of building it in memory.
 * Build opens the payload and the body file, writes one part per form field in map order, then a
 * "file" part whose bytes are copied from the payload in 64 KiB chunks, then the closing boundary.
 * ContentType carries the GUID-based boundary for the request header. BodyPath is set only once
 * the writer has closed cleanly, and DeleteBody, called at the start of every Build and in the
 * destructor, removes that file.
 */
#include "QuorvexMultipartFormBuilder.h"

#include "Files.h"
#include "Guid.h"
#include "QuorvexLog.h"
#include "StringUtils.h"

#include <vector>

namespace
{
constexpr int64 CopyChunkBytes = 64 * 1024;

void WriteText(FArchive& Writer, const FString& Text)
{
    // The byte count is the string's size, so no terminator is written.
    Writer.Serialize(const_cast<char*>(Text.data()), static_cast<int64>(Text.size()));
}

// Copies the payload through one buffer; false when the reader fails.
bool CopyPayload(FArchive& Reader, FArchive& Writer)
{
    std::vector<uint8> Buffer(static_cast<size_t>(CopyChunkBytes));
    // The total size is read once up front: a 150 KiB payload goes through as 64, 64 and 22 KiB. A
    // writer error ends the loop early but still returns true; Build's later IsError check catches
    // it.
    for (int64 Left = Reader.TotalSize(); Left > 0 && !Writer.IsError();)
    {
        const int64 Chunk = std::min(Left, CopyChunkBytes);
        Reader.Serialize(Buffer.data(), Chunk);
        if (Reader.IsError())
        {
            return false;
        }
        Writer.Serialize(Buffer.data(), Chunk);
        Left -= Chunk;
    }
    return true;
}
} // namespace

FQuorvexMultipartFormBuilder::~FQuorvexMultipartFormBuilder()
{
    DeleteBody();
}

void FQuorvexMultipartFormBuilder::DeleteBody()
{
    // The empty check keeps this a no-op when no build has succeeded.
    if (!BodyPath.empty())
    {
        IFileManager::Get().Delete(BodyPath);
        BodyPath.clear();
    }
}

bool FQuorvexMultipartFormBuilder::Build(const TCaseInsensitiveOrderedMap<FString>& FormFields,
                                         const FString& PayloadPath, const FString& PayloadFileName,
                                         const FString& PayloadContentType,
                                         const FString& InBodyPath)
{
    // Runs before any check, so even a rejected call leaves GetBodyPath empty.
    DeleteBody();
    if (PayloadPath.empty() || InBodyPath.empty())
    {
        return false;
    }
    std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(PayloadPath);
    if (!Reader)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: multipart: could not open payload. path=%s",
                    PayloadPath.c_str());
        return false;
    }
    // Recursive, so a body path inside a folder that does not exist yet can still be opened.
    IFileManager::Get().MakeDirectory(FPaths::GetPath(InBodyPath), true);
    std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(InBodyPath);
    if (!Writer)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: multipart: could not open body for writing. path=%s",
                    InBodyPath.c_str());
        return false;
    }
    // The boundary is not checked against field values or payload bytes; the GUID digits only make
    // a collision unlikely.
    const FString Boundary = "Quorvex" + FGuid::NewGuid().ToString(EGuidFormats::Digits);
    // Set before any part is written, so it changes even when this build later fails.
    ContentType = "multipart/form-data; boundary=" + Boundary;
    for (const auto& [Name, Value] : FormFields)
    {
        WriteText(*Writer, "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"" + Name +
                               "\"\r\n\r\n" + Value + "\r\n");
    }
    WriteText(*Writer,
              "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                  PayloadFileName + "\"\r\nContent-Type: " + PayloadContentType + "\r\n\r\n");
    if (!CopyPayload(*Reader, *Writer))
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: multipart: payload became unreadable while streaming. path=%s",
                    PayloadPath.c_str());
        // Closed before the delete so the partial body file is no longer held open.
        Writer->Close();
        IFileManager::Get().Delete(InBodyPath);
        return false;
    }
    Reader->Close();
    // The leading CRLF ends the file part's data before the closing delimiter.
    WriteText(*Writer, "\r\n--" + Boundary + "--\r\n");
    const bool bClosed = Writer->Close();
    // Both are checked because buffered bytes may only fail to reach disk at Close.
    if (!bClosed || Writer->IsError())
    {
        IFileManager::Get().Delete(InBodyPath);
        return false;
    }
    BodyPath = InBodyPath;
    return true;
}
