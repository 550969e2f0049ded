/*
 * Keeps uploaded objects on disk under a data folder. An upload streams into a numbered file under
 * incoming while its SHA-1 and MD5 are computed. Commit renames that file into objects and records
 * it in an index keyed by session id and name. A mutex guards the counter, the refused suffix and
 * the index, so uploads can run at once, while file renames and removals happen outside the lock.
 * An uncommitted upload deletes its file when destroyed, and a store that made its own temporary
 * folder removes it on destruction.
 */
#include "DevBackendObjectStore.h"

#include "Hashing.h"
#include "StringUtils.h"

#include <openssl/evp.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace
{
constexpr std::size_t WriteBufferBytes = 256 * 1024;

std::string Hex(const unsigned char* Bytes, std::size_t Count)
{
    std::string Text;
    for (std::size_t I = 0; I < Count; ++I)
    {
        Text += FStringUtils::Printf("%02x", Bytes[I]);
    }
    return Text;
}

std::string MakeTempFolder()
{
    std::error_code Error;
    // Falls back to /tmp when the system temp path is unavailable. If the folder cannot be made,
    // the result is empty, and Open reports that as an error.
    std::filesystem::path Base = std::filesystem::temp_directory_path(Error);
    if (Error)
    {
        Base = "/tmp";
    }
    std::string Template = (Base / "quorvex-dev-backend-XXXXXX").string();
    if (!mkdtemp(Template.data()))
    {
        return {};
    }
    return Template;
}
} // namespace

// Owns a digest context, so copying is deleted to keep the context from being freed twice.
struct FDevBackendUpload::FHashes
{
    FSHA1 Sha1;
    EVP_MD_CTX* Md5 = EVP_MD_CTX_new();
    FHashes() { EVP_DigestInit_ex(Md5, EVP_md5(), nullptr); }
    ~FHashes() { EVP_MD_CTX_free(Md5); }
    FHashes(const FHashes&) = delete;
    FHashes& operator=(const FHashes&) = delete;
};

FDevBackendUpload::FDevBackendUpload(std::string InPath, std::int64_t InLimit)
    : FilePath(std::move(InPath)), Limit(InLimit), Hashes(std::make_unique<FHashes>())
{
    // A failed open leaves File null, so IsOpen is false and every Write returns false.
    File = std::fopen(FilePath.c_str(), "wb");
    if (File)
    {
        std::setvbuf(File, nullptr, _IOFBF, WriteBufferBytes);
    }
}

FDevBackendUpload::~FDevBackendUpload()
{
    if (File)
    {
        std::fclose(File);
    }
    // Only a released (committed) upload keeps its file; any other upload deletes it here.
    if (!bReleased)
    {
        std::error_code Ignored;
        std::filesystem::remove(FilePath, Ignored);
    }
}

bool FDevBackendUpload::IsOpen() const
{
    return File != nullptr;
}

bool FDevBackendUpload::Write(const char* Data, std::size_t Size)
{
    // Every byte is hashed and counted, even past Limit, while the file holds at most Limit bytes.
    // For example, with Limit 100 and 90 bytes received, a 30-byte write stores 10 bytes and
    // Received becomes 120. Later writes store nothing but still return true.
    Hashes->Sha1.Update(Data, Size);
    EVP_DigestUpdate(Hashes->Md5, Data, Size);
    const std::int64_t Before = Received;
    Received += static_cast<std::int64_t>(Size);
    if (!File || bWriteFailed || Before >= Limit)
    {
        return File && !bWriteFailed;
    }
    const auto Room = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(Size), Limit - Before));
    bWriteFailed = std::fwrite(Data, 1, Room, File) != Room;
    return !bWriteFailed;
}

bool FDevBackendUpload::Finish()
{
    if (!File)
    {
        return false;
    }
    // File is cleared, so a second Finish returns false.
    const bool bClosed = std::fclose(File) == 0;
    File = nullptr;
    Sha1Hex = FSHA1::ToHex(Hashes->Sha1.Final());
    unsigned char Md5[EVP_MAX_MD_SIZE];
    unsigned int Md5Length = 0;
    EVP_DigestFinal_ex(Hashes->Md5, Md5, &Md5Length);
    Md5Hex = Hex(Md5, Md5Length);
    return bClosed && !bWriteFailed;
}

FDevBackendObjectStore::FDevBackendObjectStore(std::string DataFolder) : Root(std::move(DataFolder))
{
}

