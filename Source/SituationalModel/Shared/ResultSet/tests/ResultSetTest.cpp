// The result set on its own: rows newest first, cells that copy what they are given, the current
// row and column checks, and the tag collections its tags cells own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ResultSet.h"
#include "TagSet.h"

namespace {

class ResultSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before anything is created, so TearDown can compare against it and catch a leaked
        // object, row contents included.
        m_Live = GetLiveObjectCount();
        IObject *object = nullptr;
        ASSERT_EQ(ResultSetFactory(nullptr, &object), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterfaceAs(object, &m_Result), STATUS_SUCCESS);
        ASSERT_EQ(QueryInterfaceAs(object, &m_Builder), STATUS_SUCCESS);
        // Drops the factory's reference; the two interface pointers keep the object alive until
        // TearDown releases both.
        object->Release();
    }
    void TearDown() override
    {
        m_Builder->Release();
        m_Result->Release();
        EXPECT_EQ(GetLiveObjectCount(), m_Live);
    }

    // Builds a collection through a temporary tag set. Both the factory object and the set are
    // released here, so the caller is left with just the collection's reference and must release
    // it.
    ITagCollection *Collection()
    {
        IObject *object = nullptr;
        EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_SUCCESS);
        ITagSet *set = nullptr;
        EXPECT_EQ(QueryInterfaceAs(object, &set), STATUS_SUCCESS);
        object->Release();
        ITagCollection *collection = nullptr;
        EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_SUCCESS);
        set->Release();
        return collection;
    }

    std::string Cell(uint32_t column)
    {
        ResultSetCell cell{};
        EXPECT_EQ(m_Result->GetAttributeByColumn(column, &cell), STATUS_SUCCESS);
        return cell.Data != nullptr ? std::string(static_cast<const char *>(cell.Data), cell.Size) : "<none>";
    }

    const GUID m_Attribute = {0xa1, 0, 0, {0}};
    IResultSet *m_Result = nullptr;
    IResultSetBuilder *m_Builder = nullptr;
    int32_t m_Live = 0;
};

TEST_F(ResultSetTest, RowsAreNewestFirstAndCellsHoldCopies)
{
    ResultSetCell *cells = nullptr;
    EXPECT_EQ(m_Builder->AllocateRow(&cells), STATUS_INVALID_PARAMETER); // no columns yet
    m_Builder->SetColumnCount(2);
    // The two lengths pick the two storage paths: 5 bytes fit the 8-byte inline slot, 40 bytes
    // need a pool block of their own.
    char shortValue[] = "short";
    std::string longValue(40, 'x');
    ASSERT_EQ(m_Builder->AllocateRow(&cells), STATUS_SUCCESS);
    ASSERT_EQ(m_Builder->SetAttributeValue(&cells[0], &m_Attribute, shortValue, 5), STATUS_SUCCESS);
    ASSERT_EQ(m_Builder->SetAttributeValue(&cells[1], &m_Attribute, longValue.data(), 40), STATUS_SUCCESS);
    // The pointer now refers to the second row's cells; the first row is reachable only through
    // the result set from here on.
    ASSERT_EQ(m_Builder->AllocateRow(&cells), STATUS_SUCCESS);
    ASSERT_EQ(m_Builder->SetAttributeValue(&cells[0], &m_Attribute, "new", 3), STATUS_SUCCESS);
    // A null value is accepted and records the attribute id alone, leaving Data null.
    ASSERT_EQ(m_Builder->SetAttributeValue(&cells[1], &m_Attribute, nullptr, 0), STATUS_SUCCESS);
    // Changing the sources after the calls shows that the cells hold copies: the reads below still
    // expect the lower-case first letters.
    shortValue[0] = 'S';
    longValue[0] = 'X';
    EXPECT_EQ(m_Result->GetRowCount(), 2u);
    EXPECT_EQ(m_Result->GetColumnCount(), 2u);
    ResultSetCell cell{};
    EXPECT_EQ(m_Result->GetAttributeByColumn(0, &cell), STATUS_INVALID_PARAMETER); // no current row
    // Index 0 is the row allocated last, so "new" comes before "short".
    ASSERT_EQ(m_Result->SetCurrentRow(0), STATUS_SUCCESS);
    EXPECT_EQ(Cell(0), "new");
    EXPECT_EQ(Cell(1), "<none>");
    ASSERT_EQ(m_Result->SetCurrentRow(1), STATUS_SUCCESS);
    EXPECT_EQ(Cell(0), "short");
    EXPECT_EQ(Cell(1), std::string(40, 'x'));
    ASSERT_EQ(m_Result->GetAttributeByColumn(1, &cell), STATUS_SUCCESS);
    EXPECT_TRUE(cell.AttributeId == m_Attribute);
    // Column 2 is the first one past the end of a two-column row, and row 2 below is likewise the
    // first past two rows.
    EXPECT_EQ(m_Result->GetAttributeByColumn(2, &cell), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Result->SetCurrentRow(2), STATUS_INVALID_PARAMETER);
}

TEST_F(ResultSetTest, ARowPastTheLastIsRefused)
{
    m_Builder->SetColumnCount(1);
    ResultSetCell *cells = nullptr;
    ASSERT_EQ(m_Builder->AllocateRow(&cells), STATUS_SUCCESS);
    // With one row the only valid index is 0, so 1 tests the exact boundary.
    EXPECT_EQ(m_Result->SetCurrentRow(1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_Result->SetCurrentRow(0), STATUS_SUCCESS);
    m_Builder->FreeRows();
    EXPECT_EQ(m_Result->GetRowCount(), 0u);
    // Freeing the rows resets the count, so even index 0, valid a moment ago, is refused.
    EXPECT_EQ(m_Result->SetCurrentRow(0), STATUS_INVALID_PARAMETER);
}

TEST_F(ResultSetTest, FreeingRowsDropsEachTagsCellsCollection)
{
    ITagCollection *first = Collection();
    ITagCollection *second = Collection();
    m_Builder->SetColumnCount(2);
    // One row per collection, in this order, so second ends up in row 0.
    for (ITagCollection *tags : {first, second}) {
        ResultSetCell *cells = nullptr;
        ASSERT_EQ(m_Builder->AllocateRow(&cells), STATUS_SUCCESS);
        // The row takes over a reference of the collection.
        tags->AddRef();
        // The value stored is the pointer itself, which is why the address of the loop variable is
        // passed with the size of a pointer. SetAttributeValue adds no reference, hence the AddRef
        // before it.
        ASSERT_EQ(m_Builder->SetAttributeValue(&cells[0], &TAGS_ATTRIBUTE_ID, &tags, sizeof(tags)),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Builder->SetAttributeValue(&cells[1], &m_Attribute, "v", 1), STATUS_SUCCESS);
    }
    ASSERT_EQ(m_Result->SetCurrentRow(0), STATUS_SUCCESS);
    ResultSetCell cell{};
    ASSERT_EQ(m_Result->GetAttributeByColumn(0, &cell), STATUS_SUCCESS);
    EXPECT_EQ(TagCollectionOfCell(cell), second);
    // One reference belongs to the test and one to the row.
    EXPECT_EQ(first->GetRefCount(), 2);
    m_Builder->FreeRows();
    // FreeRows gave back the row's reference only, so the test's own remains and is released
    // below.
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(second->GetRefCount(), 1);
    first->Release();
    second->Release();
}

} // namespace
