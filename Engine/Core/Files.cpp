/*
 * Implements the file manager, its archives, the whole-file helpers and the path utilities on top
 * of std::filesystem and stdio. Most IFileManager operations first report themselves to
 * FFileFaults::NoteOperation. They then ask FFileFaults::Match for the fault kinds they can suffer
 * before touching the disk. Readers and writers pick at most one byte-count fault when they are
 * built and apply it inside Serialize, so a rule hit is used once per opened file, not once per
 * call. FFileHelper builds whole-file loads and saves on those archives. FPaths keeps the saved
 * and project folders under a mutex and does pure string work on paths.
 */
#include "Files.h"

#include "FileFaults.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
class FFileReader final : public FArchive
{
public:
    FFileReader(std::FILE* InFile, FString InPath, int64 InSize)
        : File(InFile), Path(std::move(InPath)), Size(InSize)
    {
        bLoading = true;
        // The || short-circuits, so only the first kind that matches, in this order, uses up a
        // hit. A rule for a later kind keeps its hit for another file.
        bHasFault = FFileFaults::Match(EFileFault::FailRead, Path, &Fault) ||
                    FFileFaults::Match(EFileFault::VanishDuringRead, Path, &Fault) ||
                    FFileFaults::Match(EFileFault::ShrinkDuringRead, Path, &Fault) ||
                    FFileFaults::Match(EFileFault::KillDuringRead, Path, &Fault);
    }
    ~FFileReader() override { Close(); }

    void Serialize(void* Data, int64 Num) override
    {
        // Reading zero bytes is a no-op. A negative count marks an error. After an error, every
        // later read does nothing.
        if (bError || Num <= 0)
        {
            bError = bError || Num < 0;
            return;
        }
        if (!File)
        {
            bError = true;
            return;
        }
        if (bHasFault && !ApplyFault(Num))
        {
            return;
        }
        int64 Wanted = Num;
        if (bHitEnd)
        {
            // Once shrunk, a read only gets the bytes below AfterBytes. With AfterBytes 100,
            // Position 80 and Num 30, it reads 20 and then fails because 20 is not 30. Every later
            // read asks for 0 bytes.
            Wanted = std::max<int64>(0, std::min(Num, Fault.AfterBytes - Position));
        }
        const size_t Got = std::fread(Data, 1, static_cast<size_t>(Wanted), File);
        Position += static_cast<int64>(Got);
        // A short read, including a normal end of file, counts as an error. Callers must ask only
        // for bytes that exist.
        if (Got != static_cast<size_t>(Num))
        {
            bError = true;
        }
    }

    int64 Tell() const override { return Position; }
    int64 TotalSize() const override { return Size; }

    void Seek(int64 NewPosition) override
    {
        // The offset is converted to long for fseek.
        if (!File || std::fseek(File, static_cast<long>(NewPosition), SEEK_SET) != 0)
        {
            bError = true;
            return;
        }
        Position = NewPosition;
    }

    bool Close() override
    {
        if (File)
        {
            // File is nulled, so calling Close again and then the destructor closes only once.
            // Later calls still report the stored error.
            std::fclose(File);
            File = nullptr;
        }
        return !bError;
    }

private:
    // Returns false when the read must not happen.
    bool ApplyFault(int64 Num)
    {
        // Reads that end at or before AfterBytes pass untouched. With AfterBytes 100, a read of 30
        // at Position 70 passes, and the same read at Position 80 triggers the fault.
        if (Position + Num <= Fault.AfterBytes)
        {
            return true;
        }
        switch (Fault.Fault)
        {
        case EFileFault::FailRead:
            bError = true;
            return false;
        case EFileFault::KillDuringRead:
            ::raise(SIGKILL);
            return false;
        case EFileFault::VanishDuringRead:
        {
            std::error_code Ignored;
            // The file is removed from disk while still open, and this read is refused.
            fs::remove(Path, Ignored);
            bError = true;
            return false;
        }
        case EFileFault::ShrinkDuringRead:
        {
            std::error_code Ignored;
            // The file is only cut when it is larger than the limit. A file already that short is
            // left alone.
            if (static_cast<int64>(fs::file_size(Path, Ignored)) > Fault.AfterBytes)
            {
                fs::resize_file(Path, static_cast<uintmax_t>(Fault.AfterBytes), Ignored);
            }
            // stdio may already hold the old bytes in its buffer: end the read at the
            // new size the way the kernel would for an unbuffered read.
            bHitEnd = true;
            return true;
        }
        default:
            return true;
        }
    }

