// Records, values, enumerations and look-ups by index of the volatile provider.
#include "VolatileTestSupport.h"

namespace {

// Drives the provider's record calls through m_Stm and checks each result by status, returned
// handle and trace text. SetUp opens one store and one collection for each test, and the tests add
// the records they need. Handles to the same record are the same pointer and are counted, so
// closes have to match successful creates and opens. Several tests keep a handle open on purpose,
// because a deleted record behaves differently while somebody still holds it.
class VolatileRecords : public VolatileTest {
protected:
    void SetUp() override
    {
        VolatileTest::SetUp();
        m_Store = OpenStore(MakeGuid(1));
        m_Collection = CreateCollection(m_Store, MakeGuid(0xD0));
    }
    void TearDown() override
    {
        // The collection is closed before the base teardown, the reverse of the order in SetUp.
        m_Stm->CloseCollection(m_Collection);
        VolatileTest::TearDown();
    }

    STM_HANDLE NewRecord(const std::u16string &name)
    {
        STM_HANDLE record = nullptr;
        EXPECT_EQ(CreateNamedRecord(m_Collection, name, &record), STATUS_SUCCESS);
        return record;
    }

    // The record an index look-up finds, by its name attribute, or the failure.
    std::u16string FindByIndex(const std::u16string &value, uint8_t unique, STATUS *status)
    {
        UNICODE_STRING index = Name(value);
        STM_HANDLE enumeration = nullptr;
        *status = m_Stm->OpenEnumeration(m_Collection, &index, unique, &enumeration);
        // A failed open leaves no enumeration to search or close. The look-up below overwrites the
        // status, so the caller gets the failure of whichever step stopped it.
        if (QV_FAILED(*status)) {
            return u"";
        }
        STM_HANDLE record = nullptr;
        *status = m_Stm->FindByIndex(enumeration, &record);
        std::u16string found;
        // The record handle is read and closed only after a successful look-up, while the
        // enumeration is closed on both paths.
        if (QV_SUCCESS(*status)) {
            found = NameOf(record);
            EXPECT_EQ(m_Stm->CloseRecord(record), STATUS_SUCCESS);
        }
        EXPECT_EQ(m_Stm->CloseEnumeration(enumeration), STATUS_SUCCESS);
        return found;
    }

