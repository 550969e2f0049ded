// Strings, the case-insensitive map, delegates, the clock, dates and encodings.
#include "CaseInsensitiveMap.h"
#include "ClampedProperty.h"
#include "Clock.h"
#include "DateTime.h"
#include "Delegates.h"
#include "Guid.h"
#include "Hashing.h"
#include "Logging.h"
#include "PlatformTime.h"
#include "StringUtils.h"
#include "UrlEncoding.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

TEST(StringUtils, CaseInsensitiveHelpersAndTrim)
{
    using namespace FStringUtils;
    // Equality ignores letter case but not length, so one extra character is enough to fail.
    EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(EqualsIgnoreCase("abc", "abcd"));
    EXPECT_TRUE(StartsWithIgnoreCase("X-Bz-Content-Sha1", "x-bz-"));
    EXPECT_TRUE(EndsWithIgnoreCase("file.JPEG", ".jpeg"));
    EXPECT_TRUE(ContainsIgnoreCase("Deinitialize", "DEINIT"));
    EXPECT_FALSE(ContainsIgnoreCase("Stop", "deinit"));
    // The comparison ignores case, so "apple" sorts before "Banana" even though a plain byte
    // comparison would put the capital 'B' first.
    EXPECT_LT(CompareIgnoreCase("apple", "Banana"), 0);
    // Spaces, tabs, carriage returns and line feeds go from both ends, while the inner space
    // stays.
    EXPECT_EQ(TrimStartAndEnd(" \t player 1 \r\n"), "player 1");
    // Two adjacent separators give an empty piece between them; true as the third argument drops
    // empty pieces, leaving two.
    EXPECT_EQ(Split("a,,b", ","), (std::vector<FString>{"a", "", "b"}));
    EXPECT_EQ(Split("a,,b", ",", true), (std::vector<FString>{"a", "b"}));
    // Every occurrence is replaced, not just the first.
    EXPECT_EQ(ReplaceAll("{id}/{id}", "{id}", "42"), "42/42");
    EXPECT_EQ(Printf("%s=%d", "n", 7), "n=7");
}

TEST(CaseInsensitiveMap, KeepsInsertionOrderAndFirstSpelling)
{
    // Keys match whatever their case. A second Add under another spelling replaces the value, but
    // the entry keeps the first spelling and its place in insertion order, so the count stays at
    // two.
    TCaseInsensitiveOrderedMap<FString> Headers;
    Headers.Add("Content-Type", "a");
    Headers.Add("Authorization", "b");
    Headers.Add("content-type", "c");
    ASSERT_EQ(Headers.Num(), 2u);
    EXPECT_EQ(Headers.begin()->first, "Content-Type");
    // Lookup in any spelling returns the latest value, "c".
    EXPECT_EQ(*Headers.Find("CONTENT-TYPE"), "c");
    // Remove takes any spelling and reports whether an entry was removed.
    EXPECT_TRUE(Headers.Remove("authorization"));
    EXPECT_FALSE(Headers.Contains("Authorization"));
}

TEST(ClampedProperty, ClampsEveryAssignment)
{
    // The arguments read as value, minimum and maximum, and every assignment is pulled to the
    // nearer bound: 250 becomes 100 and 0 becomes 1.
    TClampedProperty<int32> Quality{75, 1, 100};
    Quality = 250;
    EXPECT_EQ(Quality.Get(), 100);
    Quality = 0;
    EXPECT_EQ(Quality.Get(), 1);
    // Here only a value and a lower bound are given; 0.25 assigned below that bound reads back as
    // 1.0.
    TClampedProperty<float> Interval{1.0f, 1.0f};
    Interval = 0.25f;
    EXPECT_EQ(Interval.Get(), 1.0f);
}

TEST(Delegates, HandlesRemoveOnlyTheirListener)
{
    TMulticastDelegate<int> Event;
    int Sum = 0;
    // Each Add returns a handle that names that one listener.
    const FDelegateHandle First = Event.Add([&](int V) { Sum += V; });
    Event.Add([&](int V) { Sum += 10 * V; });
    // Both listeners run: 1 + 10 * 1 = 11.
    Event.Broadcast(1);
    EXPECT_EQ(Sum, 11);
    // Remove succeeds once; a second Remove with the same handle finds nothing and returns false.
    EXPECT_TRUE(Event.Remove(First));
    EXPECT_FALSE(Event.Remove(First));
    // Only the second listener is left: 11 + 10 * 1 = 21.
    Event.Broadcast(1);
    EXPECT_EQ(Sum, 21);
}