    std::FILE* File;
    FString Path;
    int64 Size;
    int64 Position = 0;
    bool bHasFault = false;
    bool bHitEnd = false;
    FFileFaultRule Fault;
};

class FFileWriter final : public FArchive
{
public:
    FFileWriter(std::FILE* InFile, FString InPath, int64 InStart)
        : File(InFile), Path(std::move(InPath)), Position(InStart)
    {
        // Only one write fault is taken per writer, FailWrite before KillDuringWrite, and only the
        // chosen rule spends a hit.
        bHasFault = FFileFaults::Match(EFileFault::FailWrite, Path, &Fault) ||
                    FFileFaults::Match(EFileFault::KillDuringWrite, Path, &Fault);
    }
    ~FFileWriter() override { Close(); }

    void Serialize(void* Data, int64 Num) override
    {
        if (bError || Num <= 0 || !File)
        {
            bError = bError || Num < 0 || !File;
            return;
        }
        // AfterBytes counts bytes written through this writer, not the file offset, so an
        // appending writer gets the same allowance as a new file.
        if (bHasFault && Written + Num > Fault.AfterBytes)
        {
            // A full disk: what fits is written, the rest is refused. A kill: what fits
            // reaches the disk, and the process dies mid-write.
            const int64 Fits = std::max<int64>(0, Fault.AfterBytes - Written);
            std::fwrite(Data, 1, static_cast<size_t>(Fits), File);
            if (Fault.Fault == EFileFault::KillDuringWrite)
            {
                // Stdio's buffer is flushed before the kill so the partial bytes reach the
                // operating system, as they would after a real crash.
                std::fflush(File);
                ::raise(SIGKILL);
            }
            // These counters are reached only for FailWrite, because the kill never returns.
            Written += Fits;
            Position += Fits;
            bError = true;
            return;
        }
        const size_t Put = std::fwrite(Data, 1, static_cast<size_t>(Num), File);
        Written += static_cast<int64>(Put);
        Position += static_cast<int64>(Put);
        if (Put != static_cast<size_t>(Num))
        {
            bError = true;
        }
    }

    int64 Tell() const override { return Position; }
    // Size remembers the furthest Position reached before a Seek, so seeking back does not shrink
    // the reported size.
    int64 TotalSize() const override { return std::max(Position, Size); }

    bool Flush(bool bToDisk) override
    {
        if (!File || bError)
        {
            return false;
        }
        // With bToDisk, fdatasync follows the flush so the data reaches the device as well as the
        // kernel.
        if (std::fflush(File) != 0 || (bToDisk && ::fdatasync(::fileno(File)) != 0))
        {
            bError = true;
        }
        return !bError;
    }

    void Seek(int64 NewPosition) override
    {
        if (!File || std::fseek(File, static_cast<long>(NewPosition), SEEK_SET) != 0)
        {
            bError = true;
            return;
        }
        // The high-water mark is taken before moving, because the old Position may be the furthest
        // byte written.
        Size = std::max(Size, Position);
        Position = NewPosition;
    }

