#include "QuorvexRecovery.h"

#include "QuorvexDetachedBatchData.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"
#include "QuorvexSessionJournal.h"

#include "Files.h"
#include "JsonSerializer.h"
#include "StringUtils.h"

#include <algorithm>
#include <map>
#include <set>

namespace
{
const char* const GestureKinds[] = {"taps",      "swipes",       "longPresses",
                                    "keyEvents", "mouseButtons", "scrolls"};
const char* const SessionFileName = "session.json";
const char* const BatchWildcard = "batch_*.json";

// Everything a journal says, read up to its first line that is cut or damaged.
struct FParsedJournal
{
    bool bHasSession = false;
    FQuorvexJournalSession Session;
    std::vector<FQuorvexScreenshotRecord> Frames; // in the order they were stored
    std::vector<FQuorvexDetachedBatchData> Batches;
    std::set<int64> Sent;
    std::set<int64> Finished;                                // sent or dropped
    std::map<FString, std::vector<FJsonValuePtr>> Input;     // by kind, in order
    std::map<FString, std::multiset<FString>> BatchGestures; // by kind, as written
    int64 LastActivityMs = 0;
    bool bCut = false; // the last line was cut (the game died while writing it)
};

int64 ReadInt64(const FJsonObject& Object, const char* Key)
{
    double Value = 0;
    return Object.TryGetNumberField(Key, Value) && Value > 0 && Value < 9.0e15
               ? static_cast<int64>(Value)
               : 0;
}

void NoteGestures(const FJsonObject& Object, std::map<FString, std::vector<FJsonValuePtr>>* Into,
                  std::map<FString, std::multiset<FString>>* AsText)
{
    for (const char* Kind : GestureKinds)
    {
        const FJsonArray* Items = nullptr;
        if (!Object.TryGetArrayField(Kind, Items) || !Items)
        {
            continue;
        }
        for (const FJsonValuePtr& Item : *Items)
        {
            if (Into)
            {
                (*Into)[Kind].push_back(Item);
            }
            if (AsText)
            {
                (*AsText)[Kind].insert(FJsonSerializer::Serialize(*Item, false));
            }
        }
    }
}

void ParseLine(const FJsonObject& Object, FParsedJournal& Out)
{
    FString Kind;
    Object.TryGetStringField("kind", Kind);
    FJsonObjectPtr Inner;
    if (Kind == "session")
    {
        Out.bHasSession = true;
        Object.TryGetStringField("sessionId", Out.Session.SessionId);
        Out.Session.StartedAtMs = ReadInt64(Object, "startedAt");
        Object.TryGetStringField("captureMode", Out.Session.CaptureMode);
        Object.TryGetStringField("imageFormat", Out.Session.ImageFormat);
        Object.TryGetStringField("inGameId", Out.Session.InGameId);
        Object.TryGetStringField("developerPayload", Out.Session.DeveloperPayload);
        Out.LastActivityMs = std::max(Out.LastActivityMs, Out.Session.StartedAtMs);
    }
    else if (Kind == "frame" && Object.TryGetObjectField("frame", Inner) && Inner)
    {
        Out.Frames.push_back(FQuorvexOfflineStore::FrameRecordFromJson(*Inner));
        Out.LastActivityMs = std::max(Out.LastActivityMs, Out.Frames.back().Timestamp);
    }
    else if (Kind == "input")
    {
        NoteGestures(Object, &Out.Input, nullptr);
    }
    else if (Kind == "batch" && Object.TryGetObjectField("batch", Inner) && Inner)
    {
        FQuorvexDetachedBatchData Batch;
        FQuorvexOfflineStore::ReadPendingBatch(*Inner, Batch);
        NoteGestures(*Inner, nullptr, &Out.BatchGestures);
        Out.LastActivityMs = std::max(Out.LastActivityMs, Batch.Timestamp);
        Out.Batches.push_back(std::move(Batch));
    }
    else if (Kind == "sent" || Kind == "dropped")
    {
        const int64 Sequence = ReadInt64(Object, "sequenceNumber");
        Out.Finished.insert(Sequence);
        if (Kind == "sent")
        {
            Out.Sent.insert(Sequence);
        }
    }
}

bool ParseJournal(const FString& Path, FParsedJournal& Out)
{
    FString Text;
    if (!FFileHelper::LoadFileToString(Text, Path))
    {
        return false;
    }
    size_t Start = 0;
    while (Start < Text.size())
    {
        const size_t End = Text.find('\n', Start);
        if (End == FString::npos)
        {
            Out.bCut = true; // no line end: the write of this line never finished
            break;
        }
        FJsonObjectPtr Object;
        if (!FJsonSerializer::Deserialize(Text.substr(Start, End - Start), Object) || !Object)
        {
            Out.bCut = true;
            break;
        }
        ParseLine(*Object, Out);
        Start = End + 1;
    }
    return Out.bHasSession;
}

// Gestures the journal recorded that no batch line took: what was gathered since the
// last batch. Matched by their written form, so the same gesture is never sent twice.
FJsonObject TailGestures(FParsedJournal& Journal)
{
    FJsonObject Tail;
    for (const char* Kind : GestureKinds)
    {
        std::multiset<FString>& Taken = Journal.BatchGestures[Kind];
        FJsonArray Left;
        for (const FJsonValuePtr& Item : Journal.Input[Kind])
        {
            const auto Match = Taken.find(FJsonSerializer::Serialize(*Item, false));
            if (Match != Taken.end())
            {
                Taken.erase(Match);
                continue;
            }
            Left.push_back(Item);
        }
        Tail.SetArrayField(Kind, std::move(Left));
    }
    return Tail;
}

int32 GestureCount(const FQuorvexDetachedBatchData& Batch)
{
    return static_cast<int32>(Batch.Taps.size() + Batch.Swipes.size() + Batch.LongPresses.size() +
                              Batch.KeyEvents.size() + Batch.MouseButtons.size() +
                              Batch.Scrolls.size());
}

// The batch of what no batch line took, numbered after the last batch; empty when
// there is nothing.
std::optional<FQuorvexDetachedBatchData> TailBatch(FParsedJournal& Journal)
{
    std::set<FString> Batched;
    int64 LastSequence = 0;
    for (const FQuorvexDetachedBatchData& Batch : Journal.Batches)
    {
        LastSequence = std::max(LastSequence, Batch.SequenceNumber);
        for (const FQuorvexScreenshotRecord& Record : Batch.ScreenshotRecords)
        {
            Batched.insert(FPaths::GetCleanFilename(Record.FilePath));
        }
    }
    FQuorvexDetachedBatchData Tail;
    FQuorvexOfflineStore::ReadPendingBatch(TailGestures(Journal), Tail);
    for (const FQuorvexScreenshotRecord& Record : Journal.Frames)
    {
        if (!Batched.contains(FPaths::GetCleanFilename(Record.FilePath)))
        {
            Tail.ScreenshotRecords.push_back(Record);
        }
    }
    if (Tail.ScreenshotRecords.empty() && GestureCount(Tail) == 0)
    {
        return std::nullopt;
    }
    const FQuorvexJournalSession& Session = Journal.Session;
    Tail.SessionId = Session.SessionId;
    Tail.SequenceNumber = LastSequence + 1;
    Tail.Timestamp = Journal.LastActivityMs;
    Tail.InGameId = Journal.Batches.empty() ? Session.InGameId : Journal.Batches.back().InGameId;
    Tail.DeveloperPayload = Journal.Batches.empty() ? Session.DeveloperPayload
                                                    : Journal.Batches.back().DeveloperPayload;
    Tail.CaptureMode = Session.CaptureMode;
    Tail.ImageFormat = Session.ImageFormat;
    Tail.Metadata.CpuUsagePercent = -1; // not sampled: the game died before the batch
    return Tail;
}

FString FolderName(const FQuorvexJournalSession& Session)
{
    return FStringUtils::Printf("%020lld_", static_cast<long long>(Session.StartedAtMs)) +
           FPaths::GetBaseFilename(FQuorvexSessionJournal::GetJournalPath(Session.SessionId))
               .substr(8); // without "journal_"
}

// Moves each frame whose file is whole into Folder; drops the others. Returns how many
// were dropped.
int32 MoveFramesInto(FQuorvexDetachedBatchData& Batch, const FString& Folder)
{
    const FString Buffered = FQuorvexOfflineStore::GetBufferedScreenshotDirectory();
    const size_t Before = Batch.ScreenshotRecords.size();
    std::erase_if(Batch.ScreenshotRecords,
                  [&](FQuorvexScreenshotRecord& Record)
                  {
                      const FString Name = FPaths::GetCleanFilename(Record.FilePath);
                      int64 Sequence = 0;
                      if (!FQuorvexOfflineStore::TryParseScreenshotFileSequence(Name, Sequence))
                      {
                          return true;
                      }
                      const FString Target = FPaths::Combine(Folder, Name);
                      FString Source = FPaths::Combine(Buffered, Name);
                      if (!IFileManager::Get().FileExists(Source))
                      {
                          Source = Target; // moved by an adoption that did not finish
                      }
                      if (!FQuorvexRecovery::IsCompleteJpegFile(Source, Record.ByteSize))
                      {
                          IFileManager::Get().Delete(Source);
                          return true;
                      }
                      if (Source != Target && !IFileManager::Get().Move(Target, Source))
                      {
                          return true;
                      }
                      Record.FilePath = Target;
                      return false;
                  });
    return static_cast<int32>(Before - Batch.ScreenshotRecords.size());
}

void LogDropped(int32 Frames, const FString& SessionId, const char* Why)
{
    if (Frames > 0)
    {
        QUORVEX_LOG(Warning, "QuorvexSDK: discarded %d frame(s) of interrupted session %s: %s",
                    Frames, SessionId.c_str(), Why);
    }
}

// Deletes the frame files a journal names (in the buffered-screenshot folder).
int32 DeleteJournalFrames(const FParsedJournal& Journal)
{
    const FString Buffered = FQuorvexOfflineStore::GetBufferedScreenshotDirectory();
    int32 Deleted = 0;
    for (const FQuorvexScreenshotRecord& Record : Journal.Frames)
    {
        const FString Name = FPaths::GetCleanFilename(Record.FilePath);
        int64 Sequence = 0;
        if (FQuorvexOfflineStore::TryParseScreenshotFileSequence(Name, Sequence) &&
            IFileManager::Get().Delete(FPaths::Combine(Buffered, Name), /*bRequireExists=*/true))
        {
            ++Deleted;
        }
    }
    return Deleted;
}

bool WriteSessionFile(const FQuorvexRecoveredSession& Session)
{
    FJsonObject Object;
    Object.SetStringField("sessionId", Session.SessionId);
    Object.SetStringField("endReason", Session.EndReason);
    Object.SetNumberField("startedAt", static_cast<double>(Session.StartedAtMs));
    Object.SetNumberField("lastFrameTimestamp", static_cast<double>(Session.LastFrameTimestamp));
    Object.SetNumberField("framesCaptured", Session.FramesCaptured);
    Object.SetNumberField("framesSentBefore", Session.FramesSentBefore);
    Object.SetNumberField("framesDropped", Session.FramesDropped);
    Object.SetNumberField("gestures", Session.Gestures);
    return FFileHelper::SaveStringToFile(FJsonSerializer::Serialize(Object, false),
                                         FPaths::Combine(Session.Directory, SessionFileName));
}

int64 FolderBytes(const FString& Folder)
{
    return FQuorvexOfflineStore::GetDiskUsage(Folder, "*");
}

// Drops the oldest batches of the oldest folders until they and the SDK's other lasting
// files fit in LimitBytes.
void KeepSessionsWithinLimit(std::vector<FQuorvexRecoveredSession>& Sessions, int64 LimitBytes)
{
    const FString Root = FPaths::GetPath(FQuorvexRecovery::GetRecoveryDirectory());
    int64 Total =
        FQuorvexOfflineStore::GetDiskUsage(Root, "*") +
        FQuorvexOfflineStore::GetDiskUsage(FQuorvexOfflineStore::GetMediaArchiveDirectory(), "*");
    for (const FQuorvexRecoveredSession& Session : Sessions)
    {
        Total += FolderBytes(Session.Directory);
    }
    for (FQuorvexRecoveredSession& Session : Sessions)
    {
        std::vector<FString> Names =
            IFileManager::Get().FindFiles(Session.Directory, BatchWildcard);
        for (const FString& Name : Names)
        {
            if (LimitBytes < 1 || Total <= LimitBytes)
            {
                return;
            }
            const FString Path = FPaths::Combine(Session.Directory, Name);
            FString Text;
            FQuorvexDetachedBatchData Batch;
            int32 Frames = 0;
            if (FFileHelper::LoadFileToString(Text, Path) &&
                FQuorvexOfflineStore::ParsePendingBatchText(Text, Batch))
            {
                for (const FQuorvexScreenshotRecord& Record : Batch.ScreenshotRecords)
                {
                    const FString Frame = FPaths::Combine(
                        Session.Directory, FPaths::GetCleanFilename(Record.FilePath));
                    Total -= std::max<int64>(0, IFileManager::Get().FileSize(Frame));
                    Frames += IFileManager::Get().Delete(Frame, true) ? 1 : 0;
                }
            }
            Total -= std::max<int64>(0, IFileManager::Get().FileSize(Path));
            IFileManager::Get().Delete(Path);
            Session.FramesKept -= Frames;
            Session.FramesDropped += Frames;
            --Session.BatchesKept;
            LogDropped(Frames, Session.SessionId, "over the storage limit");
        }
    }
}
} // namespace