TEST(Delegates, ListenerMayRemoveItselfDuringBroadcast)
{
    TMulticastDelegate<> Event;
    int Calls = 0;
    // Self is captured by reference, so the lambda sees the handle assigned after Add returns.
    // Removing itself mid-broadcast must not break that broadcast, and the second Broadcast finds
    // no listener, so Calls stays at 1.
    FDelegateHandle Self;
    Self = Event.Add(
        [&]
        {
            ++Calls;
            Event.Remove(Self);
        });
    Event.Broadcast();
    Event.Broadcast();
    EXPECT_EQ(Calls, 1);
}

TEST(Clock, FrozenClockAdvancesBothReadingsTogether)
{
    const int64 Start = FDateTime(2026, 12, 10, 11, 40, 0).ToUnixMicroseconds();
    // The frozen clock pins both the monotonic seconds and the wall-clock UtcNow, starting from
    // Start in Unix microseconds.
    FScopedFrozenClock Frozen(Start);
    const double Mono = FPlatformTime::Seconds();
    EXPECT_EQ(FPlatformTime::Seconds(), Mono);
    // Advancing by 1.5 s moves the monotonic reading by 1.5 and the wall clock by 1,500,000
    // microseconds. Start lies on a whole second, so the half second shows up as millisecond 500.
    Frozen.Advance(1.5);
    EXPECT_DOUBLE_EQ(FPlatformTime::Seconds(), Mono + 1.5);
    EXPECT_EQ(FDateTime::UtcNow().ToUnixMicroseconds(), Start + 1500000);
    EXPECT_EQ(FDateTime::UtcNow().GetMillisecond(), 500);
}

TEST(DateTime, ParsesIso8601Forms)
{
    struct FCase
    {
        const char* Text;
        bool bOk;
        const char* Utc;
    };
    // Each case gives the input, whether parsing succeeds, and the UTC text, which always has
    // three fractional digits and a Z. An offset is converted to UTC: "+02:00" takes off two hours
    // (11:40 becomes 09:40), and "-0130" without a colon adds 1 h 30 (01:40 becomes 03:10). A bare
    // date means midnight and missing seconds mean zero. February 29 in a non-leap year, month 13,
    // hour 24 and trailing text are all rejected.
    const FCase Cases[] = {
        {"2026-12-10T11:40:05Z", true, "2026-12-10T11:40:05.000Z"},
        {"2026-12-10T11:40:05.25Z", true, "2026-12-10T11:40:05.250Z"},
        {"2026-12-10T11:40:05+02:00", true, "2026-12-10T09:40:05.000Z"},
        {"2026-12-10T01:40:05-0130", true, "2026-12-10T03:10:05.000Z"},
        {"2026-12-10", true, "2026-12-10T00:00:00.000Z"},
        {"2026-12-10T11:40", true, "2026-12-10T11:40:00.000Z"},
        {"2024-02-29T00:00:00Z", true, "2024-02-29T00:00:00.000Z"},
        {"2026-02-29T00:00:00Z", false, ""},
        {"2026-13-01T00:00:00Z", false, ""},
        {"2026-12-10T24:00:00Z", false, ""},
        {"2026-12-10T11:40:05Zjunk", false, ""},
        {"not a date", false, ""},
        {"", false, ""},
    };
    for (const FCase& Case : Cases)
    {
        FDateTime Parsed;
        // The text streamed after the check names the case that failed.
        EXPECT_EQ(FDateTime::ParseIso8601(Case.Text, Parsed), Case.bOk) << Case.Text;
        if (Case.bOk)
        {
            EXPECT_EQ(Parsed.ToIso8601(), Case.Utc) << Case.Text;
        }
    }
}