    STM_HANDLE m_Store = nullptr;
    STM_HANDLE m_Collection = nullptr;
};

TEST_F(VolatileRecords, CreateOpenDeleteAndTheirFailures)
{
    uint8_t created = 1;
    STM_HANDLE record = NewRecord(u"alpha");
    UNICODE_STRING name = Name(u"alpha");
    STM_HANDLE again = nullptr;
    // Creating a name that exists succeeds, gives the same handle and counts as another open. The
    // flag starts at 1, so the 0 below shows that the call wrote it.
    ASSERT_EQ(m_Stm->CreateRecord(m_Collection, &name, 1, &again, &created), STATUS_SUCCESS);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(again, record);
    STM_HANDLE opened = nullptr;
    ASSERT_EQ(m_Stm->OpenRecord(m_Collection, &name, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, record);

    UNICODE_STRING absent = Name(u"beta");
    EXPECT_EQ(m_Stm->OpenRecord(m_Collection, &absent, &opened), STATUS_NOT_FOUND);
    // 0xC0000225 is STATUS_NOT_FOUND; the failed open is logged under KeyCreate.
    EXPECT_TRUE(Logged("KeyCreate failed:STATUS=0xC0000225"));

    // A deleted record is out of view at once; its holders keep it until their last close.
    ASSERT_EQ(DeleteRecord(record), STATUS_SUCCESS);
    // While handles remain, the name stays taken: opening and creating both answer
    // STATUS_KEY_DELETED, not STATUS_NOT_FOUND as for a name that was never used.
    EXPECT_EQ(m_Stm->OpenRecord(m_Collection, &name, &opened), STATUS_KEY_DELETED);
    EXPECT_EQ(m_Stm->CreateRecord(m_Collection, &name, 1, &opened, &created), STATUS_KEY_DELETED);
    EXPECT_EQ(Write(record, u"v", "x"), STATUS_KEY_DELETED);
    EXPECT_EQ(Enumerate(m_Collection), std::vector<std::u16string>{});
    // Three closes match the three successful calls: NewRecord, the second create and the open.
    // The refused calls after the deletion added nothing to the count.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(m_Stm->CloseRecord(record), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Stm->CreateRecord(m_Collection, &name, 1, &again, &created), STATUS_SUCCESS);
    EXPECT_EQ(created, 1) << "the name is free again after the last close";
    EXPECT_EQ(m_Stm->CloseRecord(again), STATUS_SUCCESS);
}

TEST_F(VolatileRecords, AttributesWriteReadAndDelete)
{
    STM_HANDLE record = NewRecord(u"r");
    ASSERT_EQ(Write(record, u"a", "first"), STATUS_SUCCESS);
    // Writing an existing attribute replaces its value, and the new one may be longer: here 5
    // bytes become 12.
    ASSERT_EQ(Write(record, u"a", "second value"), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, u"a"), "second value");
    // With room for 4 bytes the read fails but still reports 12, the length of "second value", so
    // a caller can learn the size it needs.
    EXPECT_EQ(Read(record, u"a", 4),
              "failed " + std::to_string(uint32_t(STATUS_BUFFER_TOO_SMALL)) + " length 12")
        << "a short read gives the stored length";
    UNICODE_STRING attribute = Name(u"a");
    ASSERT_EQ(m_Stm->DeleteAttribute(record, &attribute), STATUS_SUCCESS);
    EXPECT_EQ(Read(record, u"a"),
              "failed " + std::to_string(uint32_t(STATUS_OBJECT_NAME_NOT_FOUND)) + " length 0");
    ASSERT_EQ(DeleteRecord(record), STATUS_SUCCESS);
    // The attribute is already gone, yet the answer is STATUS_KEY_DELETED (0xC000017C) and not a
    // missing name: the state of the record decides first.
    EXPECT_EQ(m_Stm->DeleteAttribute(record, &attribute), STATUS_KEY_DELETED);
    EXPECT_TRUE(Logged("KeyDeleteValue failed:STATUS=0xC000017C"));
    EXPECT_EQ(m_Stm->CloseRecord(record), STATUS_SUCCESS);
}

TEST_F(VolatileRecords, EnumerationInNameOrderSkipsRecordsDeletedMeanwhile)
{
    // The names go in unsorted, so the order a, b, d seen below comes from the provider. Closing
    // each handle at once leaves the record in the collection.
    for (const char16_t *name : {u"c", u"a", u"d", u"b"}) {
        EXPECT_EQ(m_Stm->CloseRecord(NewRecord(name)), STATUS_SUCCESS);
    }
    STM_HANDLE enumeration = OpenEnumeration(m_Collection);
    STM_HANDLE first = nullptr;
    ASSERT_EQ(FirstRecord(enumeration, &first), STATUS_SUCCESS);
    EXPECT_EQ(NameOf(first), u"a");
    UNICODE_STRING c = Name(u"c");
    STM_HANDLE doomed = nullptr;
    // The enumeration stands at "a" when "c" is deleted, so "c" still lies ahead of it. The handle
    // stays open until the end, which keeps the deleted record in existence while the enumeration
    // passes it.
    ASSERT_EQ(m_Stm->OpenRecord(m_Collection, &c, &doomed), STATUS_SUCCESS);
    ASSERT_EQ(DeleteRecord(doomed), STATUS_SUCCESS);
    std::vector<std::u16string> rest;
    STM_HANDLE record = nullptr;
    STATUS status;
    // Any failure ends the loop, so the status is checked afterwards: STATUS_NOT_FOUND is the
    // regular end.
    while (QV_SUCCESS(status = m_Stm->EnumerateNext(enumeration, &record))) {
        rest.push_back(NameOf(record));
        EXPECT_EQ(m_Stm->CloseRecord(record), STATUS_SUCCESS);
    }
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    EXPECT_EQ(rest, (std::vector<std::u16string>{u"b", u"d"}));
    EXPECT_EQ(m_Stm->CloseRecord(doomed), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->CloseRecord(first), STATUS_SUCCESS);
    EXPECT_EQ(m_Stm->CloseEnumeration(enumeration), STATUS_SUCCESS);
}

TEST_F(VolatileRecords, LookUpsByIndex)
{
    EXPECT_EQ(m_Stm->CloseRecord(NewRecord(u"present")), STATUS_SUCCESS);
    // This handle stays open until the cases have run. Otherwise the last close would free the
    // name and the look-up of "gone" could not report STATUS_KEY_DELETED.
    STM_HANDLE gone = NewRecord(u"gone");
    ASSERT_EQ(DeleteRecord(gone), STATUS_SUCCESS);
    struct Case {
        const char16_t *value;
        uint8_t unique;
        STATUS expected;
        const char16_t *found;
        const char *line; // or null: nothing logged
    };
    const Case cases[] = {
        {u"present", 1, STATUS_SUCCESS, u"present", nullptr},
        {u"absent", 1, STATUS_NOT_FOUND, u"", nullptr},
        {u"gone", 1, STATUS_KEY_DELETED, u"", "KeyOpen failed:STATUS=0xC000017C"},
        {u"present", 0, STATUS_NOT_IMPLEMENTED, u"", "Unsupported type of enumeration"},
    };
    for (const Case &c : cases) {
        // Clearing the log for each case keeps earlier lines from satisfying a check, and the
        // cases without a line expect it to be empty.
        ClearTraceLog();
        STATUS status = STATUS_SUCCESS;
        std::u16string found = FindByIndex(c.value, c.unique, &status);
        EXPECT_EQ(status, c.expected)
            << std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value));
        EXPECT_EQ(found, c.found);
        if (c.line != nullptr) {
            EXPECT_TRUE(Logged(c.line));
        } else {
            EXPECT_EQ(TraceLog(), "");
        }
    }
    EXPECT_EQ(m_Stm->CloseRecord(gone), STATUS_SUCCESS);

    // Records are found through a unique index only; the first of a non-unique one is refused.
    UNICODE_STRING index = Name(u"present");
    STM_HANDLE enumeration = nullptr;
    ASSERT_EQ(m_Stm->OpenEnumeration(m_Collection, &index, 1, &enumeration), STATUS_SUCCESS);
    STM_HANDLE record = nullptr;
    // The enumeration was opened as unique, and asking for a first match is refused even though
    // "present" exists. The handle stays null, so there is no record to close.
    EXPECT_EQ(m_Stm->FindFirstByIndex(enumeration, &record), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(m_Stm->CloseEnumeration(enumeration), STATUS_SUCCESS);
}

} // namespace