FString FQuorvexRecovery::GetRecoveryDirectory()
{
    return FPaths::Combine(FPaths::ProjectSavedDir(), "QuorvexSDK", "Recovery");
}

bool FQuorvexRecovery::IsCompleteJpegFile(const FString& Path, int64 ExpectedBytes)
{
    std::vector<uint8> Bytes;
    if (ExpectedBytes < 4 || IFileManager::Get().FileSize(Path) != ExpectedBytes ||
        !FFileHelper::LoadFileToArray(Bytes, Path) ||
        static_cast<int64>(Bytes.size()) != ExpectedBytes)
    {
        return false;
    }
    const size_t N = Bytes.size();
    return Bytes[0] == 0xFF && Bytes[1] == 0xD8 && Bytes[N - 2] == 0xFF && Bytes[N - 1] == 0xD9;
}

bool FQuorvexRecovery::AdoptJournal(const FString& JournalPath, const FString& EndReason,
                                    const FQuorvexRecoveryOptions& Options,
                                    FQuorvexRecoveredSession& Out)
{
    FParsedJournal Journal;
    const bool bReadable = ParseJournal(JournalPath, Journal);
    Out = FQuorvexRecoveredSession();
    Out.SessionId = Journal.Session.SessionId;
    Out.EndReason = EndReason;
    Out.StartedAtMs = Journal.Session.StartedAtMs;
    Out.FramesCaptured = static_cast<int32>(Journal.Frames.size());
    const char* Refusal = nullptr;
    if (!bReadable)
    {
        Refusal = "its journal names no session";
    }
    else if (!Options.bEnabled)
    {
        Refusal = "recovery is switched off";
    }
    else if (Options.NowMs - Journal.LastActivityMs > MaxAgeMs)
    {
        Refusal = "it is older than 7 days";
    }
    if (Refusal)
    {
        LogDropped(DeleteJournalFrames(Journal), Out.SessionId, Refusal);
        IFileManager::Get().Delete(JournalPath);
        return false;
    }
    for (const FQuorvexScreenshotRecord& Record : Journal.Frames)
    {
        Out.LastFrameTimestamp = std::max(Out.LastFrameTimestamp, Record.Timestamp);
    }
    for (const FQuorvexDetachedBatchData& Batch : Journal.Batches)
    {
        Out.Gestures += GestureCount(Batch);
        if (Journal.Sent.contains(Batch.SequenceNumber))
        {
            Out.FramesSentBefore += static_cast<int32>(Batch.ScreenshotRecords.size());
        }
    }
    // The tail first: it needs every batch line to tell what no batch took.
    std::optional<FQuorvexDetachedBatchData> Tail = TailBatch(Journal);
    std::vector<FQuorvexDetachedBatchData> Kept;
    for (FQuorvexDetachedBatchData& Batch : Journal.Batches)
    {
        if (!Journal.Finished.contains(Batch.SequenceNumber))
        {
            Kept.push_back(std::move(Batch));
        }
    }
    if (Tail)
    {
        Out.Gestures += GestureCount(*Tail);
        Kept.push_back(std::move(*Tail));
    }
    Out.Directory = FPaths::Combine(GetRecoveryDirectory(), FolderName(Journal.Session));
    IFileManager::Get().MakeDirectory(Out.Directory, /*bTree=*/true);
    int32 Incomplete = 0;
    for (FQuorvexDetachedBatchData& Batch : Kept)
    {
        Incomplete += MoveFramesInto(Batch, Out.Directory);
        if (Batch.ScreenshotRecords.empty() && GestureCount(Batch) == 0)
        {
            continue;
        }
        Batch.SessionId = Out.SessionId;
        Batch.Recovery =
            FQuorvexBatchRecovery{Out.SessionId, EndReason, Out.LastFrameTimestamp, {}};
        const FString Name = FStringUtils::Printf(
            "batch_%020lld.json", static_cast<long long>(std::max<int64>(0, Batch.SequenceNumber)));
        if (FFileHelper::SaveStringToFile(FQuorvexOfflineStore::SerializePendingBatch(Batch),
                                          FPaths::Combine(Out.Directory, Name)))
        {
            ++Out.BatchesKept;
            Out.FramesKept += static_cast<int32>(Batch.ScreenshotRecords.size());
        }
    }
    LogDropped(Incomplete, Out.SessionId, "their files were missing or cut short");
    Out.FramesDropped = Incomplete;
    // Written last but one: a start that dies before this adopts the journal again.
    WriteSessionFile(Out);
    IFileManager::Get().Delete(JournalPath);
    QUORVEX_LOG(Log,
                "QuorvexSDK: kept %d frame(s) in %d batch(es) of %s session %s for the next "
                "session to send",
                Out.FramesKept, Out.BatchesKept, EndReason.c_str(), Out.SessionId.c_str());
    // An interrupted session with nothing left to send still has to be ended: its folder
    // stays, with its totals, until the next session has ended it.
    if (Out.BatchesKept == 0 && EndReason != "interrupted")
    {
        DeleteRecoveryFolder(Out.Directory);
    }
    return Out.BatchesKept > 0;
}

