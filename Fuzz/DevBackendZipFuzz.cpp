// The dev backend's reader of received archives, on any file: it refuses or indexes
// without reading out of bounds, and every name it accepts is a safe relative path.
#include "FuzzSupport.h"

#include "DevBackendZipReader.h"

#include <fstream>
#include <unistd.h>

namespace
{
// One scratch file per process, removed at exit.
struct FScratchFile
{
    std::string Path;
    FScratchFile()
    {
        char Template[] = "/tmp/quorvex-fuzz-zip-XXXXXX";
        const int Fd = ::mkstemp(Template);
        FUZZ_CHECK(Fd >= 0);
        ::close(Fd);
        Path = Template;
    }
    ~FScratchFile() { ::unlink(Path.c_str()); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    static FScratchFile Scratch;
    {
        std::ofstream File(Scratch.Path, std::ios::binary | std::ios::trunc);
        File.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
    }
    FDevBackendZipReader Reader;
    std::string Error;
    if (!Reader.Open(Scratch.Path, 1 << 20, Error))
    {
        FUZZ_CHECK(!Error.empty());
        return 0;
    }
    for (const FDevBackendZipEntry& Entry : Reader.Entries())
    {
        FUZZ_CHECK(FDevBackendZipReader::IsSafeEntryName(Entry.Name));
        FUZZ_CHECK(Entry.DataOffset >= 0 && Entry.Size >= 0);
        FUZZ_CHECK(Entry.DataOffset + Entry.Size <= static_cast<std::int64_t>(Size));
        FUZZ_CHECK(Reader.Find(Entry.Name) != nullptr);
        std::string Bytes;
        FUZZ_CHECK(Reader.Read(Entry, Bytes, Error));
        FUZZ_CHECK(static_cast<std::int64_t>(Bytes.size()) == Entry.Size);
    }
    return 0;
}
