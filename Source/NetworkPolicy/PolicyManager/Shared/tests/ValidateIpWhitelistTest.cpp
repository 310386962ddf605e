// The whitelist file check: one table of files, each with the status and the first logged message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TraceLogCapture.h"
#include "ValidateIpWhitelistChannelFileData.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Builds the bytes of a whitelist file in chained calls, starting from a zeroed header and so from
// a record count of 0. Count and the record methods don't know of each other, which lets a case
// claim three records and append one.
struct File {
    Bytes Data = Bytes(IP_WHITELIST_HEADER_SIZE, 0);

    // Overwrites the count in the header in the machine's byte order. Data must still hold the
    // whole header, so a Size that cuts it has to come after this call.
    File &Count(uint32_t count)
    {
        std::memcpy(Data.data() + IP_WHITELIST_COUNT_OFFSET, &count, 4);
        return *this;
    }
    // The size argument is only what the record claims; what is appended is always addressBytes
    // plus five. Record(2, 21, 8, 5) claims 21 bytes and adds 10, while Record(1, 10, 8, 5) really
    // has the 10 bytes it claims.
    File &Record(uint16_t type, uint16_t size, uint8_t bits, size_t addressBytes)
    {
        // Type and size go in low byte first.
        Data.push_back(uint8_t(type));
        Data.push_back(uint8_t(type >> 8));
        Data.push_back(uint8_t(size));
        Data.push_back(uint8_t(size >> 8));
        Data.insert(Data.end(), addressBytes, 0xC0);
        Data.push_back(bits);
        return *this;
    }
    File &V4(uint8_t bits) { return Record(IP_WHITELIST_RECORD_IPV4, 9, bits, 4); }
    File &V6(uint8_t bits) { return Record(IP_WHITELIST_RECORD_IPV6, 21, bits, 16); }
    // Cuts or pads the file to an exact length: 23 takes the last byte off the header, 30 adds six
    // zero bytes behind it.
    File &Size(size_t size)
    {
        Data.resize(size, 0);
        return *this;
    }
};

struct Case {
    const char *Name;
    Bytes Data;
    STATUS Expected;
    const char *Message; // null: nothing logged
};

class ValidateIpWhitelist : public ::testing::TestWithParam<Case> {};

// Compares only the first message, because one failure can log more than one line: a truncated
// record is followed by a line that gives its number.
TEST_P(ValidateIpWhitelist, StatusAndMessage)
{
    TraceLogCapture log(TRACE_ERROR);
    const Case &c = GetParam();
    EXPECT_EQ(ValidateIpWhitelistChannelFileData(c.Data.data(), c.Data.size()), c.Expected);
    auto messages = log.Messages();
    if (c.Message == nullptr) {
        EXPECT_TRUE(messages.empty()) << log.Text();
    } else {
        // Fatal on purpose, as messages[0] must not be read from an empty list.
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], c.Message);
    }
}

