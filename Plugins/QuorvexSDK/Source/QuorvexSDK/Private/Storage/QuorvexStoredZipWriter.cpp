/*
 * Builds a stored (uncompressed) ZIP in one front-to-back pass. AddBytes, InsertBytesAtFront and
 * AddFile collect FQuorvexZipEntry records. WriteToFile or WriteToArchive then emits each entry's
 * local header and payload, notes where it went in an FWrittenEntry, and ends with the central
 * directory and end record built from those notes. In-memory entries carry their CRC from the
 * moment they are added; file entries are read through FFilePayload into one shared buffer sized
 * by MakeCopyBuffer, which takes the CRC as it copies. Sizes, offsets, name lengths and the entry
 * count are checked against the classic 16- and 32-bit field limits before being written, and a
 * failed entry stops the write before any central directory is written.
 */
#include "QuorvexStoredZipWriter.h"

#include "Files.h"
#include "QuorvexCrc32.h"
#include "QuorvexLog.h"
#include "StringUtils.h"

#include <algorithm>
#include <memory>

namespace
{
// Sizes and offsets go into 32-bit header fields; a value above this would need the Zip64
// extension, which this writer does not emit, so such an entry fails the write.
constexpr int64 MaxClassicValue = 0xFFFFFFFFll; // largest size or offset without Zip64
// Name lengths go into a 16-bit header field.
constexpr int64 MaxNameBytes = 0xFFFF;
constexpr uint16 VersionNeeded = 20;
// General-purpose flag bit 11 marks entry names as UTF-8, so a name is written as its raw bytes.
constexpr uint16 Utf8NamesFlag = 0x0800;
// Method 0 copies the payload unchanged, so the compressed and uncompressed sizes are always
// equal.
constexpr uint16 StoredMethod = 0;
constexpr uint32 LocalHeaderSignature = 0x04034B50u;
constexpr uint32 CentralHeaderSignature = 0x02014B50u;
constexpr uint32 EndRecordSignature = 0x06054B50u;
// Fixed part of a local header before the name: 4 (signature) + 5 × 2 (version, flags, method,
// time, date) + 3 × 4 (CRC, two sizes) + 2 × 2 (name and extra lengths) = 30.
constexpr int64 LocalHeaderBytes = 30;
// Fixed part of a central header: the local fields plus version made by, comment length, disk,
// internal and external attributes and the local header offset, 46 bytes before the name.
constexpr int64 CentralHeaderBytes = 46;
// The CRC follows the 4-byte signature and five 2-byte fields: 4 + 10 = 14. WriteFileEntry seeks
// here to patch the CRC in.
constexpr int64 LocalHeaderCrcOffset = 14;

// Little-endian record under construction.
struct FRecordBytes
{
    std::vector<uint8> Bytes;

    // Low byte first: U16(0x1234) appends 0x34, then 0x12. U32 is two U16 calls, low half first.
    void U16(uint16 Value)
    {
        Bytes.push_back(static_cast<uint8>(Value));
        Bytes.push_back(static_cast<uint8>(Value >> 8));
    }
    void U32(uint32 Value)
    {
        U16(static_cast<uint16>(Value));
        U16(static_cast<uint16>(Value >> 16));
    }
    // Appends the string's bytes unchanged, with no terminator and no length prefix; the caller
    // writes the length field itself.
    void Text(const FString& Value) { Bytes.insert(Bytes.end(), Value.begin(), Value.end()); }
    void WriteTo(FArchive& Archive) { Archive.Serialize(Bytes.data(), std::ssize(Bytes)); }
};

// A file entry's payload, read chunk by chunk: the first Size bytes of the file as it
// is now (a file that grew is cut at the size fixed when it was added). Tracks the CRC
// of all it read.
class FFilePayload
{
public:
    // A zero-size entry opens no file, so a file that has since vanished cannot fail it. Its
    // Readable then stays 0.
    explicit FFilePayload(const FQuorvexZipEntry& InEntry) : Entry(InEntry)
    {
        if (Entry.Size > 0)
        {
            Reader = IFileManager::Get().CreateFileReader(Entry.SourcePath);
        }
        // Reads are capped at the smaller of the size fixed when the entry was added and the size
        // now. An entry added at 1000 bytes and now 800 gives 800, and Next fails past byte 800;
        // one grown to 1200 gives 1000. A negative TotalSize counts as 0.
        Readable = Reader ? std::min(Entry.Size, std::max<int64>(Reader->TotalSize(), 0)) : 0;
    }

