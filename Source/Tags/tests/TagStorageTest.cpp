// The two containers of a tag state on their own: the sorted array's search positions, growth
// and size checks, copies and sorted input, and the bitmap's range, copies and search.
#include "TagTestSupport.h"

namespace {
using TagList = std::vector<TagValue>;

// Copies the stored tags out in array order, so a test can compare the whole content with one
// list; a count of 0 gives an empty list.
TagList Elements(const Tags::Array &array)
{
    return TagList(array.Elements(), array.Elements() + array.Count());
}

// Position is checked for misses as well as hits, since a miss must still report where the key
// would be inserted.
struct SearchCase {
    TagList Elements;
    TagValue Key;
    bool Found;
    uint32_t Position;
};

// The expected position is the index of the first element not below the key, or the count when
// every element is smaller: 950 among 600 to 1000 gives 4. Bits 48 and up take no part in the
// comparison, so 700 carrying 0xFFFF still matches at index 1. The high key outranks the low word,
// which puts 0xFFFFFFFF before Tag(1, 0).
TEST_F(TagTest, ArraySearchGivesTheInsertionPosition)
{
    const SearchCase cases[] = {
        {{}, 7, false, 0},
        {{600}, 600, true, 0},
        {{600}, 599, false, 0},
        {{600}, 601, false, 1},
        {{600, 700}, 650, false, 1},
        {{600, 700}, 800, false, 2},
        {{600, 700, 800}, 800, true, 2},
        {{600, 700, 800}, Tag(0, 700, 0xFFFF), true, 1},
        {{600, 700, 800, 900, 1000}, 950, false, 4},
        {{600, 700, 800, 900, 1000}, 500, false, 0},
        {{600, Tag(1, 0)}, Tag(0, 0xFFFFFFFF), false, 1},
    };
    for (const SearchCase &row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.Elements) + " key " + std::to_string(row.Key));
        Tags::Array array;
        ASSERT_EQ(array.InitializeByBuffer(row.Elements.data(), uint32_t(row.Elements.size()), 20),
                  STATUS_SUCCESS);
        // No row expects 99, so a search that leaves the position unwritten fails.
        uint32_t position = 99;
        EXPECT_EQ(array.Search(row.Key, &position), row.Found);
        EXPECT_EQ(position, row.Position);
    }
}

TEST_F(TagTest, ArrayGrowsByItsGrowth)
{
    Tags::Array array;
    ASSERT_EQ(array.Initialize(10, 20), STATUS_SUCCESS);
    EXPECT_EQ(array.Capacity(), 10u);
    TagList added;
    // Tags arrive in descending order, so each one belongs at index 0 and the elements already
    // stored must move up.
    for (TagValue tag = 2000; tag > 1950; --tag) {
        ASSERT_EQ(array.AddTag(tag), STATUS_SUCCESS);
        added.insert(added.begin(), tag);
        // The 11th tag takes the capacity from 10 to 30 and the 31st takes it to 50.
        EXPECT_EQ(array.Capacity(), added.size() <= 10 ? 10u : added.size() <= 30 ? 30u : 50u);
    }
    EXPECT_EQ(Elements(array), added);
    // 1990 is already present: adding it again succeeds and leaves the count at 50.
    ASSERT_EQ(array.AddTag(1990), STATUS_SUCCESS);
    EXPECT_EQ(array.Count(), 50u);
    // Indexes 1 to 48 go, leaving the first and last of the 50 elements.
    array.RemoveRange(1, 48);
    EXPECT_EQ(Elements(array), (TagList{1951, 2000}));
    // The argument is an index, not a tag: index 0 holds 1951.
    array.Remove(0);
    EXPECT_EQ(Elements(array), TagList{2000});
}

// Sizes that do not fit 32 bits are refused before anything is allocated.
TEST_F(TagTest, ArraySizesMustFitThirtyTwoBits)
{
    Tags::Array array;
    // At 8 bytes a tag, 0x20000000 elements need exactly 2^32 bytes, one more than 32 bits can
    // hold.
    EXPECT_EQ(array.Initialize(0x20000000, 20), STATUS_INTEGER_OVERFLOW);
    EXPECT_FALSE(array.HasBuffer());
}