    bool Close() override
    {
        if (File)
        {
            // Both a failed flush and a failed close mark the writer failed. A full disk often
            // only shows up here.
            if (std::fflush(File) != 0)
            {
                bError = true;
            }
            if (std::fclose(File) != 0)
            {
                bError = true;
            }
            File = nullptr;
        }
        return !bError;
    }

private:
    std::FILE* File;
    FString Path;
    int64 Position;
    int64 Size = 0;
    int64 Written = 0;
    bool bHasFault = false;
    FFileFaultRule Fault;
};

// Empty strings stand for the built-in defaults that ProjectSavedDir and ProjectDir return.
struct FPathState
{
    std::mutex Mutex;
    FString SavedDir;   // guarded by Mutex
    FString ProjectDir; // guarded by Mutex
};

FPathState& Paths()
{
    static FPathState Instance;
    return Instance;
}

// Matches greedily and remembers the last '*'. On a mismatch it lets that star swallow one more
// character and retries. For "a.txt" against "*.txt", '.' fails against 'a', the star takes 'a',
// and the rest matches.
bool WildcardMatch(std::string_view Name, std::string_view Pattern)
{
    size_t N = 0, P = 0, StarP = std::string_view::npos, StarN = 0;
    while (N < Name.size())
    {
        if (P < Pattern.size() && (Pattern[P] == '?' || Pattern[P] == Name[N]))
        {
            ++N;
            ++P;
        }
        else if (P < Pattern.size() && Pattern[P] == '*')
        {
            StarP = P++;
            StarN = N;
        }
        else if (StarP != std::string_view::npos)
        {
            P = StarP + 1;
            N = ++StarN;
        }
        else
        {
            return false;
        }
    }
    // Trailing stars match the empty remainder, so "abc" matches "abc*". An empty pattern matches
    // only an empty name.
    while (P < Pattern.size() && Pattern[P] == '*')
    {
        ++P;
    }
    return P == Pattern.size();
}
} // namespace

IFileManager& IFileManager::Get()
{
    static IFileManager Instance;
    return Instance;
}

std::unique_ptr<FArchive> IFileManager::CreateFileReader(const FString& Path)
{
    // The operation is noted before any fault check, so the watch sees reads that then fail.
    FFileFaults::NoteOperation("read", Path);
    if (FFileFaults::Match(EFileFault::FailOpenForRead, Path))
    {
        return nullptr;
    }
    std::error_code Error;
    // Folders and missing paths give null instead of an archive that fails on first use.
    if (!fs::is_regular_file(Path, Error))
    {
        return nullptr;
    }
    std::FILE* File = std::fopen(Path.c_str(), "rb");
    if (!File)
    {
        return nullptr;
    }
    const int64 Size = static_cast<int64>(fs::file_size(Path, Error));
    // If the size cannot be read, the reader reports 0 bytes.
    return std::make_unique<FFileReader>(File, Path, Error ? 0 : Size);
}

std::unique_ptr<FArchive> IFileManager::CreateFileWriter(const FString& Path, uint32 Flags)
{
    FFileFaults::NoteOperation("write", Path);
    if (FFileFaults::Match(EFileFault::FailOpenForWrite, Path))
    {
        return nullptr;
    }
    const bool bAppend = (Flags & FILEWRITE_Append) != 0;
    std::FILE* File = std::fopen(Path.c_str(), bAppend ? "ab" : "wb");
    if (!File)
    {
        return nullptr;
    }
    // In append mode, writing starts at the current size. FileSize is noted as a separate "size"
    // operation, and a -1 is clamped to 0.
    const int64 Start = bAppend ? FileSize(Path) : 0;
    return std::make_unique<FFileWriter>(File, Path, std::max<int64>(0, Start));
}

int64 IFileManager::FileSize(const FString& Path)
{
    FFileFaults::NoteOperation("size", Path);
    std::error_code Error;
    if (!fs::is_regular_file(Path, Error))
    {
        return -1;
    }
    const auto Size = fs::file_size(Path, Error);
    return Error ? -1 : static_cast<int64>(Size);
}

