// A pending batch file as found on disk: any text reads without harm, and a frame it
// keeps is always one of our own frame files.
#include "FuzzSupport.h"

#include "QuorvexDetachedBatchData.h"
#include "QuorvexOfflineStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const FString Text(reinterpret_cast<const char*>(Data), Size);
    FQuorvexDetachedBatchData Batch;
    if (!FQuorvexOfflineStore::ParsePendingBatchText(Text, Batch))
    {
        return 0;
    }
    const FString Folder = FQuorvexOfflineStore::GetBufferedScreenshotDirectory() + "/frame_";
    for (const FQuorvexScreenshotRecord& Record : Batch.ScreenshotRecords)
    {
        FUZZ_CHECK(Record.FilePath.empty() || Record.FilePath.starts_with(Folder));
        FUZZ_CHECK(Record.FilePath.find("..") == FString::npos);
    }
    return 0;
}