    // Reads the next Num bytes into Buffer; false when the file ended early, vanished or
    // failed to read, whatever of them arrived.
    bool Next(uint8* Buffer, int64 Num)
    {
        int64 Got = 0;
        if (Reader && Copied < Readable)
        {
            const int64 Wanted = std::min(Num, Readable - Copied);
            const int64 Before = Reader->Tell();
            Reader->Serialize(Buffer, Wanted);
            // A failed read keeps what arrived before it failed, and nothing after.
            Got =
                Reader->IsError() ? std::clamp<int64>(Reader->Tell() - Before, 0, Wanted) : Wanted;
            Copied += Got;
        }
        // Fewer bytes than asked for means the file cannot give the entry whole. Num 0 (an empty
        // entry) passes here with Got 0.
        if (Got < Num)
        {
            return false;
        }
        // The CRC is extended only over bytes that will be written. Each call chains from the
        // previous value, so the result covers the whole payload in order.
        Crc = FQuorvexCrc32::ComputeCrc32(Buffer, Num, Crc);
        return true;
    }

    uint32 GetCrc() const { return Crc; }

    void WarnDamaged() const
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: zip entry became unreadable while writing; archive not written. "
                    "path=%s copied=%lld/%lld",
                    Entry.SourcePath.c_str(), static_cast<long long>(Copied),
                    static_cast<long long>(Entry.Size));
    }

private:
    // Held by reference, so the payload must not outlive its entry; WriteFileEntry keeps it local
    // to one call.
    const FQuorvexZipEntry& Entry;
    std::unique_ptr<FArchive> Reader;
    int64 Readable = 0; // bytes the file could give when opened, counted from its start
    int64 Copied = 0;   // bytes taken from the file so far
    uint32 Crc = 0;
};

// Room for one chunk of the largest file entry.
std::vector<uint8> MakeCopyBuffer(const std::vector<FQuorvexZipEntry>& Entries)
{
    // Starting at 1 keeps the buffer at least one byte long even when there are no file entries.
    int64 Largest = 1;
    for (const FQuorvexZipEntry& Entry : Entries)
    {
        if (Entry.bFromFile)
        {
            Largest = std::max(Largest, Entry.Size);
        }
    }
    // Sized to the largest file, capped at FileChunkBytes. Files of 300 KiB and 5 MiB give a 1 MiB
    // buffer; a lone 300 KiB file gives 300 KiB and is read in one chunk.
    return std::vector<uint8>(
        static_cast<size_t>(std::min(Largest, FQuorvexStoredZipWriter::FileChunkBytes)));
}
} // namespace

// Header facts kept per entry, so the central directory can repeat them once every payload is out.
struct FQuorvexStoredZipWriter::FWrittenEntry
{
    const FString* Name = nullptr; // points into Entries, which outlive the write
    uint32 Crc32 = 0;              // of the bytes actually written
    int64 Size = 0;
    uint16 DosTime = 0;
    uint16 DosDate = 0;
    int64 LocalHeaderOffset = 0;
};

// An empty or all-slash name drops the entry silently; unlike AddFile, there is no result to
// report it.
void FQuorvexStoredZipWriter::AddBytes(const FString& Name, const std::vector<uint8>& Bytes)
{
    FQuorvexZipEntry Entry;
    if (MakeBytesEntry(Name, Bytes, Entry))
    {
        Entries.push_back(std::move(Entry));
    }
}