bool IFileManager::FileExists(const FString& Path)
{
    FFileFaults::NoteOperation("exists", Path);
    std::error_code Error;
    return fs::is_regular_file(Path, Error);
}

bool IFileManager::DirectoryExists(const FString& Path)
{
    FFileFaults::NoteOperation("exists", Path);
    std::error_code Error;
    return fs::is_directory(Path, Error);
}

bool IFileManager::Delete(const FString& Path, bool bRequireExists)
{
    FFileFaults::NoteOperation("delete", Path);
    // A missing file returns before the fault rules are asked, so delete rules neither fire nor
    // spend hits on it. FileExists is also noted as "exists".
    if (!FileExists(Path))
    {
        return !bRequireExists;
    }
    if (FFileFaults::Match(EFileFault::FailDelete, Path))
    {
        return false;
    }
    // The kill comes before fs::remove, so the file is still on disk when the process dies.
    if (FFileFaults::Match(EFileFault::KillDuringDelete, Path))
    {
        ::raise(SIGKILL);
    }
    std::error_code Error;
    return fs::remove(Path, Error) && !Error;
}

bool IFileManager::Move(const FString& Dest, const FString& Source, bool bReplace)
{
    FFileFaults::NoteOperation("move", Source);
    // A rule can name either end of the move, and Source is tried first. Only Source is noted for
    // the watch.
    if (FFileFaults::Match(EFileFault::FailMove, Source) ||
        FFileFaults::Match(EFileFault::FailMove, Dest))
    {
        return false;
    }
    std::error_code Error;
    // Without bReplace, an existing Dest refuses the move. With it, rename overwrites Dest.
    if (!bReplace && fs::exists(Dest, Error))
    {
        return false;
    }
    fs::rename(Source, Dest, Error);
    return !Error;
}

bool IFileManager::MakeDirectory(const FString& Path, bool bTree)
{
    FFileFaults::NoteOperation("mkdir", Path);
    // A folder that already exists succeeds before any MakeDirectory rule is asked.
    if (DirectoryExists(Path))
    {
        return true;
    }
    if (FFileFaults::Match(EFileFault::FailMakeDirectory, Path))
    {
        return false;
    }
    std::error_code Error;
    if (bTree)
    {
        fs::create_directories(Path, Error);
    }
    else
    {
        fs::create_directory(Path, Error);
    }
    // The result comes from whether the folder exists afterwards. An error from creation only
    // matters if the folder is still missing.
    return DirectoryExists(Path);
}

bool IFileManager::DeleteDirectory(const FString& Path, bool bRequireExists, bool bTree)
{
    FFileFaults::NoteOperation("rmdir", Path);
    if (!DirectoryExists(Path))
    {
        return !bRequireExists;
    }
    // Folder deletion shares the FailDelete rule kind with file deletion.
    if (FFileFaults::Match(EFileFault::FailDelete, Path))
    {
        return false;
    }
    std::error_code Error;
    if (bTree)
    {
        fs::remove_all(Path, Error);
    }
    else
    {
        // Without bTree a folder that is not empty is not removed, and the result is false.
        fs::remove(Path, Error);
    }
    return !Error && !DirectoryExists(Path);
}

std::vector<FString> IFileManager::FindFiles(const FString& Directory, const FString& Wildcard)
{
    FFileFaults::NoteOperation("list", Directory);
    std::vector<FString> Names;
    std::error_code Error;
    // A listing error ends the loop quietly. An unreadable or missing folder yields the names
    // gathered so far, often none.
    for (fs::directory_iterator It(Directory, Error), End; !Error && It != End; It.increment(Error))
    {
        std::error_code TypeError;
        if (!It->is_regular_file(TypeError))
        {
            continue;
        }
        FString Name = It->path().filename().string();
        if (WildcardMatch(Name, Wildcard))
        {
            Names.push_back(std::move(Name));
        }
    }
    // The names are sorted by plain byte order, so upper case comes before lower case.
    std::sort(Names.begin(), Names.end());
    return Names;
}

