// What the allocating string helpers write to the trace log when they fail: operators read these
// lines, so each failure is driven here and its exact text looked for in the real log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "FileReadBack.h"
#include "MarshaledString.h"
#include "PrivateMounts.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "StringTestSupport.h"
#include "Trace.h"

namespace {
// One failure to provoke. The call is kept as a function so that it runs inside the test body,
// after the log has been opened, and not while the table is built.
struct MessageCase {
    const char *name;
    std::function<STATUS()> run;
    STATUS status;
    const char *message; // the text between the time stamp and the tab
};

class StrHelpMessages : public ::testing::TestWithParam<MessageCase> {
public:
    // Runs once before the first case, so a tmpfs covers the log directory before SetUp deletes
    // and opens files there.
    static void SetUpTestSuite() { ASSERT_TRUE(PrivateMounts::MountTmpfsOnce({"/var/log"})); }

protected:
    void SetUp() override
    {
        // The old file goes before the log is opened, so a line left by an earlier case cannot
        // satisfy this one.
        std::filesystem::remove_all(TRACE_CONTROL_LOG_PATH);
        // exchange sets the level and returns the previous one in a single step; TearDown puts it
        // back.
        m_SavedLevel = g_TraceLevel.exchange(TRACE_ERROR);
        OpenControlLog();
    }
    void TearDown() override
    {
        CloseDebugLog();
        // Cases arm allocation faults and leave them armed, so they are cleared here, whether or
        // not the case passed.
        PoolFaults::Reset();
        g_TraceLevel = m_SavedLevel;
    }
    uint32_t m_SavedLevel = 0;
};

// The status is checked without stopping the test, so a wrong status still lets the log be
// examined.
TEST_P(StrHelpMessages, FailureIsLoggedWithItsText)
{
    const MessageCase &c = GetParam();
    EXPECT_EQ(c.run(), c.status);
    std::string log = PrivateMounts::ReadFile(TRACE_CONTROL_LOG_PATH);
    // The leading space and the trailing tab and bracket pin both ends of the message, so a line
    // with extra words before the tab does not match.
    EXPECT_NE(log.find(std::string(" ") + c.message + "\t("), std::string::npos) << log;
}

// 0x8000 units are 65536 bytes, enough to back any length a 16-bit field can hold.
std::u16string g_Long(0x8000, u'x');
// One character too many: 0x7FFF characters become 65534 bytes of UTF-16, and two more for a
// terminator make 65536, which no longer fits in 16 bits.
std::string g_LongUtf8(0x7FFF, 'x');
std::u16string g_Abc = u"abc";

// Lengths are in bytes, and both strings view the same text since only the arithmetic matters. The
// cases that use this all expect a failure, so there is no result to free.
STATUS Concatenate(USHORT lengthA, USHORT lengthB)
{
    UNICODE_STRING a{lengthA, lengthA, g_Long.data()}, b{lengthB, lengthB, g_Long.data()};
    PUNICODE_STRING joined = nullptr;
    return ConcatenateUnicodeStrings(&a, &b, PagedPool, &joined);
}

// Arms the fault first and then runs the call, so allocations with this tag fail inside it. The
// fault stays on until TearDown.
STATUS FailingStrhelpAllocation(const std::function<STATUS()> &run)
{
    PoolFaults::FailTag(POOL_TAG_STRHELP);
    return run();
}

// Drives the helper that allocates the string header together with its buffer.
STATUS ToUtf16Block(const char *text, ULONG bytes)
{
    PUNICODE_STRING string = nullptr;
    return ConvertUTF8ToUnicodeString(&string, text, bytes);
}

// Drives the helper that fills in a header owned by the caller and allocates just the buffer.
STATUS ToUtf16Header(const char *text, ULONG bytes)
{
    UNICODE_STRING string{};
    return UTF8StringToUnicodeString(&string, text, bytes);
}

// Drives the helper whose byte count may include the text's own zero byte, as the allocation case
// does with four bytes of "abc".
STATUS FromCString(const char *text, ULONG bytes)
{
    UNICODE_STRING string{};
    return CStringToUnicodeString(&string, text, bytes);
}

// Taking the text by value gives the view a buffer of its own that lives until the call returns.
// The length result is optional and is left out here.
STATUS ToUtf8(std::u16string text)
{
    UNICODE_STRING string = View(text);
    char *utf8 = nullptr;
    return UnicodeStringToUTF8String(&utf8, nullptr, &string);
}

// Passes the string pointer on unchanged, so a null reaches the helper. With "abc" the pattern is
// found, so only the allocation can fail.
STATUS Extract(PCUNICODE_STRING string)
{
    std::u16string start = u"a";
    UNICODE_STRING pattern = View(start), result{};
    return FindAndExtractSubString(string, &pattern, nullptr, &result);
}

// The maximum length is in bytes and must not exceed the 16 of the local buffer. With 4 there is
// room for two units while "hello" needs five, which gives the numbers in the logged text.
STATUS PrintInto(USHORT maximumLength)
{
    WCHAR buffer[8];
    UNICODE_STRING destination{0, maximumLength, buffer};
    return RtlUnicodeStringPrintf(&destination, u"%s", "hello");
}

// C0 80 is an overlong form of zero and so malformed; it follows one good character.
const std::string kMalformed = "a\xC0\x80";
const std::u16string kLoneSurrogate{u'a', char16_t(0xDC00)};

// The three length cases differ by where the sum breaks. 0x8000 + 0x8000 is 0x10000 and overflows
// at once. 0x8000 + 0x7FFE is 0xFFFE, and only the two bytes for the terminator overflow. 0x8000 +
// 0x7FFD plus two is 0xFFFF, which fits but is odd, so it is refused later as an invalid length of
// 65535 with a different status.
INSTANTIATE_TEST_SUITE_P(
    Table, StrHelpMessages,
    ::testing::Values(
        MessageCase{
            "StringTooLarge",
            [] { return AllocateUnicodeString(0x8000, PagedPool) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; },
            STATUS_UNSUCCESSFUL, "String too large 32768"},
        MessageCase{"ConcatenateCarry", [] { return Concatenate(0x8000, 0x8000); }, STATUS_INTEGER_OVERFLOW,
                    "Error calculating len of concatenated string: STATUS=0xC0000095"},
        MessageCase{"ConcatenateNoRoomForNull", [] { return Concatenate(0x8000, 0x7FFE); },
                    STATUS_INTEGER_OVERFLOW, "Error adding space for NULL character: STATUS=0xC0000095"},
        MessageCase{"ConcatenateInvalidLength", [] { return Concatenate(0x8000, 0x7FFD); },
                    STATUS_UNSUCCESSFUL, "Invalid length: 65535"},
        MessageCase{"ConcatenateAllocation",
                    [] { return FailingStrhelpAllocation([] { return Concatenate(2, 2); }); },
                    STATUS_INSUFFICIENT_RESOURCES,
                    "Couldn't alloc space for concatenated string: STATUS=0xC000009A"},
        MessageCase{"DuplicateAnsiAllocation",
                    [] {
                        // The inner function builds its strings only after the fault is armed, and
                        // they live until the helper has returned.
                        return FailingStrhelpAllocation([] {
                            std::string text = "abc";
                            ANSI_STRING source = View(text), copy{};
                            return DuplicateAnsiString(&copy, &source);
                        });
                    },
                    STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate string buffer"},
        MessageCase{"BlockMalformed", [] { return ToUtf16Block(kMalformed.data(), 3); }, STATUS_UNSUCCESSFUL,
                    "Error getting unicodeLength: STATUS=0xC0000001"},
        MessageCase{"BlockTooLarge", [] { return ToUtf16Block(g_LongUtf8.data(), ULONG(g_LongUtf8.size())); },
                    STATUS_INTEGER_OVERFLOW, "Couldn't convert unicodeLength to USHORT: STATUS=0xC0000095"},
        MessageCase{"BlockAllocation",
                    [] { return FailingStrhelpAllocation([] { return ToUtf16Block("abc", 3); }); },
                    STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate string"},
        MessageCase{"HeaderMalformed", [] { return ToUtf16Header(kMalformed.data(), 3); },
                    STATUS_UNSUCCESSFUL, "Error getting unicodeLength: STATUS=0xC0000001"},
        MessageCase{"HeaderTooLarge",
                    [] { return ToUtf16Header(g_LongUtf8.data(), ULONG(g_LongUtf8.size())); },
                    STATUS_INTEGER_OVERFLOW, "Buffer size too big to fit in USHORT: STATUS=0xC0000095"},
        MessageCase{"HeaderAllocation",
                    [] { return FailingStrhelpAllocation([] { return ToUtf16Header("abc", 3); }); },
                    STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate buffer for unicode string"},
        MessageCase{"CStringMalformed", [] { return FromCString(kMalformed.data(), 3); }, STATUS_UNSUCCESSFUL,
                    "Error getting UTF16 bytes count: STATUS=0xC0000001"},
        MessageCase{"CStringTooLarge",
                    [] { return FromCString(g_LongUtf8.data(), ULONG(g_LongUtf8.size())); },
                    STATUS_INTEGER_OVERFLOW, "Buffer size too big to fit in USHORT: STATUS=0xC0000095"},
        MessageCase{"CStringAllocation",
                    [] { return FailingStrhelpAllocation([] { return FromCString("abc", 4); }); },
                    STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate buffer for unicode string"},
        MessageCase{"Utf8Malformed", [] { return ToUtf8(kLoneSurrogate); }, STATUS_UNSUCCESSFUL,
                    "Error getting buffer length: STATUS=0xC0000001"},
        MessageCase{"Utf8Allocation", [] { return FailingStrhelpAllocation([] { return ToUtf8(u"abc"); }); },
                    STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate buffer for utf-8 string"},
        MessageCase{"FindNull",
                    [] { return FindSubString(nullptr, nullptr) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; },
                    STATUS_UNSUCCESSFUL, "FindSubString called with a NULL required argument"},
        MessageCase{"ExtractNull", [] { return Extract(nullptr); }, STATUS_INVALID_PARAMETER,
                    "FindAndExtractSubString called with a NULL required argument"},
        MessageCase{"ExtractAllocation",
                    [] {
                        return FailingStrhelpAllocation([] {
                            UNICODE_STRING string = View(g_Abc);
                            return Extract(&string);
                        });
                    },
                    STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate string buffer"},
        MessageCase{"MarshalFailure",
                    [] {
                        // The captured copy is allocated under another tag than the other helpers
                        // use, so this case arms its own fault.
                        PoolFaults::FailTag(POOL_TAG_RTL_STRING);
                        UNICODE_STRING string = View(g_Abc);
                        MarshaledString holder;
                        InitializeMarshaledString(&holder, &string);
                        return Marshal(&holder);
                    },
                    STATUS_NO_MEMORY, "Failed marshaling string: STATUS=0xC0000017"},
        MessageCase{"PrintfAllocation",
                    [] {
                        PoolFaults::FailTag(POOL_TAG_RTL_STRING);
                        // Sixteen bytes are enough for "hello", so the failure can come only from
                        // the allocation and not from the size.
                        return PrintInto(16);
                    },
                    STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate string"},
        MessageCase{"PrintfTooSmall", [] { return PrintInto(4); }, STATUS_BUFFER_TOO_SMALL,
                    "vsnprintf for size 2 returned 5"}),
    [](const auto &info) { return std::string(info.param.name); });
} // namespace