void FQuorvexStoredZipWriter::InsertBytesAtFront(const FString& Name,
                                                 const std::vector<uint8>& Bytes)
{
    FQuorvexZipEntry Entry;
    if (MakeBytesEntry(Name, Bytes, Entry))
    {
        // Every later entry moves back one place. Pointers into Entries are only taken during a
        // write, so no stored pointer goes stale.
        Entries.insert(Entries.begin(), std::move(Entry));
    }
}

bool FQuorvexStoredZipWriter::MakeBytesEntry(const FString& Name, const std::vector<uint8>& Bytes,
                                             FQuorvexZipEntry& OutEntry) const
{
    // A name that normalises to nothing ("/", "\\") would give a nameless entry that
    // archive tools refuse, so it is treated like an empty name.
    OutEntry.Name = NormalizeEntryName(FStringUtils::TrimStartAndEnd(Name));
    if (OutEntry.Name.empty())
    {
        return false;
    }
    // The bytes are copied into the entry, so the caller's vector may change after the call. The
    // CRC is computed once, here.
    OutEntry.Data = Bytes;
    OutEntry.Size = std::ssize(Bytes);
    OutEntry.Crc32 = FQuorvexCrc32::ComputeCrc32(Bytes.data(), OutEntry.Size);
    // Local time now, whereas AddFile prefers the file's own timestamp.
    OutEntry.ModifiedTime = FDateTime::Now();
    OutEntry.bFromFile = false;
    return true;
}

bool FQuorvexStoredZipWriter::AddFile(const FString& Name, const FString& Path)
{
    const FString EntryName = NormalizeEntryName(FStringUtils::TrimStartAndEnd(Name));
    if (EntryName.empty() || Path.empty())
    {
        return false;
    }
    // Only opened here: the bytes are read once, while the archive is written.
    std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    // A missing reader gives -1, so the next line's short-circuit reaches Reader->Close() only
    // when a reader exists.
    const int64 Size = Reader ? Reader->TotalSize() : -1;
    // A file that opens but fails to close also counts as unreadable.
    if (Size < 0 || !Reader->Close())
    {
        NoteUnreadableFile(Path);
        return false;
    }
    FQuorvexZipEntry Entry;
    // The size fixed here bounds what will be copied later, however much the file grows.
    Entry.Size = Size;
    Entry.Name = EntryName;
    Entry.SourcePath = Path;
    const FDateTime Stamp = IFileManager::Get().GetTimeStamp(Path);
    // A default FDateTime stands for no timestamp found; the entry then takes the current time.
    Entry.ModifiedTime = Stamp == FDateTime() ? FDateTime::Now() : Stamp;
    Entry.bFromFile = true;
    Entries.push_back(std::move(Entry));
    return true;
}

void FQuorvexStoredZipWriter::NoteUnreadableFile(const FString& Path)
{
    // Only the first MaxUnreadableEntryWarnings (3) files are logged. The rest are counted and
    // summed up once by a successful WriteToFile. The counts belong to the writer and build up
    // over all of its AddFile calls.
    if (WarnedUnreadableCount < MaxUnreadableEntryWarnings)
    {
        ++WarnedUnreadableCount;
        QUORVEX_LOG(Warning, "QuorvexSDK: skipping unreadable zip entry. path=%s", Path.c_str());
        return;
    }
    ++SuppressedUnreadableCount;
}