std::vector<FString> IFileManager::FindDirectories(const FString& Directory)
{
    FFileFaults::NoteOperation("list", Directory);
    std::vector<FString> Names;
    std::error_code Error;
    for (fs::directory_iterator It(Directory, Error), End; !Error && It != End; It.increment(Error))
    {
        std::error_code TypeError;
        if (It->is_directory(TypeError))
        {
            Names.push_back(It->path().filename().string());
        }
    }
    std::sort(Names.begin(), Names.end());
    return Names;
}

FDateTime IFileManager::GetTimeStamp(const FString& Path)
{
    FFileFaults::NoteOperation("stat", Path);
    std::error_code Error;
    const auto Time = fs::last_write_time(Path, Error);
    if (Error)
    {
        return FDateTime();
    }
    // Converting the file clock to the system clock gives Unix-epoch microseconds for FDateTime.
    const auto System = fs::file_time_type::clock::to_sys(Time);
    const auto Micros =
        std::chrono::duration_cast<std::chrono::microseconds>(System.time_since_epoch()).count();
    return FDateTime::FromUnixMicroseconds(Micros);
}

bool IFileManager::SetTimeStamp(const FString& Path, const FDateTime& Time)
{
    // Unlike the other operations, setting a time stamp is not noted for the watch and matches no
    // fault rule.
    const std::chrono::system_clock::time_point System{
        std::chrono::microseconds(Time.ToUnixMicroseconds())};
    std::error_code Error;
    fs::last_write_time(Path, fs::file_time_type::clock::from_sys(System), Error);
    return !Error;
}

namespace FFileHelper
{
bool LoadFileToArray(std::vector<uint8>& Out, const FString& Path)
{
    std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    if (!Reader)
    {
        return false;
    }
    // The buffer is sized from the size taken when the file was opened, and one Serialize fills
    // it. A file that shrinks meanwhile ends in a short read and returns false.
    std::vector<uint8> Bytes(static_cast<size_t>(Reader->TotalSize()));
    Reader->Serialize(Bytes.data(), static_cast<int64>(Bytes.size()));
    if (!Reader->Close())
    {
        return false;
    }
    // Out is replaced only on success. On failure the caller's contents stay as they were.
    Out = std::move(Bytes);
    return true;
}

bool LoadFileToString(FString& Out, const FString& Path)
{
    std::vector<uint8> Bytes;
    if (!LoadFileToArray(Bytes, Path))
    {
        return false;
    }
    size_t Skip = 0;
    // A leading UTF-8 byte order mark is dropped. Every other byte is copied as is, with no check
    // of the encoding.
    if (Bytes.size() >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF)
    {
        Skip = 3; // UTF-8 byte order mark
    }
    Out.assign(reinterpret_cast<const char*>(Bytes.data()) + Skip, Bytes.size() - Skip);
    return true;
}

bool SaveBytesToFile(const void* Data, int64 Num, const FString& Path)
{
    std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
    if (!Writer)
    {
        return false;
    }
    Writer->Serialize(const_cast<void*>(Data), Num);
    if (!Writer->Close())
    {
        // On failure the writer is destroyed first, then the partial file is deleted. A missing
        // file counts as success in that Delete.
        Writer.reset();
        IFileManager::Get().Delete(Path);
        return false;
    }
    return true;
}

bool SaveStringToFile(std::string_view Text, const FString& Path)
{
    return SaveBytesToFile(Text.data(), static_cast<int64>(Text.size()), Path);
}

bool SaveArrayToFile(const std::vector<uint8>& Bytes, const FString& Path)
{
    return SaveBytesToFile(Bytes.data(), static_cast<int64>(Bytes.size()), Path);
}
} // namespace FFileHelper