std::vector<FQuorvexRecoveredSession>
FQuorvexRecovery::AdoptInterruptedSessions(const FQuorvexRecoveryOptions& Options)
{
    const FString Journals = FQuorvexSessionJournal::GetJournalDirectory();
    for (const FString& Name : IFileManager::Get().FindFiles(Journals, "journal_*.jsonl"))
    {
        const FString Path = FPaths::Combine(Journals, Name);
        if (Path == Options.ExceptJournal)
        {
            continue;
        }
        FQuorvexRecoveredSession Adopted;
        AdoptJournal(Path, "interrupted", Options, Adopted);
    }
    std::vector<FQuorvexRecoveredSession> Sessions = ListRecoveredSessions();
    if (!Options.bEnabled)
    {
        for (const FQuorvexRecoveredSession& Session : Sessions)
        {
            LogDropped(Session.FramesKept, Session.SessionId, "recovery is switched off");
            DeleteRecoveryFolder(Session.Directory);
        }
        return {};
    }
    KeepSessionsWithinLimit(Sessions, Options.LimitBytes);
    std::erase_if(Sessions,
                  [](const FQuorvexRecoveredSession& Session)
                  {
                      if (Session.BatchesKept > 0 || Session.EndReason == "interrupted")
                      {
                          return false;
                      }
                      DeleteRecoveryFolder(Session.Directory);
                      return true;
                  });
    return Sessions;
}