int64 FQuorvexStoredZipWriter::WriteToFile(const FString& Path, FString* OutDamagedSource) const
{
    // A blank path fails before any folder or file is touched.
    if (FStringUtils::TrimStartAndEnd(Path).empty())
    {
        QUORVEX_LOG(Error, "QuorvexSDK: ZIP file path is empty.");
        return -1;
    }
    const FString Directory = FPaths::GetPath(Path);
    if (!Directory.empty())
    {
        IFileManager::Get().MakeDirectory(Directory, true);
    }
    std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
    if (!Writer)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: could not open ZIP for writing. path=%s", Path.c_str());
        return -1;
    }
    const bool bWritten = WriteToArchive(*Writer, OutDamagedSource);
    // Taken before Close. A writer opened fresh starts at 0, so its final position is the
    // archive's size.
    const int64 ArchiveBytes = Writer->Tell();
    const bool bClosed = Writer->Close();
    // Releases the file handle before the Delete below can run.
    Writer.reset();
    if (bWritten && bClosed)
    {
        if (SuppressedUnreadableCount >= 1)
        {
            QUORVEX_LOG(Warning,
                        "QuorvexSDK: %d further unreadable zip entries were skipped without "
                        "individual warnings (logged the first %d).",
                        SuppressedUnreadableCount, MaxUnreadableEntryWarnings);
        }
        return ArchiveBytes;
    }
    // Any failure, including a failed close after a complete write, removes the file, so a caller
    // never finds a partial archive at Path.
    if (!IFileManager::Get().Delete(Path))
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: could not remove partly written ZIP. path=%s",
                    Path.c_str());
    }
    return -1;
}

bool FQuorvexStoredZipWriter::WriteToArchive(FArchive& Archive, FString* OutDamagedSource) const
{
    // The end record counts entries in 16 bits, so 65,535 entries is the most it can hold.
    if (std::ssize(Entries) > MaxEntries)
    {
        QUORVEX_LOG(Error, "QuorvexSDK: too many ZIP entries (%d); archive not written.",
                    static_cast<int32>(Entries.size()));
        return false;
    }
    std::vector<FWrittenEntry> Written;
    Written.reserve(Entries.size());
    // One buffer serves every file entry in turn.
    std::vector<uint8> Buffer = MakeCopyBuffer(Entries);
    for (const FQuorvexZipEntry& Entry : Entries)
    {
        if (!WriteEntry(Archive, Entry, Buffer, Written, OutDamagedSource))
        {
            return false;
        }
    }
    // The central directory is written only after every entry succeeded.
    return WriteCentralDirectory(Archive, Written) && !Archive.IsError();
}

bool FQuorvexStoredZipWriter::WriteEntry(FArchive& Archive, const FQuorvexZipEntry& Entry,
                                         std::vector<uint8>& Buffer,
                                         std::vector<FWrittenEntry>& Written,
                                         FString* OutDamagedSource) const
{
    // Checked before any byte of the entry is written: its local header offset and its size must
    // fit 32 bits, and its name 16.
    const int64 Offset = Archive.Tell();
    if (Entry.Size > MaxClassicValue || Offset > MaxClassicValue ||
        std::ssize(Entry.Name) > MaxNameBytes)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: ZIP entry exceeds the non-Zip64 limits. name=%s bytes=%lld "
                    "offset=%lld",
                    Entry.Name.c_str(), static_cast<long long>(Entry.Size),
                    static_cast<long long>(Offset));
        return false;
    }
    // The CRC starts as the entry's stored one; for a file entry, WriteFileEntry replaces it with
    // the CRC of the bytes actually copied.
    FWrittenEntry Record{&Entry.Name, Entry.Crc32, Entry.Size, 0, 0, Offset};
    ToDosDateTime(Entry.ModifiedTime, Record.DosTime, Record.DosDate);
    if (Entry.bFromFile)
    {
        if (!WriteFileEntry(Archive, Entry, Buffer, Record))
        {
            // Only an unreadable source is reported here; an archive write error leaves
            // OutDamagedSource untouched.
            if (OutDamagedSource)
            {
                *OutDamagedSource = Entry.SourcePath;
            }
            return false;
        }
    }
    else
    {
        WriteLocalHeader(Archive, Record);
        // FArchive serialises both ways through one non-const pointer; a writer only reads it.
        Archive.Serialize(const_cast<uint8*>(Entry.Data.data()), Entry.Size);
    }
    // Recorded even if the archive just failed; the false result below then stops the write before
    // the directory would use it.
    Written.push_back(Record);
    return !Archive.IsError();
}

