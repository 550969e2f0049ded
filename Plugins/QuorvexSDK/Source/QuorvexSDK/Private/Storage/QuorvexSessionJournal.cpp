/*
 * Keeps an append-only JSON Lines journal of the session being recorded, so a later start can
 * recover what was not sent: a "session" header, then "frame", "input", "batch" and
 * "sent"/"dropped" lines. Expect and Begin bracket a recording by generation number; frames of the
 * expected generation that arrive before Begin are held in memory and written right after the
 * header, and frames of any other generation are ignored. Every write goes through
 * AppendLineLocked under one mutex. EndClean deletes the file after a clean end, while Close
 * leaves it on disk for recovery.
 */
#include "QuorvexSessionJournal.h"

#include "QuorvexBatchJson.h"
#include "QuorvexDetachedBatchData.h"
#include "QuorvexLog.h"
#include "QuorvexOfflineStore.h"

#include "Files.h"
#include "JsonSerializer.h"

#include <chrono>
#include <utility>

namespace
{
// A session id comes from the server: only a bounded, file-safe form names a file.
constexpr size_t MaxSessionIdInFileName = 64;

// Uses the steady clock, so the sync interval is not thrown off when the wall clock is changed.
double RealSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Compact serialization keeps each record on exactly one line, which the line-per-record journal
// format needs.
FString Line(const FJsonObject& Object)
{
    return FJsonSerializer::Serialize(Object, /*bPretty=*/false) + "\n";
}
} // namespace

FQuorvexSessionJournal::FQuorvexSessionJournal() = default;

FQuorvexSessionJournal::~FQuorvexSessionJournal()
{
    std::lock_guard Lock(Mutex);
    CloseLocked();
}

FString FQuorvexSessionJournal::GetJournalDirectory()
{
    return FPaths::Combine(FPaths::ProjectSavedDir(), "QuorvexSDK", "Journals");
}

FString FQuorvexSessionJournal::GetJournalPath(const FString& SessionId)
{
    // An empty id becomes "session", and an 80-character id keeps only its first 64 characters
    // after being made file-safe.
    FString Safe = FPaths::MakeValidFileName(SessionId.empty() ? FString("session") : SessionId);
    if (Safe.size() > MaxSessionIdInFileName)
    {
        Safe.resize(MaxSessionIdInFileName);
    }
    return FPaths::Combine(GetJournalDirectory(), "journal_" + Safe + ".jsonl");
}

void FQuorvexSessionJournal::Expect(int32 InGeneration)
{
    std::lock_guard Lock(Mutex);
    ExpectedGeneration = InGeneration;
    // Dropping held lines here stops frames of an earlier expected generation from leaking into
    // the new one.
    HeldLines.clear();
}

bool FQuorvexSessionJournal::IsRecording() const
{
    std::lock_guard Lock(Mutex);
    return Writer != nullptr || ExpectedGeneration >= 0;
}

void FQuorvexSessionJournal::Begin(const FQuorvexJournalSession& Session, int32 InGeneration)
{
    std::lock_guard Lock(Mutex);
    std::vector<FString> Held;
    // Held frames are taken only when Begin confirms the generation that Expect announced;
    // otherwise they are discarded.
    if (ExpectedGeneration == InGeneration)
    {
        // They are moved out before CloseLocked, which clears HeldLines.
        Held = std::exchange(HeldLines, {});
    }
    CloseLocked();
    ExpectedGeneration = -1;
    Generation = InGeneration;
    IFileManager& Files = IFileManager::Get();
    Files.MakeDirectory(GetJournalDirectory(), /*bTree=*/true);
    Path = GetJournalPath(Session.SessionId);
    // Append mode keeps earlier lines if a journal for the same session id already exists.
    Writer = Files.CreateFileWriter(Path, FILEWRITE_Append);
    if (!Writer)
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: could not create the session journal path=%s; a crash would lose "
                    "what this session has not sent yet",
                    Path.c_str());
        // With no writer and an empty path, later appends return early and EndClean deletes
        // nothing.
        Path.clear();
        return;
    }
    FJsonObject Object;
    Object.SetStringField("kind", "session");
    Object.SetStringField("sessionId", Session.SessionId);
    Object.SetNumberField("startedAt", static_cast<double>(Session.StartedAtMs));
    Object.SetStringField("captureMode", Session.CaptureMode);
    Object.SetStringField("imageFormat", Session.ImageFormat);
    Object.SetStringField("inGameId", Session.InGameId);
    Object.SetStringField("developerPayload", Session.DeveloperPayload);
    AppendLineLocked(Line(Object));
    // The held frame lines follow the header so that a reader meets the session line first.
    for (const FString& Text : Held)
    {
        AppendLineLocked(Text);
    }
}

