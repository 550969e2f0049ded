// The quorvex-dev-backend command line.
#include "DevBackendCommandLine.h"

#include <gtest/gtest.h>

// Every case must parse. Options a case leaves out must come back as the parser's defaults: no
// data folder, a credential TTL of 900 and host 127.0.0.1.
TEST(DevBackendCommandLineTest, AcceptedArguments)
{
    struct FCase
    {
        std::vector<std::string> Args;
        bool bHelp;
        int Port;
        EDevBackendStore Store;
        // These member defaults state what the parser must produce when an option is absent, so
        // short cases only spell out port, store and help.
        std::string DataFolder = {};
        int CredentialTtlSeconds = 900;
        std::string Host = "127.0.0.1";
    };
    // The cases cover both "--opt value" and "--opt=value" forms, a store name in capitals ("B2"),
    // "Signed" as another name for put, and port 0. A repeated --host must keep the last value
    // given.
    const FCase Cases[] = {
        {{}, false, 0, EDevBackendStore::Gcs},
        {{"--help"}, true, 0, EDevBackendStore::Gcs},
        {{"-h"}, true, 0, EDevBackendStore::Gcs},
        {{"--port", "8080"}, false, 8080, EDevBackendStore::Gcs},
        {{"--port=65535", "--store=B2"}, false, 65535, EDevBackendStore::B2},
        {{"--store", "put", "--port", "0"}, false, 0, EDevBackendStore::SignedPut},
        {{"--store=Signed"}, false, 0, EDevBackendStore::SignedPut},
        {{"--data", "/tmp/objects", "--credential-ttl=60"},
         false,
         0,
         EDevBackendStore::Gcs,
         "/tmp/objects",
         60},
        {{"--host", "0.0.0.0"}, false, 0, EDevBackendStore::Gcs, "", 900, "0.0.0.0"},
        {{"--host=::1", "--port=9000"}, false, 9000, EDevBackendStore::Gcs, "", 900, "::1"},
        {{"--host", "192.168.1.20", "--host", "127.0.0.2"},
         false,
         0,
         EDevBackendStore::Gcs,
         "",
         900,
         "127.0.0.2"},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(::testing::PrintToString(Case.Args));
        FDevBackendCommandLine Parsed;
        std::string Error;
        // ASSERT ends the whole test at the first refused case and prints the parser's error.
        ASSERT_TRUE(ParseDevBackendCommandLine(Case.Args, Parsed, Error)) << Error;
        EXPECT_EQ(Parsed.bHelp, Case.bHelp);
        EXPECT_EQ(Parsed.Port, Case.Port);
        EXPECT_EQ(Parsed.Store, Case.Store);
        EXPECT_EQ(Parsed.DataFolder, Case.DataFolder);
        EXPECT_EQ(Parsed.CredentialTtlSeconds, Case.CredentialTtlSeconds);
        EXPECT_EQ(Parsed.Host, Case.Host);
    }
}

// Every case must be refused with exactly this error text, so a change to any message has to
// change the table too.
TEST(DevBackendCommandLineTest, RefusedArguments)
{
    struct FCase
    {
        std::vector<std::string> Args;
        const char* Error;
    };
    // Ranges are checked on the text as given: port 0 to 65535, even for a value too big for an
    // int, and credential TTL 1 to 86400. A bare "--host" at the end reports a missing value. An
    // empty host, given as "--host=" or as "--host ''", is refused even when valid options follow
    // it.
    const FCase Cases[] = {
        {{"--port"}, "--port needs a value"},
        {{"--port", "65536"}, "--port needs a number from 0 to 65535, got \"65536\""},
        {{"--port", "-1"}, "--port needs a number from 0 to 65535, got \"-1\""},
        {{"--port=99999999999"}, "--port needs a number from 0 to 65535, got \"99999999999\""},
        {{"--store", "s3"}, "--store must be gcs, b2 or put (also called signed), got \"s3\""},
        {{"--data="}, "--data needs a folder"},
        {{"--credential-ttl", "0"}, "--credential-ttl needs seconds from 1 to 86400, got \"0\""},
        {{"--credential-ttl=86401"},
         "--credential-ttl needs seconds from 1 to 86400, got \"86401\""},
        {{"--verbose"}, "unknown option \"--verbose\""},
        {{"--host"}, "--host needs a value"},
        {{"--host="}, "--host needs an address, such as 127.0.0.1"},
        {{"--host", ""}, "--host needs an address, such as 127.0.0.1"},
        {{"--host=", "--port", "80"}, "--host needs an address, such as 127.0.0.1"},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(::testing::PrintToString(Case.Args));
        FDevBackendCommandLine Parsed;
        std::string Error;
        EXPECT_FALSE(ParseDevBackendCommandLine(Case.Args, Parsed, Error));
        EXPECT_EQ(Error, Case.Error);
    }
}

// Only substrings are checked, so the wording around each option may change, but every option and
// the default host must stay in the usage text.
TEST(DevBackendCommandLineTest, UsageDescribesEveryOption)
{
    const std::string Usage = DevBackendUsage();
    for (const char* Option :
         {"--host ADDRESS", "--port N", "--store", "--data DIR", "--credential-ttl", "--help"})
    {
        EXPECT_NE(Usage.find(Option), std::string::npos) << Option;
    }
    EXPECT_NE(Usage.find("default 127.0.0.1"), std::string::npos);
}