bool FQuorvexStoredZipWriter::WriteFileEntry(FArchive& Archive, const FQuorvexZipEntry& Entry,
                                             std::vector<uint8>& Buffer,
                                             FWrittenEntry& Record) const
{
    FFilePayload Payload(Entry);
    // Sizes up to the buffer length take one read. With a 1 MiB buffer, a 200 KiB file is read
    // first, then its header and bytes are written with no seeking back.
    if (Entry.Size <= std::ssize(Buffer))
    {
        // The whole payload fits one chunk: read it first, so the header goes out
        // complete and the archive is written strictly front to back.
        if (!Payload.Next(Buffer.data(), Entry.Size))
        {
            Payload.WarnDamaged();
            return false;
        }
        Record.Crc32 = Payload.GetCrc();
        WriteLocalHeader(Archive, Record);
        Archive.Serialize(Buffer.data(), Entry.Size);
        return true;
    }
    // Longer: the header goes out with a zero CRC, the bytes follow chunk by chunk,
    // and the CRC is patched in once all of them were seen.
    Record.Crc32 = 0;
    WriteLocalHeader(Archive, Record);
    // The loop stops early on an archive error; WriteEntry then sees IsError and fails the write.
    for (int64 Done = 0; Done < Entry.Size && !Archive.IsError();)
    {
        // A 2.5 MiB file with a 1 MiB buffer is copied as 1 MiB, 1 MiB, then 0.5 MiB.
        const int64 Chunk = std::min(std::ssize(Buffer), Entry.Size - Done);
        if (!Payload.Next(Buffer.data(), Chunk))
        {
            Payload.WarnDamaged();
            return false;
        }
        Archive.Serialize(Buffer.data(), Chunk);
        Done += Chunk;
    }
    Record.Crc32 = Payload.GetCrc();
    // Seeks back to the header's CRC field, overwrites its 4 bytes, then returns to the end, so
    // the next entry starts right after this payload. On an archive error the patch is skipped,
    // and the write fails anyway.
    if (!Archive.IsError())
    {
        const int64 End = Archive.Tell();
        FRecordBytes Crc;
        Crc.U32(Record.Crc32);
        Archive.Seek(Record.LocalHeaderOffset + LocalHeaderCrcOffset);
        Crc.WriteTo(Archive);
        Archive.Seek(End);
    }
    return true;
}

// Both size fields get Record.Size, since stored data is not compressed. After WriteEntry's
// checks, the casts to 32 and 16 bits lose nothing. No extra field is written.
void FQuorvexStoredZipWriter::WriteLocalHeader(FArchive& Archive, const FWrittenEntry& Record)
{
    FRecordBytes Header;
    Header.U32(LocalHeaderSignature);
    Header.U16(VersionNeeded);
    Header.U16(Utf8NamesFlag);
    Header.U16(StoredMethod);
    Header.U16(Record.DosTime);
    Header.U16(Record.DosDate);
    Header.U32(Record.Crc32);
    Header.U32(static_cast<uint32>(Record.Size));
    Header.U32(static_cast<uint32>(Record.Size));
    Header.U16(static_cast<uint16>(Record.Name->size()));
    Header.U16(0);
    Header.Text(*Record.Name);
    Header.WriteTo(Archive);
}