// The numbers in the messages follow from a header of 24 bytes and records of 9 (IPv4) or 21
// (IPv6). Three records need at least 24 + 3 * 9 = 51 bytes, and two IPv4 records make 42. The
// last case has 24 + 9 + 10 = 43 bytes, enough for the minimum of 42 for two records, so the fault
// shows only at the second record: after its type and size 6 bytes remain of the 17 it claims.
INSTANTIATE_TEST_SUITE_P(
    Files, ValidateIpWhitelist,
    ::testing::Values(
        Case{"empty", File().Data, STATUS_QV_WHITELIST_EMPTY, nullptr},
        Case{"one_v4_prefix_32", File().Count(1).V4(32).Data, STATUS_SUCCESS, nullptr},
        Case{"v4_and_v6", File().Count(2).V6(128).V4(1).Data, STATUS_SUCCESS, nullptr},
        Case{"short", File().Size(23).Data, STATUS_QV_WHITELIST_TOO_SMALL,
             "Invalid content size for IP whitelist file.  Expected a value greater than or equal to 24, "
             "actual "
             "value: 23."},
        Case{"header_only_with_count", File().Count(1).Data, STATUS_QV_WHITELIST_COUNT_WITHOUT_RECORDS,
             "Invalid record count for IP whitelist file.  Content size of 24 bytes indicates that there "
             "should be "
             "no records present, however, record count was 1."},
        Case{"count_4097", File().Count(4097).Size(30).Data, STATUS_QV_WHITELIST_TOO_MANY_RECORDS,
             "Invalid record count for IP whitelist file.  Expected a value less than or equal to 4096, "
             "actual "
             "value: 4097."},
        Case{
            "count_0_size_25", File().Size(25).Data, STATUS_QV_WHITELIST_TOO_LARGE,
            "Invalid content size for IP whitelist file based on a record count of 0.  Expected a value less "
            "than or equal to 24, actual value: 25."},
        Case{"too_small_for_count", File().Count(3).V4(8).Data, STATUS_QV_WHITELIST_TRUNCATED,
             "Invalid content size for IP whitelist file based on a record count of 3.  Expected a value "
             "greater "
             "than or equal to 51, actual value: 33."},
        Case{"v4_prefix_0", File().Count(1).V4(0).Data, STATUS_QV_WHITELIST_IPV4_BITS,
             "Invalid bit count for IPv4 record 1 in IP whitelist channel data file.  Expected a value "
             "greater "
             "than or equal to 1 and less than or equal to 32, actual value: 0."},
        Case{"v6_prefix_129", File().Count(1).V6(129).Data, STATUS_QV_WHITELIST_IPV6_BITS,
             "Invalid bit count for IPv6 record 1 in IP whitelist channel data file.  Expected a value "
             "greater "
             "than or equal to 1 and less than or equal to 128, actual value: 129."},
        Case{"type_3", File().Count(1).Record(3, 9, 8, 4).Data, STATUS_QV_WHITELIST_RECORD_TYPE,
             "Invalid record type for record 1 in IP whitelist channel data file: 3."},
        Case{"v4_size_10", File().Count(1).Record(1, 10, 8, 5).Data, STATUS_QV_WHITELIST_RECORD_SIZE,
             "Invalid record size for IPv4 record 1 in IP whitelist channel data file.  Expected: 9, actual: "
             "10."},
        Case{"v6_size_9", File().Count(2).V4(8).Record(2, 9, 8, 4).Data, STATUS_QV_WHITELIST_RECORD_SIZE,
             "Invalid record size for IPv6 record 2 in IP whitelist channel data file.  Expected: 21, "
             "actual: 9."},
        Case{"two_records_count_1", File().Count(1).V4(8).V4(8).Data, STATUS_QV_WHITELIST_SIZE_MISMATCH,
             "Invalid content size for IP whitelist file.  Expected value: 33, actual value: 42.  (Record "
             "count: "
             "1.)"},
        // Two counted records in 43 bytes: the second claims 21 bytes where only 10 remain.
        Case{"record_runs_past_the_end", File().Count(2).V4(8).Record(2, 21, 8, 5).Data,
             STATUS_QV_WHITELIST_TRUNCATED, "There are only 6 bytes remaining (17 or more required)"}),
    [](const auto &info) { return std::string(info.param.Name); });

// Takes the same bytes as the record_runs_past_the_end case but searches the whole log, since the
// line checked here is not the first one. Records are numbered from one.
TEST(ValidateIpWhitelistWalk, ATruncatedRecordNamesItsNumber)
{
    TraceLogCapture log(TRACE_ERROR);
    File file = File().Count(2).V4(8).Record(2, 21, 8, 5);
    ASSERT_EQ(ValidateIpWhitelistChannelFileData(file.Data.data(), file.Data.size()),
              STATUS_QV_WHITELIST_TRUNCATED);
    EXPECT_EQ(log.Count("Error processing record 2 out of 2."), 1u) << log.Text();
}
} // namespace
