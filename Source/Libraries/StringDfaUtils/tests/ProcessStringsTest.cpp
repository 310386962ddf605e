// Event fields as the strings a template match reads, from real event records.
#include "EnhancerEvents.h"
#include "StringDfaUtils.h"

namespace {

class ProcessStringsTest : public EnhancerTest {
protected:
    // The strings of the fields, or the failure.
    STATUS Process(IEvent *event, std::vector<uint16_t> ids, std::vector<std::u16string> *texts)
    {
        // The ids are converted to the little-endian type that ProcessStrings reads.
        std::vector<Le16> fieldIds(ids.begin(), ids.end());
        // The records point into these slots, so the texts are copied out before the slots go away
        // on return.
        std::vector<DfaFieldString> strings(ids.size());
        std::vector<const DfaLargeString *> records(ids.size());
        STATUS status = ProcessStrings(&m_Bus, event, fieldIds.data(), uint32_t(ids.size()), strings.data(),
                                       records.data());
        // After a failure the records may not be filled in, so they are read on success alone and
        // the texts stay empty.
        for (size_t i = 0; QV_SUCCESS(status) && i < ids.size(); i++) {
            // Length counts bytes, and a UTF-16 unit has two.
            texts->push_back(std::u16string(records[i]->Buffer, records[i]->Length / 2));
        }
        return status;
    }
};

TEST_F(ProcessStringsTest, FieldsBecomeTextInOrder)
{
    // The largest 32-bit value needs ten digits, which fit the 11 characters of a slot.
    const uint32_t largest = 4294967295;
    const uint16_t port = 65535;
    const std::u16string path = u"/usr/bin/x", wide = u"long text";
    UNICODE_STRING counted = Counted(path);
    FieldBuffer longText = {uint32_t(wide.size() * 2), wide.data()};
    IEvent *event =
        Event({{EF_NUMBER, &largest}, {EF_PORT, &port}, {EF_PATH, &counted}, {EF_LONG_PATH, &longText}});
    std::vector<std::u16string> texts;
    // The ids are asked for in another order than the event lists its fields, so the result must
    // follow the ids.
    ASSERT_EQ(Process(event, {EF_LONG_PATH, EF_NUMBER, EF_PATH, EF_PORT}, &texts), STATUS_SUCCESS);
    EXPECT_EQ(texts, (std::vector<std::u16string>{wide, u"4294967295", path, u"65535"}));
}

TEST_F(ProcessStringsTest, Failures)
{
    // Both values are present in the event, so EF_KIND can be refused for its type alone: 3 is not
    // one of the integer types 4, 8, 11 and 29.
    const uint32_t number = 42, kind = 7;
    IEvent *event = Event({{EF_NUMBER, &number}, {EF_KIND, &kind}});
    struct Case {
        uint16_t field;
        STATUS status;
        const char *message;
    } cases[] = {
        {EF_PATH, STATUS_QV_FIELD_ABSENT, "Input field string for id 30 missing."},
        {EF_UNKNOWN, STATUS_QV_UNSUPPORTED_LENGTH, nullptr},
        {EF_KIND, STATUS_QV_INVALID_FIELD, "Invalid type (3) for FieldId: 22"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        std::vector<std::u16string> texts;
        // EF_NUMBER comes first and is valid, so the failure has to come from the second field. A
        // null message means that the log is not checked.
        EXPECT_EQ(Process(event, {EF_NUMBER, c.field}, &texts), c.status) << c.field;
        if (c.message != nullptr) {
            EXPECT_TRUE(Logged(c.message)) << TraceLog();
        }
    }
}

} // namespace