void FQuorvexSessionJournal::AppendFrame(const FQuorvexScreenshotRecord& Record,
                                         int32 FrameGeneration)
{
    FJsonObject Object;
    Object.SetStringField("kind", "frame");
    Object.SetObjectField("frame", FQuorvexOfflineStore::FrameRecordToJson(Record));
    const FString Text = Line(Object);
    std::lock_guard Lock(Mutex);
    // Before Begin the frame waits in memory, and after Begin it goes to the file. A frame of any
    // other generation is silently skipped.
    if (FrameGeneration == ExpectedGeneration)
    {
        HeldLines.push_back(Text);
    }
    else if (FrameGeneration == Generation)
    {
        AppendLineLocked(Text);
    }
}

void FQuorvexSessionJournal::AppendInput(const FQuorvexGestures& Gestures)
{
    if (Gestures.IsEmpty())
    {
        return;
    }
    FQuorvexDetachedBatchData Holder;
    Holder.Taps = Gestures.Taps;
    Holder.Swipes = Gestures.Swipes;
    Holder.LongPresses = Gestures.LongPresses;
    Holder.KeyEvents = Gestures.KeyEvents;
    Holder.MouseButtons = Gestures.MouseButtons;
    Holder.Scrolls = Gestures.Scrolls;
    FJsonObject Object;
    Object.SetStringField("kind", "input");
    WriteInputEventArrays(Object, Holder);
    const FString Text = Line(Object);
    std::lock_guard Lock(Mutex);
    AppendLineLocked(Text);
}

void FQuorvexSessionJournal::AppendBatch(const FQuorvexDetachedBatchData& Batch)
{
    // The pending batch is spliced in as already-serialized JSON text instead of being parsed back
    // into an object.
    const FString Text =
        "{\"kind\":\"batch\",\"batch\":" + FQuorvexOfflineStore::SerializePendingBatch(Batch) +
        "}\n";
    std::lock_guard Lock(Mutex);
    AppendLineLocked(Text);
}

void FQuorvexSessionJournal::AppendFinished(int64 SequenceNumber, bool bSent)
{
    FJsonObject Object;
    Object.SetStringField("kind", bSent ? "sent" : "dropped");
    Object.SetNumberField("sequenceNumber", static_cast<double>(SequenceNumber));
    std::lock_guard Lock(Mutex);
    AppendLineLocked(Line(Object));
}

void FQuorvexSessionJournal::EndClean()
{
    std::lock_guard Lock(Mutex);
    const FString Ended = Path;
    CloseLocked();
    // Close runs first so that the file is no longer held open when it is deleted.
    if (!Ended.empty() && !IFileManager::Get().Delete(Ended))
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: could not delete the journal of a session that ended cleanly "
                    "path=%s; the next start will find it",
                    Ended.c_str());
    }
}

void FQuorvexSessionJournal::Close()
{
    std::lock_guard Lock(Mutex);
    CloseLocked();
}

FString FQuorvexSessionJournal::GetPath() const
{
    std::lock_guard Lock(Mutex);
    return Path;
}

int64 FQuorvexSessionJournal::GetBytesWritten() const
{
    std::lock_guard Lock(Mutex);
    return BytesWritten;
}

void FQuorvexSessionJournal::SetOnBytesWritten(std::function<void(int64)> Callback)
{
    std::lock_guard Lock(Mutex);
    OnBytesWritten = std::move(Callback);
}

void FQuorvexSessionJournal::AppendLineLocked(const FString& Text)
{
    if (!Writer)
    {
        return;
    }
    Writer->Serialize(const_cast<char*>(Text.data()), static_cast<int64>(Text.size()));
    bDirtySinceSync = true;
    const double Now = RealSeconds();
    // Every line is flushed, but it is forced to disk at most once per SyncIntervalSeconds;
    // bDirtySinceSync records lines written since the last forced sync.
    const bool bSync = Now - LastSyncSeconds >= SyncIntervalSeconds;
    if (!Writer->Flush(bSync))
    {
        QUORVEX_LOG(Warning,
                    "QuorvexSDK: the session journal could not be written path=%s; journaling "
                    "stops for this session",
                    Path.c_str());
        // After a failed write the writer is gone for good, and every later line is lost until the
        // next Begin.
        Writer.reset();
        return;
    }
    BytesWritten += static_cast<int64>(Text.size());
    if (OnBytesWritten)
    {
        // The callback runs with Mutex still held and receives only this line's size, not the
        // running total.
        OnBytesWritten(static_cast<int64>(Text.size()));
    }
    if (bSync)
    {
        LastSyncSeconds = Now;
        bDirtySinceSync = false;
    }
}

void FQuorvexSessionJournal::CloseLocked()
{
    if (Writer)
    {
        if (bDirtySinceSync)
        {
            // An unsynced tail is forced to disk before closing, so a crash after Close still
            // finds every line.
            Writer->Flush(/*bToDisk=*/true);
        }
        Writer->Close();
        Writer.reset();
    }
    Path.clear();
    Generation = -1;
    bDirtySinceSync = false;
    HeldLines.clear();
}
