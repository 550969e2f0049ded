// The lines the dev backend program prints carry what clients sent; they must not let a
// request write a terminal's escape sequences or flood the console.
#include "DevBackendRequestLog.h"

#include <gtest/gtest.h>

// Each case feeds one recorded request through DevBackendAnsweredLine and compares the whole
// printed line. Control bytes, DEL, 8-bit bytes and backslashes must come out as visible escapes,
// and long fields must be cut.
TEST(DevBackendAnsweredLineTest, ClientBytesArePrintableAndBounded)
{
    struct FCase
    {
        const char* Label;
        std::string Method;
        std::string Target;
        bool bDropped;
        std::string Line;
    };
    // With the leading slash the target is 5001 bytes, longer than the cut allows.
    const std::string Long(5000, 'a');
    // Target and method are cut at different lengths. The target keeps 512 bytes ("/" plus 511
    // 'a'), then "... (5001 bytes)". The method is 5 bytes of "G\x1b[2J" plus 40 'T', 45 in all,
    // and keeps 32 bytes (5 plus 27 'T') before its length note. In the CR LF case the forged text
    // stays on the one line, and the real " -> 200" still follows it.
    const FCase Cases[] = {
        {"plain", "GET", "/replay/?session=a%20b", false, "GET /replay/?session=a%20b -> 200"},
        {"dropped", "PUT", "/upload/put/b/s/k", true, "PUT /upload/put/b/s/k -> dropped"},
        {"terminal escapes", "GET", "/x/\x1b]0;title\x07\x1b[2J\x1b[31mred", false,
         "GET /x/\\x1b]0;title\\x07\\x1b[2J\\x1b[31mred -> 200"},
        {"CR LF forging a line", "GET", "/x\r\nGET /forged -> 200", false,
         "GET /x\\x0d\\x0aGET /forged -> 200 -> 200"},
        {"NUL, DEL and 8-bit bytes", "GET", std::string("/a\0b\x7f\x9b\xc3\xa9", 8), false,
         "GET /a\\x00b\\x7f\\x9b\\xc3\\xa9 -> 200"},
        {"a backslash stays unambiguous", "GET", "/a\\x1b", false, "GET /a\\\\x1b -> 200"},
        {"a long target", "GET", "/" + Long, false,
         "GET /" + Long.substr(0, 511) + "... (5001 bytes) -> 200"},
        {"a hostile method", std::string("G\x1b[2J") + std::string(40, 'T'), "/", false,
         "G\\x1b[2J" + std::string(27, 'T') + "... (45 bytes) / -> 200"},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Label);
        FDevBackendRecordedRequest Record;
        Record.Method = Case.Method;
        Record.Target = Case.Target;
        Record.bAnswered = true;
        Record.bDropped = Case.bDropped;
        // A dropped request gets status 0, and its line ends in "dropped" instead of a status.
        Record.Status = Case.bDropped ? 0 : 200;
        EXPECT_EQ(DevBackendAnsweredLine(Record), Case.Line);
    }
}