TEST(DateTime, CalendarFieldsAroundTheEpoch)
{
    // Minus 1000 microseconds is one millisecond before the epoch. The calendar fields borrow from
    // the previous day, and the whole-second timestamp rounds down to -1 rather than truncating to
    // 0.
    const FDateTime Before = FDateTime::FromUnixMicroseconds(-1000);
    EXPECT_EQ(Before.ToIso8601(), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(Before.ToUnixTimestamp(), -1);
    const FDateTime Date(1980, 1, 1, 0, 0, 0);
    // The ten years after the epoch hold two leap days, so 3652 days * 86400 = 315532800.
    EXPECT_EQ(Date.ToUnixTimestamp(), 315532800);
}

TEST(Encoding, Sha1AndBase64MatchKnownVectors)
{
    // HashBuffer takes a pointer and a byte count, and ToHex renders the digest in lowercase hex.
    EXPECT_EQ(FSHA1::ToHex(FSHA1::HashBuffer("abc", 3)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(FSHA1::ToHex(FSHA1::HashBuffer("", 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Output is padded to a multiple of four characters: six bytes give eight characters with no
    // padding, while two bytes give three characters plus one '='.
    EXPECT_EQ(FBase64::Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(FBase64::Encode("fo"), "Zm8=");
    std::vector<uint8> Decoded;
    ASSERT_TRUE(FBase64::Decode("Zm8=", Decoded));
    EXPECT_EQ(FString(Decoded.begin(), Decoded.end()), "fo");
    // Decode returns false for unpadded input whose length is not a multiple of four, and for any
    // character outside the alphabet.
    EXPECT_FALSE(FBase64::Decode("Zm8", Decoded));
    EXPECT_FALSE(FBase64::Decode("Z!8=", Decoded));
}

TEST(Encoding, UrlEncodeKeepsOnlyUnreserved)
{
    // Letters, digits and "-_.~" pass through unchanged. Every other character, including space
    // and '/', becomes %XX per UTF-8 byte, so é turns into two escapes.
    EXPECT_EQ(FGenericPlatformHttp::UrlEncode("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(FGenericPlatformHttp::UrlEncode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
    EXPECT_EQ(FGenericPlatformHttp::UrlDecode("a%20b%2Fc%3Fd%3D%C3%A9"), "a b/c?d=é");
    // A '%' without two hex digits after it is left as it is rather than failing the decode.
    EXPECT_EQ(FGenericPlatformHttp::UrlDecode("100%"), "100%");
}

TEST(Guid, NewGuidsAreDistinctAndWellFormed)
{
    std::set<FString> Seen;
    // Each of 100 fresh GUIDs must be valid and 36 characters in hyphenated form (32 hex digits
    // plus four hyphens), with '4' at index 14, the first character of the third group.
    for (int I = 0; I < 100; ++I)
    {
        const FGuid Guid = FGuid::NewGuid();
        EXPECT_TRUE(Guid.IsValid());
        const FString Text = Guid.ToString(EGuidFormats::DigitsWithHyphensLower);
        EXPECT_EQ(Text.size(), 36u);
        EXPECT_EQ(Text[14], '4'); // version 4
        // Uniqueness is checked on the default string form; any repeat would leave the set with
        // fewer than 100 entries.
        Seen.insert(Guid.ToString());
    }
    EXPECT_EQ(Seen.size(), 100u);
}

// A thread waiting on the log capture wakes for a line logged on another thread, and a
// line that never comes ends the wait at its timeout.
TEST(LogCapture, WaitForWakesOnALineFromAnotherThreadAndTimesOutWithoutOne)
{
    // The category is static so the capture-less lambda can use it.
    static const FLogCategory Category("LogCaptureTest");
    FLogCapture Log;
    // The formatted message reads "the awaited line", which contains the text waited for; the
    // 60-second bound only limits a failing run.
    std::thread Logger([] { LogPrintf(Category, ELogVerbosity::Log, "the %s line", "awaited"); });
    EXPECT_TRUE(Log.WaitFor("awaited line", std::chrono::seconds(60)));
    Logger.join();
    // Nothing logs this text, so WaitFor returns false after about 20 ms.
    EXPECT_FALSE(Log.WaitFor("never logged", std::chrono::milliseconds(20)));
}