void FQuorvexRecovery::KeepWithinLimit(int64 LimitBytes)
{
    std::vector<FQuorvexRecoveredSession> Sessions = ListRecoveredSessions();
    KeepSessionsWithinLimit(Sessions, LimitBytes);
    for (const FQuorvexRecoveredSession& Session : Sessions)
    {
        if (Session.BatchesKept <= 0 && Session.EndReason != "interrupted")
        {
            DeleteRecoveryFolder(Session.Directory);
        }
    }
}

std::vector<FQuorvexRecoveredSession> FQuorvexRecovery::ListRecoveredSessions()
{
    std::vector<FQuorvexRecoveredSession> Sessions;
    const FString Root = GetRecoveryDirectory();
    std::vector<FString> Folders;
    if (!IFileManager::Get().DirectoryExists(Root))
    {
        return Sessions;
    }
    for (const FString& Folder : IFileManager::Get().FindDirectories(Root))
    {
        Folders.push_back(FPaths::Combine(Root, Folder));
    }
    std::sort(Folders.begin(), Folders.end()); // the start time leads the name
    for (const FString& Folder : Folders)
    {
        FQuorvexRecoveredSession Session;
        if (!ReadSessionFile(Folder, Session))
        {
            QUORVEX_LOG(Warning,
                        "QuorvexSDK: a recovery folder without a readable session file is deleted "
                        "path=%s",
                        Folder.c_str());
            DeleteRecoveryFolder(Folder);
            continue;
        }
        Sessions.push_back(std::move(Session));
    }
    return Sessions;
}

