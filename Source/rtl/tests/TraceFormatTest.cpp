/*
 * Checks the text the trace formatter produces, for bare messages and for complete log lines with
 * time, thread id and line number. Message tests go through Format or FormatInto, which pack the
 * arguments into a va_list, call FormatTraceMessage and check length, terminator and bounds before
 * returning the text. Line does the same around FormatTraceLine, and ThreadIdOf reads the thread
 * id back out of its result. The strings and the GUID at the top are inputs shared by several
 * tests, so changing one alters the expected text in each of them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <functional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "RtlTypes.h"
#include "TraceFormat.h"

namespace {
// The buffer has one byte more than the formatter is told about, and that byte must still be '#'
// afterwards, so a write just past the capacity is caught. The length excludes the terminator;
// with capacity 0 it has to be 0.
std::string FormatInto(size_t capacity, const char *format, ...)
{
    std::string buffer(capacity + 1, '#');
    va_list args;
    va_start(args, format);
    size_t length = FormatTraceMessage(buffer.data(), capacity, format, args);
    va_end(args);
    EXPECT_LT(length, capacity == 0 ? 1 : capacity);
    EXPECT_EQ(buffer[capacity], '#') << "wrote past the capacity";
    if (capacity > 0) {
        EXPECT_EQ(buffer[length], '\0');
    }
    return buffer.substr(0, length);
}

template <class... Args> std::string Format(const char *format, Args... args)
{
    return FormatInto(TRACE_LINE_BUFFER_SIZE, format, args...);
}

std::string Line(int line, const char *format, ...)
{
    char buffer[TRACE_LINE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    size_t length = FormatTraceLine(buffer, line, format, args);
    va_end(args);
    EXPECT_LT(length, sizeof(buffer));
    EXPECT_EQ(buffer[length], '\0');
    return std::string(buffer, length);
}

char g_AnsiText[] = "libssl-and-more";
// Length is 6 although the array holds 15 characters and a terminator, so an expected "libssl"
// shows that the output stops at Length, not at the zero.
const ANSI_STRING g_Ansi = {6, sizeof(g_AnsiText), g_AnsiText};
// The two characters outside ASCII show the narrowing to one byte: U+00E9 becomes 0xE9, and U+0141
// keeps its low byte 0x41, which prints as 'A'.
WCHAR g_WideText[] = u"caf\u00e9 \u0141";
// Length counts bytes: 4 characters are 8 bytes, so the counted forms end after U+00E9 while the
// zero-terminated forms print the whole text.
const UNICODE_STRING g_Unicode = {uint16_t(4 * sizeof(WCHAR)), sizeof(g_WideText), g_WideText};
const GUID g_Guid = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x02, 0x03, 0x04, 0xa5, 0xb6, 0xc7, 0xd8}};

struct ExtensionCase {
    const char *extension;
    std::function<std::string()> format;
    const char *expected;
};

// One row per entry of the extension table, in its order.
const ExtensionCase EXTENSION_CASES[] = {
    {"%%", [] { return Format("100%% of %d", 5); }, "100% of 5"},
    {"%Z", [] { return Format("load '%Z' now", &g_Ansi); }, "load 'libssl' now"},
    {"%wZ", [] { return Format("[%wZ]", &g_Unicode); }, "[caf\xe9]"},
    {"%lZ", [] { return Format("[%lZ]", &g_Unicode); }, "[caf\xe9]"},
    {"%C", [] { return Format("[%C]", 0x141u); }, "[A]"},
    {"%lc", [] { return Format("[%lc]", unsigned('b')); }, "[b]"},
    {"%wc", [] { return Format("[%wc]", unsigned('c')); }, "[c]"},
    {"%S", [] { return Format("[%S]", g_WideText); }, "[caf\xe9 A]"},
    {"%ls", [] { return Format("[%ls]", g_WideText); }, "[caf\xe9 A]"},
    {"%ws", [] { return Format("[%ws]", g_WideText); }, "[caf\xe9 A]"},
    {"%I32x", [] { return Format("%I32x", 0xDEADBEEFu); }, "deadbeef"},
    {"%I32u", [] { return Format("%I32u", -2); }, "4294967294"},
    {"%I64x", [] { return Format("%I64x", 0xFEDCBA9876543210ull); }, "fedcba9876543210"},
    {"%I64d", [] { return Format("%I64d", -5000000000ll); }, "-5000000000"},
    {"%Ix", [] { return Format("%Ix", uintptr_t(0xFFFFFFFF12345678ull)); }, "ffffffff12345678"},
    {"%Iu", [] { return Format("%Iu", size_t(1) << 40); }, "1099511627776"},
    {"%i", [] { return Format("%i|", -42); }, "-42|"},
    {"%!GUID!", [] { return Format("id %!GUID!", &g_Guid); }, "id {12345678-9abc-def0-0102-0304a5b6c7d8}"},
    {"%!STATUS!", [] { return Format("%!STATUS!.", 0xC0000034u); }, "STATUS=0xC0000034."},
    {"%!TIMESTAMP!", [] { return Format("%!TIMESTAMP!", 0x01D9ABCDEF012345ll); }, "Time: 1d9abcdef012345"},
    {"%!ERRNO!", [] { return Format("%!ERRNO!", ENOENT); }, "ERRNO=2 (No such file or directory)"},
};

TEST(TraceFormatTest, EveryExtension)
{
    for (const ExtensionCase &row : EXTENSION_CASES) {
        SCOPED_TRACE(row.extension);
        EXPECT_EQ(row.format(), row.expected);
    }
}

TEST(TraceFormatTest, DocumentedExample)
{
    char text[] = "libssl";
    ANSI_STRING name = {6, 7, text};
    EXPECT_EQ(Format("Cannot load module '%Z': %!STATUS!.", &name, 0xC0000034u),
              "Cannot load module 'libssl': STATUS=0xC0000034.");
}

TEST(TraceFormatTest, NullPointersPrintNull)
{
    const char *forms[] = {"%Z", "%wZ", "%lZ", "%S", "%ls", "%ws", "%!GUID!"};
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(Format(form, nullptr), "(null)");
    }
}

// A null pointer's text is printed whole or not at all. It needs 7 bytes with its terminator, yet
// 8 must be free: after "abc", capacity 10 leaves 7 and adds nothing, while capacity 11 leaves 8
// and prints it.
TEST(TraceFormatTest, NullNeedsEightBytesOfRoom)
{
    EXPECT_EQ(FormatInto(8, "%Z", nullptr), "(null)");
    EXPECT_EQ(FormatInto(7, "%Z", nullptr), "");
    EXPECT_EQ(FormatInto(10, "abc%wZ", nullptr), "abc");
    EXPECT_EQ(FormatInto(11, "abc%!GUID!", nullptr), "abc(null)");
}

TEST(TraceFormatTest, StandardConversionsTakeOneArgumentEach)
{
    char text[] = "word";
    EXPECT_EQ(Format("%s=%d, next %u", text, -7, 7u), "word=-7, next 7");
    EXPECT_EQ(Format("[%5d] [%-6s]", 42, text), "[   42] [word  ]");
    EXPECT_EQ(Format("%lu %lld %zx", ULONG_MAX, LLONG_MIN, size_t(255)),
              "18446744073709551615 -9223372036854775808 ff");
    EXPECT_EQ(Format("%08X%c", 0xBEEFu, 'z'), "0000BEEFz");
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%p", static_cast<void *>(text));
    EXPECT_EQ(Format("%p", static_cast<void *>(text)), expected);
    EXPECT_EQ(Format("%s", static_cast<const char *>(nullptr)), "(null)");
}

// A valid %d after the unusable conversion shows how many arguments were skipped. With 5 and 6,
// "%*d" takes just the 5 and the later %d prints 6; had it taken none, 5 would appear.
TEST(TraceFormatTest, UnusableConversionsPrintNothingButConsumeTheirArgument)
{
    int untouched = 99;
    EXPECT_EQ(Format("a %*d b %d", 5, 6), "a  b 6");
    EXPECT_EQ(Format("a %f b %d", 1L, 2), "a  b 2");
    // %n would store a count through its pointer, so the variable must keep its 99.
    EXPECT_EQ(Format("a %n b %d", &untouched, 3), "a  b 3");
    EXPECT_EQ(untouched, 99);
    EXPECT_EQ(Format("a %2$d b %d", 1, 4), "a  b 4");
    EXPECT_EQ(Format("a %5ls b %d", g_WideText, 5), "a  b 5");
    EXPECT_EQ(Format("a %Is b %d", g_AnsiText, 6), "a  b 6");
    // A lone '%' still takes an argument.
    EXPECT_EQ(Format("100% sure %d", 0L, 3), "100 sure 3");
    EXPECT_EQ(Format("end %d %", 8, 0L), "end 8 ");
    EXPECT_EQ(Format("%l %d", 0L, 9), " 9");
    // Unknown conversions are printed as written.
    EXPECT_EQ(Format("%y %d", 0L, 4), "%y 4");
}

TEST(TraceFormatTest, StandardConversionSpansAtMostEighteenCharacters)
{
    // The text after the conversion belongs to it up to the next blank or '%'.
    EXPECT_EQ(Format("%d:abcdefghijklmnopqrstuvwxyz", 1), "1:abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(Format("%d,%d", 1, 2), "1,2");
    // Past 18 characters the rest is plain text: here the conversion is cut inside its width.
    std::string wide = "%" + std::string(20, '0') + "5d";
    // The 18 are counted after the '%': 18 of the 20 zeros go with it and, lacking a conversion
    // letter, print nothing. The two zeros left over and "5d" follow as plain text.
    EXPECT_EQ(Format(wide.c_str(), 7), "005d");
}

// Unlike the null text, these pieces are cut to what fits beside the terminator: 6 bytes hold 5
// characters of "STATUS=".
TEST(TraceFormatTest, PiecesAreCutWhereTheBufferEnds)
{
    EXPECT_EQ(FormatInto(6, "%!STATUS!", 0xC0000001u), "STATU");
    EXPECT_EQ(FormatInto(4, "%wZ", &g_Unicode), "caf");
    EXPECT_EQ(FormatInto(5, "ab%S", g_WideText), "abca");
    EXPECT_EQ(FormatInto(1, "abc"), "");
    EXPECT_EQ(FormatInto(0, "abc"), "");
}

TEST(TraceLineTest, Layout)
{
    std::string line = Line(77, "hello %d", 5);
    std::smatch match;
    std::regex layout(R"(^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} hello 5\t\((\d+)\) \[77\]\x1b\[0m\n$)");
    ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
    EXPECT_EQ(std::stol(match[1]), long(gettid()));
}

TEST(TraceLineTest, AMessagesOwnLineFeedDoesNotSplitTheLine)
{
    std::string line = Line(9, "Failed to read rules from proc: %d\n", 1);
    std::regex layout(
        R"(^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} Failed to read rules from proc: 1\t\(\d+\) \[9\]\x1b\[0m\n$)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    // Only one is taken back: a message that ends with an empty line keeps the first.
    EXPECT_NE(Line(9, "two\n\n").find("two\n\t("), std::string::npos);
}

// Searches from the right because the message may itself contain a tab and a parenthesis. Returns
// -1 when no thread id is found.
long ThreadIdOf(const std::string &line)
{
    size_t open = line.rfind("\t(");
    return open == std::string::npos ? -1 : std::stol(line.substr(open + 2));
}

TEST(TraceLineTest, ThreadIdIsTheCallingThreads)
{
    EXPECT_EQ(ThreadIdOf(Line(1, "main")), long(gettid()));
    long other = 0, otherLine = -1;
    std::thread([&] {
        other = long(gettid());
        otherLine = ThreadIdOf(Line(1, "other"));
    }).join();
    EXPECT_EQ(otherLine, other);
    EXPECT_NE(other, long(gettid()));

    // An id cached before fork would be copied into the child, whose only thread has the child's
    // process id as its thread id. The child answers through its exit status because a failed
    // expectation there would not reach the parent's results, and _exit skips the exit handlers
    // inherited from the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(ThreadIdOf(Line(1, "child")) == long(getpid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a forked child printed its parent's thread id";
}

TEST(TraceLineTest, LongLinesAreCutAt2047WithTheSuffixKept)
{
    // Measured at run time because the width of the thread id varies; the calls below must pass
    // the same line number, 77, for the measure to hold.
    size_t frame = Line(77, "%s", "").size(); // time, blank, tail and suffix around the message
    std::string fits(TRACE_LINE_BUFFER_SIZE - 1 - frame, 'm');
    std::string line = Line(77, "%s", fits.c_str());
    EXPECT_EQ(line.size(), TRACE_LINE_BUFFER_SIZE - 1);
    EXPECT_TRUE(line.ends_with(fits + "\t(" + std::to_string(gettid()) + ") [77]\x1b[0m\n")) << line;

    // One character too many costs the last one of the tail, the ']', while the reset sequence and
    // line feed stay whole.
    std::string over = fits + "m";
    line = Line(77, "%s", over.c_str());
    EXPECT_EQ(line.size(), TRACE_LINE_BUFFER_SIZE - 1);
    EXPECT_TRUE(line.ends_with(") [77\x1b[0m\n")) << line.substr(line.size() - 20);

    // Here the message alone fills the room, so " and more", the thread id and the line number all
    // disappear and just the suffix follows.
    std::string huge(5000, 'h');
    line = Line(77, "%s and more", huge.c_str());
    EXPECT_EQ(line.size(), TRACE_LINE_BUFFER_SIZE - 1);
    EXPECT_TRUE(line.ends_with("hhhh\x1b[0m\n"));
}
} // namespace