TEST_F(TagTest, ArrayFromABufferMustAscendStrictly)
{
    // The third list counts as a duplicate because its two tags differ only above bit 47; the last
    // one descends by high key.
    const TagList cases[] = {{700, 600}, {600, 600}, {600, Tag(0, 600, 1)}, {Tag(1, 0), 0xFFFFFFFF}};
    for (const TagList &elements : cases) {
        Tags::Array array;
        EXPECT_EQ(array.InitializeByBuffer(elements.data(), uint32_t(elements.size()), 20),
                  STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(array.HasBuffer());
    }
    EXPECT_EQ(m_Trace.Count("Input buffer is not sorted"), 4u);
    Tags::Array array;
    const TagList sorted = {600, Tag(0, 0xFFFFFFFF), Tag(1, 0)};
    ASSERT_EQ(array.InitializeByBuffer(sorted.data(), 3, 20), STATUS_SUCCESS);
    EXPECT_EQ(array.Capacity(), 3u);
    ASSERT_EQ(array.AddTag(700), STATUS_SUCCESS);
    // The buffer was sized to its 3 elements, so the fourth adds the growth of 20.
    EXPECT_EQ(array.Capacity(), 23u);
}

TEST_F(TagTest, ArrayCopyTakesCountAsCapacity)
{
    Tags::Array empty;
    ASSERT_EQ(empty.Initialize(10, 20), STATUS_SUCCESS);
    Tags::Array fromEmpty;
    // An array with a buffer but no elements yields a copy with room for 10, not a capacity of 0.
    ASSERT_EQ(fromEmpty.InitializeByArray(empty), STATUS_SUCCESS);
    EXPECT_EQ(fromEmpty.Capacity(), 10u);
    EXPECT_EQ(fromEmpty.Count(), 0u);

    Tags::Array none;
    Tags::Array fromNone;
    // Copying an array that was never initialized succeeds and allocates nothing.
    ASSERT_EQ(fromNone.InitializeByArray(none), STATUS_SUCCESS);
    EXPECT_FALSE(fromNone.HasBuffer());

    ASSERT_EQ(empty.AddTag(600), STATUS_SUCCESS);
    ASSERT_EQ(empty.AddTag(601), STATUS_SUCCESS);
    Tags::Array copy;
    ASSERT_EQ(copy.InitializeByArray(empty), STATUS_SUCCESS);
    EXPECT_EQ(copy.Capacity(), 2u);
    EXPECT_EQ(Elements(copy), (TagList{600, 601}));
    ASSERT_EQ(copy.AddTag(602), STATUS_SUCCESS);
    // The growth of 20 carries over to the copy: 2 + 20.
    EXPECT_EQ(copy.Capacity(), 22u);
}

TEST_F(TagTest, BitmapRangeAndSearch)
{
    Tags::Bitmap bitmap;
    EXPECT_EQ(bitmap.Initialize(0, 0x80000000), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(m_Trace.Count("Large end-offset used:STATUS=0xC00000F0"), 1u);
    ASSERT_EQ(bitmap.Initialize(0, 512), STATUS_SUCCESS);
    EXPECT_EQ(bitmap.NextSetBit(0), BITMAP_NOT_FOUND);
    // These are both ends of the 512-bit range, two neighbours across a 32-bit boundary, and one
    // bit far from the others.
    for (uint32_t bit : {0u, 31u, 32u, 300u, 511u}) {
        bitmap.Set(bit);
    }
    EXPECT_EQ(bitmap.NumberOfSetBits(), 5u);
    // The search never wraps around to bits before its start.
    const std::pair<uint32_t, uint32_t> next[] = {
        {0, 0}, {1, 31}, {32, 32}, {33, 300}, {301, 511}, {511, 511}, {512, BITMAP_NOT_FOUND}};
    for (const auto &[from, expected] : next) {
        EXPECT_EQ(bitmap.NextSetBit(from), expected) << "from " << from;
    }
    bitmap.Clear(511);
    // Bits 0, 31, 32 and 300 are still set, but all lie below the start.
    EXPECT_EQ(bitmap.NextSetBit(301), BITMAP_NOT_FOUND);

    Tags::Bitmap copy;
    ASSERT_EQ(copy.InitializeByBitmap(bitmap), STATUS_SUCCESS);
    // Clearing the source must leave the copy's four bits alone, which shows that they do not
    // share storage.
    bitmap.ClearAll();
    EXPECT_FALSE(bitmap.AnySet());
    EXPECT_TRUE(copy.Test(300));
    EXPECT_EQ(copy.NumberOfSetBits(), 4u);

    uint8_t bytes[64] = {};
    // Bit 7 of byte 63 is bit 63 * 8 + 7 = 511, the last in range.
    bytes[63] = 0x80;
    Tags::Bitmap fromBytes;
    ASSERT_EQ(fromBytes.InitializeByBuffer(bytes, 0, 512), STATUS_SUCCESS);
    // Zeroing the caller's byte afterwards shows that the bitmap took its own copy.
    bytes[63] = 0;
    EXPECT_TRUE(fromBytes.Test(511));
    EXPECT_EQ(fromBytes.NumberOfSetBits(), 1u);
}
} // namespace