bool FQuorvexRecovery::ReadSessionFile(const FString& Directory, FQuorvexRecoveredSession& Out)
{
    FString Text;
    FJsonObjectPtr Object;
    if (!FFileHelper::LoadFileToString(Text, FPaths::Combine(Directory, SessionFileName)) ||
        !FJsonSerializer::Deserialize(Text, Object) || !Object ||
        !Object->TryGetStringField("sessionId", Out.SessionId))
    {
        return false;
    }
    Object->TryGetStringField("endReason", Out.EndReason);
    Out.StartedAtMs = ReadInt64(*Object, "startedAt");
    Out.LastFrameTimestamp = ReadInt64(*Object, "lastFrameTimestamp");
    Out.FramesCaptured = static_cast<int32>(ReadInt64(*Object, "framesCaptured"));
    Out.FramesSentBefore = static_cast<int32>(ReadInt64(*Object, "framesSentBefore"));
    Out.FramesDropped = static_cast<int32>(ReadInt64(*Object, "framesDropped"));
    Out.Gestures = static_cast<int32>(ReadInt64(*Object, "gestures"));
    Out.Directory = Directory;
    Out.BatchesKept =
        static_cast<int32>(IFileManager::Get().FindFiles(Directory, BatchWildcard).size());
    Out.FramesKept =
        static_cast<int32>(IFileManager::Get().FindFiles(Directory, "frame_*.jpg").size());
    return true;
}

void FQuorvexRecovery::DeleteRecoveryFolder(const FString& Directory)
{
    IFileManager::Get().DeleteDirectory(Directory, /*bRequireExists=*/false, /*bTree=*/true);
}
