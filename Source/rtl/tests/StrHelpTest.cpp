/*
 * Tests the helpers that allocate, join, convert, capture and search counted strings, along with
 * who frees what and what is left behind on failure. Lengths are in bytes and held in 16 bits, so
 * many cases sit right at 0xFFFE, the largest even value, and count the two bytes of a UTF-16
 * terminator. Out of memory is provoked through PoolFaults, either for the nth allocation or for a
 * given tag, and the fixtures that use it clear the faults after each test. Successful results are
 * freed by the call that matches how they were allocated.
 */
#include <gtest/gtest.h>

#include <string>

#include "MarshaledString.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "StringTestSupport.h"

namespace {
struct StrHelpTest : ::testing::Test {
    // Several tests end with a fault still armed; without this it would carry over into the next
    // test.
    void TearDown() override { PoolFaults::Reset(); }
};

TEST_F(StrHelpTest, StringBlocksHoldHeaderAndBuffer)
{
    PUNICODE_STRING s = AllocateUnicodeStringWithTag(10, PagedPool, PoolTag("Test"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Length, 0);
    // Ten units were asked for, and the maximum length is in bytes.
    EXPECT_EQ(s->MaximumLength, 20);
    // The buffer starts right behind the header in the same block, which is why one call frees
    // both.
    EXPECT_EQ(reinterpret_cast<char *>(s->Buffer), reinterpret_cast<char *>(s + 1));
    s->Buffer[9] = u'x'; // the whole buffer is usable
    FreeAllocatedString(s);

    // 0x7FFF units take 0xFFFE bytes, the most the 16-bit field can describe. One unit more would
    // be 0x10000, so that request returns null.
    PUNICODE_STRING largest = AllocateUnicodeString(0x7FFF, NonPagedPool);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(largest->MaximumLength, 0xFFFE);
    FreeAllocatedString(largest);
    EXPECT_EQ(AllocateUnicodeString(0x8000, PagedPool), nullptr);

    PANSI_STRING a = AllocateAnsiString(5);
    ASSERT_NE(a, nullptr);
    // Narrow strings are measured in characters of one byte, so the count is not doubled here.
    EXPECT_EQ(a->MaximumLength, 5);
    EXPECT_EQ(a->Buffer, reinterpret_cast<char *>(a + 1));
    FreeAllocatedString(a);

    // Without an explicit tag both allocators use this one, and a failed allocation comes back as
    // null.
    PoolFaults::FailTag(POOL_TAG_STRHELP);
    EXPECT_EQ(AllocateUnicodeString(4, PagedPool), nullptr);
    EXPECT_EQ(AllocateAnsiString(4), nullptr);
}

TEST_F(StrHelpTest, ConcatenateJoinsAndTerminates)
{
    std::u16string first = u"/opt/", second = u"tavrinstore";
    UNICODE_STRING a = View(first), b = View(second);
    PUNICODE_STRING joined = nullptr;
    ASSERT_EQ(ConcatenateUnicodeStrings(&a, &b, PagedPool, &joined), STATUS_SUCCESS);
    EXPECT_EQ(Text(*joined), u"/opt/tavrinstore");
    // The terminator is covered by the maximum length but not by the length.
    EXPECT_EQ(joined->MaximumLength, joined->Length + 2);
    EXPECT_EQ(joined->Buffer[joined->Length / 2], 0);
    FreeAllocatedString(joined);
}

// Lengths in bytes on either side of the point where the sum stops fitting in 16 bits.
struct ConcatLimitCase {
    const char *name;
    USHORT lengthA, lengthB;
    STATUS status;
};

class ConcatenateLimits : public ::testing::TestWithParam<ConcatLimitCase> {};

TEST_P(ConcatenateLimits, SixteenBitArithmetic)
{
    const ConcatLimitCase &c = GetParam();
    // The text is 0x10000 bytes long, so both strings can view it at any length in the table; it
    // is built once for all cases.
    static std::u16string text(0x8000, u'x');
    UNICODE_STRING a{c.lengthA, c.lengthA, text.data()}, b{c.lengthB, c.lengthB, text.data()};
    PUNICODE_STRING joined = nullptr;
    EXPECT_EQ(ConcatenateUnicodeStrings(&a, &b, PagedPool, &joined), c.status);
    if (QV_SUCCESS(c.status)) {
        ASSERT_NE(joined, nullptr);
        // The sum is computed as int, so it would not wrap and hide an overflow in the helper.
        EXPECT_EQ(joined->Length, c.lengthA + c.lengthB);
        FreeAllocatedString(joined);
    } else {
        // The result pointer stays null on failure, so the caller has nothing to free.
        EXPECT_EQ(joined, nullptr);
    }
}

// The largest sum that works is 0xFFFC, which becomes 0xFFFE with the terminator. At 0xFFFE the
// terminator no longer fits, and 0xFFFE + 4 overflows before it is even added. The odd total
// 0xFFFD plus two is 0xFFFF: it fits in 16 bits but is refused with another status.
INSTANTIATE_TEST_SUITE_P(
    Table, ConcatenateLimits,
    ::testing::Values(ConcatLimitCase{"Largest", 0x8000, 0x7FFC, STATUS_SUCCESS},
                      ConcatLimitCase{"NoRoomForTerminator", 0x8000, 0x7FFE, STATUS_INTEGER_OVERFLOW},
                      ConcatLimitCase{"Carry", 0xFFFE, 4, STATUS_INTEGER_OVERFLOW},
                      ConcatLimitCase{"OddTotalAtTheTop", 0x8000, 0x7FFD, STATUS_UNSUCCESSFUL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StrHelpTest, ConcatenateAllocationFailure)
{
    std::u16string first = u"a", second = u"b";
    UNICODE_STRING a = View(first), b = View(second);
    PUNICODE_STRING joined = nullptr;
    // The very first allocation fails, so there is no partial result to undo.
    PoolFaults::FailNth(1);
    EXPECT_EQ(ConcatenateUnicodeStrings(&a, &b, PagedPool, &joined), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(joined, nullptr);
}

TEST_F(StrHelpTest, DuplicateAnsiStringCopiesIntoItsOwnBuffer)
{
    char text[] = "name";
    // Length 4 leaves out the zero byte and maximum 5 includes it; the copy must keep the same two
    // values.
    ANSI_STRING source{4, 5, text};
    ANSI_STRING copy{};
    ASSERT_EQ(DuplicateAnsiString(&copy, &source), STATUS_SUCCESS);
    EXPECT_NE(copy.Buffer, text);
    EXPECT_EQ(Text(copy), "name");
    EXPECT_EQ(copy.MaximumLength, 5);
    EXPECT_EQ(copy.Buffer[4], 0);
    RtlFreeAnsiString(&copy);

    PoolFaults::FailTag(POOL_TAG_STRHELP);
    EXPECT_EQ(DuplicateAnsiString(&copy, &source), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(copy.Buffer, nullptr);
}

// The three UTF-8 to UTF-16 helpers share their contract: same text, same failures.
enum class Utf8Helper { StringBlock, CallerHeader, CString };

class Utf8Helpers : public ::testing::TestWithParam<Utf8Helper> {
protected:
    void TearDown() override { PoolFaults::Reset(); }

    // Runs the helper chosen by the parameter and checks what all three promise: nothing is handed
    // out on failure, and on success the text is terminated with room counted for it. It also
    // frees the result, so callers see just the text, the status and, if asked, the maximum
    // length.
    STATUS Convert(const std::string &utf8, std::u16string *out, ULONG *maximum = nullptr)
    {
        // Both start out empty, so the failure checks mean something, and a non-null block later
        // tells which kind of result has to be read and freed.
        UNICODE_STRING header{};
        PUNICODE_STRING block = nullptr;
        STATUS status;
        switch (GetParam()) {
        case Utf8Helper::StringBlock:
            // The byte count leaves out the zero of the std::string, so the terminator checked
            // below must be added by the helper.
            status = ConvertUTF8ToUnicodeString(&block, utf8.data(), ULONG(utf8.size()));
            break;
        case Utf8Helper::CallerHeader:
            status = UTF8StringToUnicodeString(&header, utf8.data(), ULONG(utf8.size()));
            break;
        default:
            status = CStringToUnicodeString(&header, utf8.data(), ULONG(utf8.size()));
            break;
        }
        if (QV_FAILED(status)) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(header.Buffer, nullptr);
            return status;
        }
        const UNICODE_STRING &result = block != nullptr ? *block : header;
        *out = Text(result);
        EXPECT_GE(result.MaximumLength, result.Length + 2);
        EXPECT_EQ(result.Buffer[result.Length / 2], 0) << "terminated";
        if (maximum != nullptr) {
            *maximum = result.MaximumLength;
        }
        // The block form is released whole, while for the caller's header only the buffer was
        // allocated.
        if (block != nullptr) {
            FreeAllocatedString(block);
        } else {
            RtlFreeUnicodeString(&header);
        }
        return status;
    }
};

TEST_P(Utf8Helpers, ConvertText)
{
    std::u16string out;
    ASSERT_EQ(Convert("caf\xC3\xA9 \xF0\x9F\x98\x80", &out), STATUS_SUCCESS);
    EXPECT_EQ(out, u"caf\u00E9 \U0001F600");
    // Empty input is a success and still produces a buffer, because Convert reads the terminator
    // at index 0.
    ASSERT_EQ(Convert("", &out), STATUS_SUCCESS);
    EXPECT_EQ(out, u"");
}

TEST_P(Utf8Helpers, MalformedTextFails)
{
    std::u16string out;
    EXPECT_EQ(Convert("ab\xED\xA0\x80", &out), STATUS_UNSUCCESSFUL);
}

TEST_P(Utf8Helpers, LengthLimit)
{
    std::u16string out;
    // 0x7FFE characters take 0xFFFC bytes and 0xFFFE with the terminator, which fits. One more
    // character makes it 0x10000.
    EXPECT_EQ(Convert(std::string(0x7FFE, 'x'), &out), STATUS_SUCCESS);
    EXPECT_EQ(out.size(), 0x7FFEu);
    EXPECT_EQ(Convert(std::string(0x7FFF, 'x'), &out), STATUS_INTEGER_OVERFLOW)
        << "no room left for a terminator";
}

TEST_P(Utf8Helpers, EveryAllocationFailureIsReported)
{
    std::u16string out;
    // The first round fails by position, and the injected count proves that the fault was really
    // hit. The second fails by tag, which shows that the allocation carries the expected one.
    PoolFaults::FailNth(1);
    EXPECT_EQ(Convert("text", &out), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PoolFaults::InjectedFailures(), 1u);
    // The first fault is cleared so that the second failure can be put down to the tag alone.
    PoolFaults::Reset();
    PoolFaults::FailTag(POOL_TAG_STRHELP);
    EXPECT_EQ(Convert("text", &out), STATUS_INSUFFICIENT_RESOURCES);
}

INSTANTIATE_TEST_SUITE_P(All, Utf8Helpers,
                         ::testing::Values(Utf8Helper::StringBlock, Utf8Helper::CallerHeader,
                                           Utf8Helper::CString));

TEST_F(StrHelpTest, CStringZeroByteBecomesTheTerminator)
{
    UNICODE_STRING s{};
    // Four bytes include the zero, which decodes to the fourth unit. It serves as the terminator,
    // so the maximum is 8 bytes and the length 6.
    ASSERT_EQ(CStringToUnicodeString(&s, "abc", 4), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"abc");
    EXPECT_EQ(s.MaximumLength, 8) << "no second terminator is added";
    EXPECT_EQ(s.Buffer[3], 0);
    RtlFreeUnicodeString(&s);

    // Without the zero in the count the helper adds a terminator itself and ends with the same
    // sizes.
    ASSERT_EQ(CStringToUnicodeString(&s, "abc", 3), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"abc");
    EXPECT_EQ(s.MaximumLength, 8);
    RtlFreeUnicodeString(&s);

    std::string longest(0x7FFE, 'x'); // with its zero byte, exactly 0xFFFE bytes decoded
    ASSERT_EQ(CStringToUnicodeString(&s, longest.c_str(), ULONG(longest.size() + 1)), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
    RtlFreeUnicodeString(&s);
    // One more character makes 0x8000 decoded units, or 0x10000 bytes, which 16 bits cannot hold.
    longest += 'x';
    EXPECT_EQ(CStringToUnicodeString(&s, longest.c_str(), ULONG(longest.size() + 1)),
              STATUS_INTEGER_OVERFLOW);
}

TEST_F(StrHelpTest, CStringAllocationFailureIsAnError)
{
    // The odd start values make any change to the header visible after the failure.
    UNICODE_STRING s{0x1234, 0x1234, nullptr};
    PoolFaults::FailTag(POOL_TAG_STRHELP);
    EXPECT_EQ(CStringToUnicodeString(&s, "abc", 4), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(s.Length, 0x1234) << "the string is left alone";
}

TEST_F(StrHelpTest, UnicodeToUtf8String)
{
    std::u16string text = u"caf\u00E9";
    UNICODE_STRING s = View(text);
    char *utf8 = nullptr;
    ULONG length = 0;
    ASSERT_EQ(UnicodeStringToUTF8String(&utf8, &length, &s), STATUS_SUCCESS);
    // Three plain letters and a two-byte character make five; the terminator is written but not
    // counted.
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(utf8, "caf\xC3\xA9");
    FreePool(utf8, POOL_TAG_STRHELP);

    // An empty string with no buffer still gives an allocated, terminated result that the caller
    // must free. The length result may be omitted.
    UNICODE_STRING empty{0, 0, nullptr};
    ASSERT_EQ(UnicodeStringToUTF8String(&utf8, nullptr, &empty), STATUS_SUCCESS);
    EXPECT_STREQ(utf8, "");
    FreePool(utf8, POOL_TAG_STRHELP);

    std::u16string lone{u'x', 0xDC00};
    UNICODE_STRING bad = View(lone);
    // Cleared because it still holds the freed pointer from above; the check after the call would
    // otherwise say nothing.
    utf8 = nullptr;
    EXPECT_EQ(UnicodeStringToUTF8String(&utf8, &length, &bad), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utf8, nullptr);

    PoolFaults::FailNth(1);
    EXPECT_EQ(UnicodeStringToUTF8String(&utf8, &length, &s), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(utf8, nullptr);
}

// Walks through the life of the holder: it first points at the caller's string, after the capture
// at its own copy, and releasing it clears that copy.
TEST_F(StrHelpTest, MarshalCapturesATerminatedCopy)
{
    std::u16string text = u"value";
    UNICODE_STRING caller = View(text);
    MarshaledString holder;
    InitializeMarshaledString(&holder, &caller);
    EXPECT_EQ(holder.Current, &caller);
    ASSERT_EQ(Marshal(&holder), STATUS_SUCCESS);
    ASSERT_EQ(holder.Current, &holder.Owned);
    EXPECT_NE(holder.Owned.Buffer, text.data());
    // Changes the caller's text after the capture, which would show through if the buffer were
    // shared.
    text[0] = u'V';
    EXPECT_EQ(Text(*holder.Current), u"value") << "the copy no longer depends on the caller's buffer";
    EXPECT_EQ(holder.Owned.Buffer[5], 0);
    WCHAR *copy = holder.Owned.Buffer;
    // Comparing the buffer address shows that the second call neither allocates again nor loses
    // the first copy.
    EXPECT_EQ(Marshal(&holder), STATUS_SUCCESS);
    EXPECT_EQ(holder.Owned.Buffer, copy) << "a second capture is a no-op";
    ReleaseMarshaledString(&holder);
    EXPECT_EQ(holder.Owned.Buffer, nullptr);
}

TEST_F(StrHelpTest, MarshalOfNullAndEmpty)
{
    MarshaledString holder;
    // A null string is treated as an empty one, so code reading Current before the capture needs
    // no null check.
    InitializeMarshaledString(&holder, nullptr);
    ASSERT_NE(holder.Current, nullptr) << "the shared empty string";
    EXPECT_EQ(holder.Current->Length, 0);
    // Even empty text is captured into the holder, so Current ends up at Owned as it does for any
    // other string.
    EXPECT_EQ(Marshal(&holder), STATUS_SUCCESS);
    EXPECT_EQ(holder.Current, &holder.Owned);
    EXPECT_EQ(holder.Owned.Length, 0);
    ReleaseMarshaledString(&holder);
}

TEST_F(StrHelpTest, MarshalFailureIsKept)
{
    std::u16string text = u"value";
    UNICODE_STRING caller = View(text);
    MarshaledString holder;
    InitializeMarshaledString(&holder, &caller);
    PoolFaults::FailNth(1);
    EXPECT_EQ(Marshal(&holder), STATUS_NO_MEMORY);
    EXPECT_EQ(holder.Current, nullptr);
    // With the fault gone an allocation could succeed again, so the same error can come only from
    // the status kept in the holder.
    PoolFaults::Reset();
    EXPECT_EQ(Marshal(&holder), STATUS_NO_MEMORY) << "the stored failure is returned unchanged";
    ReleaseMarshaledString(&holder);
}

struct FindCase {
    std::u16string string, pattern;
    bool found;
};

class FindSubStringTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindSubStringTable, Finds)
{
    // The case is copied, so both views point at text local to this test.
    FindCase c = GetParam();
    UNICODE_STRING s = View(c.string), p = View(c.pattern);
    EXPECT_EQ(FindSubString(&s, &p), c.found);
}

// Matching ignores case, and an empty pattern is found in any of these strings, even an empty one.
// In "aaab" the pattern "aab" fails at the first position and matches at the second, so the search
// must step forward by one after a partial match.
INSTANTIATE_TEST_SUITE_P(Table, FindSubStringTable,
                         ::testing::Values(FindCase{u"/usr/bin/Bash", u"BASH", true},
                                           FindCase{u"/usr/bin/bash", u"/usr", true},
                                           FindCase{u"abc", u"abcd", false}, FindCase{u"abc", u"", true},
                                           FindCase{u"", u"", true}, FindCase{u"aaab", u"aab", true},
                                           FindCase{u"abc", u"bd", false}));

// A null argument gives the same answer as text that was not found.
TEST_F(StrHelpTest, FindSubStringNullArguments)
{
    std::u16string text = u"x";
    UNICODE_STRING s = View(text);
    EXPECT_FALSE(FindSubString(nullptr, &s));
    EXPECT_FALSE(FindSubString(&s, nullptr));
}

struct ExtractCase {
    const char *name;
    std::u16string string, start;
    const char16_t *end; // null: to the end of the string
    STATUS status;
    std::u16string extracted;
};

class FindAndExtractTable : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(FindAndExtractTable, Extracts)
{
    ExtractCase c = GetParam();
    // The empty text only gives the end view something to point at when there is no end pattern;
    // the call then receives null, not an empty pattern.
    std::u16string endText = c.end != nullptr ? c.end : u"";
    UNICODE_STRING s = View(c.string), start = View(c.start), end = View(endText);
    // The marker length shows below whether a failed call touched the result.
    UNICODE_STRING out{0x7777, 0, nullptr};
    ASSERT_EQ(FindAndExtractSubString(&s, &start, c.end != nullptr ? &end : nullptr, &out), c.status);
    if (QV_FAILED(c.status)) {
        EXPECT_EQ(out.Length, 0x7777);
        return;
    }
    EXPECT_EQ(Text(out), c.extracted);
    // The extracted text is a copy with its own terminator, so it has to be freed separately from
    // the source string.
    EXPECT_EQ(out.Buffer[out.Length / 2], 0);
    RtlFreeUnicodeString(&out);
}

// The end pattern is looked for only behind the start pattern: in ";a=1;" the first semicolon is
// passed over and the result is "1". Nothing between the two patterns is a success with empty
// text. An end pattern that was given but is missing means not found, whereas a null one takes the
// rest of the string.
INSTANTIATE_TEST_SUITE_P(
    Table, FindAndExtractTable,
    ::testing::Values(ExtractCase{"Between", u"Host: Example.com\r\nAccept: */*", u"host: ", u"\r\n",
                                  STATUS_SUCCESS, u"Example.com"},
                      ExtractCase{"ToTheEnd", u"key=value", u"KEY=", nullptr, STATUS_SUCCESS, u"value"},
                      ExtractCase{"EmptyBetween", u"a=;", u"a=", u";", STATUS_SUCCESS, u""},
                      ExtractCase{"EndBeforeStartIsIgnored", u";a=1;", u"a=", u";", STATUS_SUCCESS, u"1"},
                      ExtractCase{"NoStart", u"key=value", u"other", nullptr, STATUS_NOT_FOUND, u""},
                      ExtractCase{"NoEnd", u"key=value", u"key=", u";", STATUS_NOT_FOUND, u""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StrHelpTest, FindAndExtractFailures)
{
    std::u16string text = u"key=value", start = u"key=";
    UNICODE_STRING s = View(text), p = View(start), out{};
    EXPECT_EQ(FindAndExtractSubString(nullptr, &p, nullptr, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FindAndExtractSubString(&s, nullptr, nullptr, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FindAndExtractSubString(&s, &p, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    // The same arguments would find "value", so the failure comes from the allocation, and the
    // result must stay without a buffer.
    PoolFaults::FailNth(1);
    EXPECT_EQ(FindAndExtractSubString(&s, &p, nullptr, &out), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(out.Buffer, nullptr);
}
} // namespace
