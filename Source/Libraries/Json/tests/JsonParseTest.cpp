/*
 * Checks JsonParse by comparing complete event lists and statuses. A table of named texts drives
 * one parameterized test through ParseJson, which records the callbacks; separate tests cover zero
 * bytes inside strings, texts cut off in the middle of a token, and the checks made before parsing
 * starts. The last group also reads the trace log, clearing it between steps so that a message
 * from one call cannot satisfy the check for the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.h"
#include "JsonEvents.h"
#include "TraceLogTest.h"

namespace {

// Events lists what must be reported even when Status is an error, because values ahead of the
// failure have already reached the callback.
struct ParseCase {
    const char *Name;
    std::string Text;
    STATUS Status;
    std::vector<JsonEvent> Events;
};

// GoogleTest finds this by argument type and shows the case name in place of a dump of the
// struct's bytes.
void PrintTo(const ParseCase &c, std::ostream *out)
{
    *out << c.Name;
}

class JsonParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseCases, ReportsEveryValueInOrder)
{
    const ParseCase &c = GetParam();
    JsonParseResult result = ParseJson(c.Text);
    // Both checks are EXPECT, so a wrong status still shows the events that came with it.
    // Comparing whole lists also catches extra, missing or reordered reports.
    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(result.Events, c.Events);
}

// Expected events leave out the key for keyless values and the value when it is 0, so a bare
// Ev(JSON_KIND_INTEGER) is a 0 in an array, which is also what -0 gives. Errors differ in how much
// comes first: an integer out of range is refused while its digits are read and reports nothing,
// but in [1e5] the 1 is complete and is reported before e fails as the start of a new value.
const ParseCase kParseCases[] = {
    {"object with scalars and an array",
     R"({"a":1,"b":"x","c":[true,null]})",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_INTEGER, "a", 1), Str("b", "x"),
      Ev(JSON_KIND_ARRAY_START, "c"), Ev(JSON_KIND_BOOLEAN, nullptr, 1), Ev(JSON_KIND_NULL),
      Ev(JSON_KIND_ARRAY_END), Ev(JSON_KIND_OBJECT_END)}},
    {"escapes stay as written",
     R"({"k\"ey":"a\"b\\c\u0041\n"})",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_OBJECT_START), Str("k\\\"ey", R"(a\"b\\c\u0041\n)"), Ev(JSON_KIND_OBJECT_END)}},
    {"fraction reports its integer part", "3.5", STATUS_FRACTION_SEEN, {Ev(JSON_KIND_FRACTION, nullptr, 3)}},
    {"negative fraction truncates toward zero",
     R"({"t":-12.99,"u":7})",
     STATUS_FRACTION_SEEN,
     {Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_FRACTION, "t", -12), Ev(JSON_KIND_INTEGER, "u", 7),
      Ev(JSON_KIND_OBJECT_END)}},
    {"64-bit extremes",
     "[9223372036854775807,-9223372036854775808,0,-0]",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_ARRAY_START), Ev(JSON_KIND_INTEGER, nullptr, INT64_MAX),
      Ev(JSON_KIND_INTEGER, nullptr, INT64_MIN), Ev(JSON_KIND_INTEGER), Ev(JSON_KIND_INTEGER),
      Ev(JSON_KIND_ARRAY_END)}},
    {"booleans and white space",
     " {\t\"t\" :\r\n true , \"f\": false}\n",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_BOOLEAN, "t", 1), Ev(JSON_KIND_BOOLEAN, "f", 0),
      Ev(JSON_KIND_OBJECT_END)}},
    {"nested objects keep their keys",
     R"({"o":{"p":{"q":"r"}},"s":2})",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_OBJECT_START, "o"), Ev(JSON_KIND_OBJECT_START, "p"),
      Str("q", "r"), Ev(JSON_KIND_OBJECT_END), Ev(JSON_KIND_OBJECT_END), Ev(JSON_KIND_INTEGER, "s", 2),
      Ev(JSON_KIND_OBJECT_END)}},
    {"strings in an array have no key",
     R"(["a","b"])",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_ARRAY_START), Str(nullptr, "a"), Str(nullptr, "b"), Ev(JSON_KIND_ARRAY_END)}},
    // One array flag, no stack: the object ends array mode, so the next string is a key.
    {"object inside an array ends array mode",
     R"([{"a":1},"k":"v"])",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_ARRAY_START), Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_INTEGER, "a", 1),
      Ev(JSON_KIND_OBJECT_END), Str("k", "v"), Ev(JSON_KIND_ARRAY_END)}},
    {"commas are optional and may repeat",
     R"({"a":1 "b":2,,,"c":[1 2]})",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_INTEGER, "a", 1), Ev(JSON_KIND_INTEGER, "b", 2),
      Ev(JSON_KIND_ARRAY_START, "c"), Ev(JSON_KIND_INTEGER, nullptr, 1), Ev(JSON_KIND_INTEGER, nullptr, 2),
      Ev(JSON_KIND_ARRAY_END), Ev(JSON_KIND_OBJECT_END)}},
    {"empty containers",
     "{}[]",
     STATUS_SUCCESS,
     {Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_OBJECT_END), Ev(JSON_KIND_ARRAY_START),
      Ev(JSON_KIND_ARRAY_END)}},
    {"empty text", "", STATUS_SUCCESS, {}},
    {"values before an error are reported",
     R"({"a":1,"b":tru})",
     STATUS_INVALID_PARAMETER,
     {Ev(JSON_KIND_OBJECT_START), Ev(JSON_KIND_INTEGER, "a", 1)}},
    {"out-of-range integer", "[9223372036854775808]", STATUS_INVALID_PARAMETER, {Ev(JSON_KIND_ARRAY_START)}},
    {"below the smallest integer", "-9223372036854775809", STATUS_INVALID_PARAMETER, {}},
    {"minus sign without digits", "[-]", STATUS_INVALID_PARAMETER, {Ev(JSON_KIND_ARRAY_START)}},
    {"key without colon", R"({"a" 1})", STATUS_INVALID_PARAMETER, {Ev(JSON_KIND_OBJECT_START)}},
    {"unterminated string", R"({"a":"xyz)", STATUS_INVALID_PARAMETER, {Ev(JSON_KIND_OBJECT_START)}},
    {"backslash at the end", "[\"ab\\", STATUS_INVALID_PARAMETER, {Ev(JSON_KIND_ARRAY_START)}},
    {"key at the end of the text", R"({"a":)", STATUS_INVALID_PARAMETER, {Ev(JSON_KIND_OBJECT_START)}},
    {"exponent is not read",
     "[1e5]",
     STATUS_INVALID_PARAMETER,
     {Ev(JSON_KIND_ARRAY_START), Ev(JSON_KIND_INTEGER, nullptr, 1)}},
};

INSTANTIATE_TEST_SUITE_P(Json, JsonParseCases, ::testing::ValuesIn(kParseCases), [](const auto &info) {
    // Test names may hold only letters, digits and underscores, so other characters are replaced.
    // Two case names that differ only in such characters would become the same test name, which
    // GoogleTest rejects. The cast matters because isalnum is undefined for negative values.
    std::string name = info.param.Name;
    for (char &c : name) {
        if (!isalnum(uint8_t(c))) {
            c = '_';
        }
    }
    return name;
});

TEST(JsonParse, EmbeddedZeroInsideAStringIsText)
{
    // The length is passed because construction from a plain literal would stop at the zero byte,
    // after three characters.
    const std::string text("[\"a\0b\"]", 7);
    JsonParseResult result = ParseJson(text);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Events,
              (std::vector<JsonEvent>{Ev(JSON_KIND_ARRAY_START), Str(nullptr, std::string("a\0b", 3)),
                                      Ev(JSON_KIND_ARRAY_END)}));
}

// Each text stops where the reader still needs something: a closing quote, a colon, a digit or the
// rest of a literal. After a lone minus sign, for instance, the digit check meets the zero byte
// and fails there. For tr, the length test in MatchLiteral fails before any bytes are compared.
TEST(JsonParse, NeverReadsPastTheTerminator)
{
    // The text sits at the very end of its allocation, so a read past the zero byte is caught by
    // AddressSanitizer in the asan build.
    for (const std::string text : {"[\"ab\\", "{\"a\"", "-", "[-", "{\"k\":tr", "[\"x"}) {
        std::vector<char> exact(text.begin(), text.end());
        exact.push_back('\0');
        std::vector<JsonEvent> events;
        EXPECT_EQ(JsonParse(exact.data(), uint32_t(text.size()), RecordJsonEvent, &events),
                  STATUS_INVALID_PARAMETER)
            << text;
    }
}

class JsonParseMessages : public TraceLogTest {};

TEST_F(JsonParseMessages, InputChecksAreLogged)
{
    std::vector<JsonEvent> events;
    EXPECT_EQ(JsonParse(nullptr, 0, RecordJsonEvent, &events), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Invalid null Buffer"));

    // One byte over the limit. The text is properly terminated, so the length is the only reason
    // to refuse it.
    std::string tooLong(JSON_MAXIMUM_TEXT + 1, ' ');
    EXPECT_EQ(JsonParse(tooLong.c_str(), uint32_t(tooLong.size()), RecordJsonEvent, &events),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("JsonBuffer too long"));

    // Length 3 makes the parser look at index 3 for the terminator. The x gives it a readable byte
    // there that is not zero.
    const char unterminated[] = {'[', '1', ']', 'x'};
    EXPECT_EQ(JsonParse(unterminated, 3, RecordJsonEvent, &events), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Missing null termination"));
    // The three calls share one list, so this shows that a refused text never reaches the
    // callback.
    EXPECT_TRUE(events.empty());

    // A text of exactly the limit must pass. It holds one integer, and the spaces behind it are
    // skipped as separators.
    std::string largest(JSON_MAXIMUM_TEXT, ' ');
    largest[0] = '1';
    EXPECT_EQ(JsonParse(largest.c_str(), uint32_t(largest.size()), RecordJsonEvent, &events), STATUS_SUCCESS);
}

TEST_F(JsonParseMessages, ParseErrorsNameTheOffset)
{
    EXPECT_EQ(ParseJson(R"({"a":@})").Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("JSON: unhandled character: @"));
    // Offsets count from 0 at the opening brace, so the quotes and key take 1 to 3, the colon 4
    // and the @ 5.
    EXPECT_TRUE(Logged("JSON: parse error at offset: 5"));

    ClearTraceLog();
    EXPECT_EQ(ParseJson(R"({"abc" 1})").Status, STATUS_INVALID_PARAMETER);
    // The space after the key is skipped before the colon is looked for, so the error names the 1
    // at offset 7 and not the space at 6.
    EXPECT_TRUE(Logged("JSON: parse error at offset: 7"));

    ClearTraceLog();
    // A fraction is logged at error level, yet the parse runs to the end and returns its own
    // status.
    EXPECT_EQ(ParseJson("[12.5]").Status, STATUS_FRACTION_SEEN);
    EXPECT_TRUE(Logged("JSON: unsupported floating point number"));
    EXPECT_FALSE(Logged("JSON: parse error at offset: 0"));
}

} // namespace