FDevBackendObjectStore::~FDevBackendObjectStore()
{
    if (bOwned && !Root.empty())
    {
        std::error_code Ignored;
        std::filesystem::remove_all(Root, Ignored);
    }
}

bool FDevBackendObjectStore::Open(std::string& OutError)
{
    if (Root.empty())
    {
        // With no folder given, a temporary one is made and owned, so the destructor deletes it.
        Root = MakeTempFolder();
        bOwned = !Root.empty();
    }
    std::error_code Error;
    for (const char* Sub : {"incoming", "objects"})
    {
        std::filesystem::create_directories(std::filesystem::path(Root) / Sub, Error);
        if (Root.empty() || Error)
        {
            OutError = "could not make the data folder \"" + Root + "\"";
            return false;
        }
    }
    return true;
}

std::string FDevBackendObjectStore::NextFilePath(const char* Folder)
{
    std::lock_guard Lock(Mutex);
    // The counter is shared by both folders and taken under the lock, so names never collide; the
    // seventh path ends in 000000000007.bin.
    return (std::filesystem::path(Root) / Folder /
            FStringUtils::Printf("%012llu.bin", static_cast<unsigned long long>(++Counter)))
        .string();
}

std::unique_ptr<FDevBackendUpload> FDevBackendObjectStore::BeginUpload(std::int64_t Limit)
{
    return std::make_unique<FDevBackendUpload>(NextFilePath("incoming"), Limit);
}

bool FDevBackendObjectStore::Commit(FDevBackendUpload& Upload, const std::string& SessionId,
                                    const std::string& Name, EDevBackendStore Store,
                                    const std::string& ContentType, FDevBackendObject& OutObject)
{
    {
        std::lock_guard Lock(Mutex);
        // An empty suffix refuses nothing.
        if (!RefusedSuffix.empty() && Name.ends_with(RefusedSuffix))
        {
            return false;
        }
    }
    const std::string Final = NextFilePath("objects");
    std::error_code Error;
    // If the rename fails, the upload stays unreleased, so its destructor deletes the incoming
    // file.
    std::filesystem::rename(Upload.Path(), Final, Error);
    if (Error)
    {
        return false;
    }
    Upload.Release();
    OutObject = {SessionId,    Name,  Upload.Size(), Upload.Sha1(),
                 Upload.Md5(), Final, ContentType,   Store};
    std::string Replaced;
    {
        std::lock_guard Lock(Mutex);
        // CommitOrder grows with each commit, so a re-upload of the same name carries a larger
        // value than the one it replaced.
        OutObject.CommitOrder = ++Commits;
        // An existing entry for the same session and name is overwritten, and its old file is
        // removed after the lock is released.
        FDevBackendObject& Slot = Index[{SessionId, Name}];
        Replaced = Slot.Path;
        Slot = OutObject;
    }
    if (!Replaced.empty())
    {
        std::filesystem::remove(Replaced, Error);
    }
    return true;
}

void FDevBackendObjectStore::RefuseNamesEndingWith(std::string Suffix)
{
    std::lock_guard Lock(Mutex);
    RefusedSuffix = std::move(Suffix);
}

std::vector<FDevBackendObject> FDevBackendObjectStore::Objects(const std::string& SessionId) const
{
    std::lock_guard Lock(Mutex);
    std::vector<FDevBackendObject> Found;
    // The index is ordered by session, then name. Starting at the session's smallest key and
    // stopping at the first other session yields exactly that session's objects.
    for (auto It = Index.lower_bound({SessionId, std::string()});
         It != Index.end() && It->first.first == SessionId; ++It)
    {
        Found.push_back(It->second);
    }
    return Found;
}

std::vector<FDevBackendObject> FDevBackendObjectStore::AllObjects() const
{
    std::lock_guard Lock(Mutex);
    std::vector<FDevBackendObject> Found;
    Found.reserve(Index.size());
    for (const auto& [Key, Object] : Index)
    {
        Found.push_back(Object);
    }
    return Found;
}

std::optional<FDevBackendObject> FDevBackendObjectStore::Find(const std::string& SessionId,
                                                              const std::string& Name) const
{
    // The result is a copy taken under the lock, so it stays usable while other commits happen.
    std::lock_guard Lock(Mutex);
    const auto It = Index.find({SessionId, Name});
    if (It == Index.end())
    {
        return std::nullopt;
    }
    return It->second;
}