bool FQuorvexStoredZipWriter::WriteCentralDirectory(FArchive& Archive,
                                                    const std::vector<FWrittenEntry>& Written) const
{
    // The directory starts right after the last payload, and its offset must fit the end record's
    // 32-bit field.
    const int64 DirectoryOffset = Archive.Tell();
    if (DirectoryOffset > MaxClassicValue)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: ZIP payload exceeds the non-Zip64 4 GiB limit (%lld bytes).",
                    static_cast<long long>(DirectoryOffset));
        return false;
    }
    // Names "a.jpg" (5 bytes) and "meta.json" (9 bytes) give (46 + 5) + (46 + 9) = 106 directory
    // bytes.
    int64 DirectoryBytes = 0;
    for (const FWrittenEntry& Record : Written)
    {
        DirectoryBytes += CentralHeaderBytes + std::ssize(*Record.Name);
    }
    if (DirectoryBytes > MaxClassicValue)
    {
        QUORVEX_LOG(Error,
                    "QuorvexSDK: ZIP central directory exceeds the non-Zip64 limit (%lld bytes).",
                    static_cast<long long>(DirectoryBytes));
        return false;
    }
    // Each central header repeats its local header's time, date, final CRC and sizes, and adds the
    // offset where that local header starts.
    for (const FWrittenEntry& Record : Written)
    {
        FRecordBytes Header;
        Header.U32(CentralHeaderSignature);
        Header.U16(VersionNeeded); // version made by
        Header.U16(VersionNeeded);
        Header.U16(Utf8NamesFlag);
        Header.U16(StoredMethod);
        Header.U16(Record.DosTime);
        Header.U16(Record.DosDate);
        Header.U32(Record.Crc32);
        Header.U32(static_cast<uint32>(Record.Size));
        Header.U32(static_cast<uint32>(Record.Size));
        Header.U16(static_cast<uint16>(Record.Name->size()));
        Header.U16(0); // extra field length
        Header.U16(0); // comment length
        Header.U16(0); // disk number start
        Header.U16(0); // internal attributes
        Header.U32(0); // external attributes
        Header.U32(static_cast<uint32>(Record.LocalHeaderOffset));
        Header.Text(*Record.Name);
        Header.WriteTo(Archive);
    }
    // The end record is 22 bytes: the entry count twice (on this disk and in total), the
    // directory's size and offset, and an empty comment.
    FRecordBytes End;
    End.U32(EndRecordSignature);
    End.U16(0); // this disk
    End.U16(0); // disk holding the central directory
    End.U16(static_cast<uint16>(Written.size()));
    End.U16(static_cast<uint16>(Written.size()));
    End.U32(static_cast<uint32>(DirectoryBytes));
    End.U32(static_cast<uint32>(DirectoryOffset));
    End.U16(0); // comment length
    End.WriteTo(Archive);
    return !Archive.IsError();
}

FString FQuorvexStoredZipWriter::NormalizeEntryName(std::string_view Name)
{
    FString Normalized(Name);
    // Example: "\frames\a.jpg" becomes "/frames/a.jpg", then "frames/a.jpg". "//" becomes empty,
    // which the callers reject. Trailing slashes are kept.
    std::replace(Normalized.begin(), Normalized.end(), '\\', '/');
    const size_t FirstKept = Normalized.find_first_not_of('/');
    return FirstKept == FString::npos ? FString() : Normalized.substr(FirstKept);
}

void FQuorvexStoredZipWriter::ToDosDateTime(const FDateTime& Time, uint16& OutDosTime,
                                            uint16& OutDosDate)
{
    int32 Year = Time.GetYear(), Month = Time.GetMonth(), Day = Time.GetDay();
    int32 Hour = Time.GetHour(), Minute = Time.GetMinute(), Second = Time.GetSecond();
    // The DOS date holds years from 1980 in 7 bits, so an earlier time becomes the first moment
    // that can be stored.
    if (Year < 1980)
    {
        Year = 1980, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
    }
    else if (Year >= 2108)
    {
        // Year 2108 would give (2108 - 1980) × 512 = 65536, one past 16 bits, so it and later
        // years clamp to the last moment. An odd second such as 59 cannot be stored, hence 58.
        Year = 2107, Month = 12, Day = 31, Hour = 23, Minute = 59, Second = 58;
    }
    // Hour in bits 11-15, minute in bits 5-10, halved seconds in bits 0-4. Example: 14:35:21 gives
    // 14 × 2048 + 35 × 32 + 10 = 29802; odd seconds round down.
    OutDosTime = static_cast<uint16>(Hour * 2048 + Minute * 32 + Second / 2);
    // Years since 1980 in bits 9-15, month in bits 5-8, day in bits 0-4.
    OutDosDate = static_cast<uint16>((Year - 1980) * 512 + Month * 32 + Day);
}