namespace FPaths
{
FString ProjectSavedDir()
{
    std::lock_guard Lock(Paths().Mutex);
    // An empty stored folder returns "Saved/", relative to the working directory.
    return Paths().SavedDir.empty() ? FString("Saved/") : Paths().SavedDir;
}

void SetProjectSavedDir(const FString& Path)
{
    std::lock_guard Lock(Paths().Mutex);
    Paths().SavedDir = Path;
}

FString ProjectDir()
{
    std::lock_guard Lock(Paths().Mutex);
    // An empty stored folder returns "./".
    return Paths().ProjectDir.empty() ? FString("./") : Paths().ProjectDir;
}

void SetProjectDir(const FString& Path)
{
    std::lock_guard Lock(Paths().Mutex);
    Paths().ProjectDir = Path;
}

FString Combine(std::string_view A, std::string_view B)
{
    // An empty piece returns the other piece unchanged, with no slash added.
    if (A.empty())
    {
        return FString(B);
    }
    if (B.empty())
    {
        return FString(A);
    }
    FString Out(A);
    // Only slashes at the join are merged. Combine("a/", "/b") gives "a/b", and Combine("/", "b")
    // gives "/b" because the emptied A still gets one slash.
    while (!Out.empty() && Out.back() == '/')
    {
        Out.pop_back();
    }
    while (!B.empty() && B.front() == '/')
    {
        B.remove_prefix(1);
    }
    Out += '/';
    Out.append(B);
    return Out;
}

FString Combine(std::string_view A, std::string_view B, std::string_view C)
{
    // This is applied left to right, so an empty middle piece joins A and C directly.
    return Combine(Combine(A, B), C);
}

FString MakeValidFileName(std::string_view Name)
{
    FString Valid;
    for (const char C : Name)
    {
        const bool bControl = static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
        if (!bControl && std::string_view("\\/:*?\"<>|").find(C) == std::string_view::npos)
        {
            Valid += C;
        }
    }
    return Valid;
}

FString GetCleanFilename(std::string_view Path)
{
    // Both '/' and '\' count as separators.
    const size_t Slash = Path.find_last_of("/\\");
    return FString(Slash == std::string_view::npos ? Path : Path.substr(Slash + 1));
}

FString GetBaseFilename(std::string_view Path)
{
    FString Name = GetCleanFilename(Path);
    // The cut is at the last dot of the name, so "a.tar.gz" gives "a.tar" and ".bashrc" gives "".
    const size_t Dot = Name.find_last_of('.');
    return Dot == FString::npos ? Name : Name.substr(0, Dot);
}

FString GetExtension(std::string_view Path, bool bIncludeDot)
{
    const FString Name = GetCleanFilename(Path);
    // The dot is searched in the name only, so a dot in a folder name such as "v1.2/file" yields
    // "".
    const size_t Dot = Name.find_last_of('.');
    if (Dot == FString::npos)
    {
        return FString();
    }
    return Name.substr(bIncludeDot ? Dot : Dot + 1);
}

FString GetPath(std::string_view Path)
{
    const size_t Slash = Path.find_last_of("/\\");
    // A bare name with no separator gives an empty folder, and "/x" gives "".
    return Slash == std::string_view::npos ? FString() : FString(Path.substr(0, Slash));
}

FString ConvertRelativePathToFull(std::string_view Path)
{
    std::error_code Error;
    // The path is resolved against the current working directory, and lexically_normal folds "."
    // and "..". On error the input comes back unchanged.
    const fs::path Full = fs::absolute(fs::path(Path), Error).lexically_normal();
    return Error ? FString(Path) : Full.string();
}

bool FileExists(const FString& Path)
{
    return IFileManager::Get().FileExists(Path);
}

bool DirectoryExists(const FString& Path)
{
    return IFileManager::Get().DirectoryExists(Path);
}

bool MatchesWildcard(std::string_view Name, std::string_view Wildcard)
{
    return WildcardMatch(Name, Wildcard);
}
} // namespace FPaths
