/*
 * Checks how JsonCreateObject counts room, refuses empty keys and escapes what it copies. Pairs
 * turns a list of strings into the parallel pointer and length arrays the writer takes, and its
 * Write runs the writer on a buffer with guard bytes behind the stated capacity. The size tests
 * use the smallest capacity that works and one byte less, so a change in the room calculation
 * shows up at once. Refusals are also checked through the logged message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.h"
#include "TraceLogTest.h"

namespace {

// The pointer arrays refer to this object's own strings. A copy would still point at the strings
// of the object it was copied from, so the tests build one and use it in place.
struct Pairs {
    std::vector<std::string> Keys, Values;
    std::vector<const char *> KeyTexts, ValueTexts;
    std::vector<uint32_t> KeyLengths, ValueLengths;

    Pairs(std::initializer_list<std::pair<std::string, std::string>> pairs)
    {
        for (const auto &[key, value] : pairs) {
            Keys.push_back(key);
            Values.push_back(value);
        }
        // Pointers are taken in a second loop, once the vectors have stopped growing. Growth moves
        // the strings, and a short string may keep its characters inside the object, so an earlier
        // pointer could dangle.
        for (size_t i = 0; i < Keys.size(); i++) {
            KeyTexts.push_back(Keys[i].data());
            ValueTexts.push_back(Values[i].data());
            KeyLengths.push_back(uint32_t(Keys[i].size()));
            ValueLengths.push_back(uint32_t(Values[i].size()));
        }
    }

    // Writes into a buffer of exactly `capacity` bytes followed by guard bytes.
    STATUS Write(uint32_t capacity, std::string *text, uint32_t *length = nullptr) const
    {
        std::vector<char> buffer(capacity + 16, '#');
        uint32_t size = capacity;
        STATUS status = JsonCreateObject(buffer.data(), &size, KeyTexts.data(), KeyLengths.data(),
                                         ValueTexts.data(), ValueLengths.data(), uint32_t(Keys.size()));
        for (size_t i = capacity; i < buffer.size(); i++) {
            EXPECT_EQ(buffer[i], '#') << "written past the capacity at " << i;
        }
        *text = std::string(buffer.data(), size);
        // Holds for partial results too, but needs a capacity of at least 3: below that the writer
        // stores no terminator and leaves size alone.
        EXPECT_EQ(buffer[size], '\0');
        if (length != nullptr) {
            *length = size;
        }
        return status;
    }
};

class JsonCreateObjectTest : public TraceLogTest {};

TEST_F(JsonCreateObjectTest, OnePairNeedsElevenBytes)
{
    Pairs pairs{{"k", "v"}};
    std::string text;
    uint32_t length;
    // The brace, 9 bytes for the pair and the terminator make 11, though only 10 are used. The
    // spare byte is the separator, which PairSize counts even for the first pair.
    EXPECT_EQ(pairs.Write(11, &text, &length), STATUS_SUCCESS);
    EXPECT_EQ(text, R"({"k":"v"})");
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(pairs.Write(10, &text), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Logged("JSON: buffer too small, only wrote 0/1 entries"));
}

TEST_F(JsonCreateObjectTest, StopsAtThePairThatDoesNotFit)
{
    Pairs pairs{{"a", "b"}, {"c", "d"}};
    std::string text;
    // The first pair leaves 8 bytes written and the second needs 9, so with the terminator 18 is
    // the exact minimum.
    EXPECT_EQ(pairs.Write(18, &text), STATUS_SUCCESS);
    EXPECT_EQ(text, R"({"a":"b","c":"d"})");
    EXPECT_EQ(pairs.Write(17, &text), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Logged("JSON: buffer too small, only wrote 1/2 entries"));
    EXPECT_EQ(text, R"({"a":"b")");
}

TEST_F(JsonCreateObjectTest, EmptyObjectAndTinyBuffers)
{
    Pairs none{};
    std::string text;
    EXPECT_EQ(none.Write(3, &text), STATUS_SUCCESS);
    EXPECT_EQ(text, "{}");

    char small[2];
    uint32_t length = sizeof(small);
    // Null arrays are allowed here because count is 0, so the size check is what refuses the call.
    EXPECT_EQ(JsonCreateObject(small, &length, nullptr, nullptr, nullptr, nullptr, 0),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Logged("JSON: buffer too small"));
}

TEST_F(JsonCreateObjectTest, EmptyKeyIsRefused)
{
    // The empty key comes second, so the refusal happens inside the loop, after a pair has been
    // written.
    Pairs pairs{{"a", "1"}, {"", "2"}};
    std::string text;
    EXPECT_EQ(pairs.Write(64, &text), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("JSON: zero-length key"));
}

TEST_F(JsonCreateObjectTest, EscapesWhatWouldBreakTheObject)
{
    const std::string control("\x01\x1f\n", 3);
    // The first value tries to close its string and add an admin member. The bytes from 0x7f up
    // must pass unchanged, which relies on the writer comparing them as unsigned: as negative
    // chars they would look like control bytes.
    Pairs pairs{
        {"a\"b", "x\",\"admin\":\"yes"}, {"back\\slash", "end\\"}, {"ctl", control}, {"u", "\xc3\xa9\x7f"}};
    std::string text;
    EXPECT_EQ(pairs.Write(256, &text), STATUS_SUCCESS);
    EXPECT_EQ(text, "{\"a\\\"b\":\"x\\\",\\\"admin\\\":\\\"yes\",\"back\\\\slash\":\"end\\\\\","
                    "\"ctl\":\"\\u0001\\u001f\\u000a\",\"u\":\"\xc3\xa9\x7f\"}");
}

TEST_F(JsonCreateObjectTest, RoomIsCountedOnTheEscapedText)
{
    // {"q":"""} escaped is {"q":"\""} (11 bytes) and a terminator.
    Pairs pairs{{"q", "\""}};
    std::string text;
    // The quote counts as 2, so the pair needs 1 + 2 + 7 = 10, plus the opening brace and the
    // terminator.
    EXPECT_EQ(pairs.Write(12, &text), STATUS_SUCCESS);
    EXPECT_EQ(text, R"({"q":"\""})");
    EXPECT_EQ(pairs.Write(11, &text), STATUS_BUFFER_TOO_SMALL);
}

} // namespace
