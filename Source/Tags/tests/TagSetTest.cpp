// Tag sets as components use them: where tags are kept, their order, enumeration, comparisons,
// limits, collections that share or copy, configuration values, and what failures leave behind.
#include "ConfigValueList.h"
#include "TagTestSupport.h"

namespace {
using TagList = std::vector<TagValue>;

// Wraps the calls that answer through an out parameter: each helper checks the status and returns
// the answer, so that a test can use it directly in an expectation.
class TagSetTest : public TagTest {
protected:
    // The large tags only: enumeration from the first large tag.
    TagList Large(ITagSet *set) { return Enumerate(Collection(set, true), TAG_ENUMERATE_LARGE_ONLY); }
    bool Equal(ITagSet *a, ITagSet *b)
    {
        bool equal = false;
        EXPECT_EQ(a->IsEqual(b, &equal), STATUS_SUCCESS);
        return equal;
    }
    bool Subset(ITagSet *a, ITagSet *b)
    {
        bool subset = false;
        EXPECT_EQ(a->IsSubset(b, &subset), STATUS_SUCCESS);
        return subset;
    }
    bool Superset(ITagSet *a, ITagSet *b)
    {
        bool superset = false;
        EXPECT_EQ(a->IsSuperset(b, &superset), STATUS_SUCCESS);
        return superset;
    }
    bool Empty(ITagSet *set)
    {
        bool empty = false;
        EXPECT_EQ(set->IsEmpty(&empty), STATUS_SUCCESS);
        return empty;
    }
    bool InLimits(ITagSet *set, TagList limits)
    {
        // Starts as true, so an expected false shows that the call really wrote its answer. The
        // limits go through NewSet, so their order in the list does not matter, and a single tag
        // is both the lower and the upper limit.
        bool exists = true;
        EXPECT_EQ(set->TagExistsInLimits(NewSet(limits), &exists), STATUS_SUCCESS);
        return exists;
    }
};

// Tags 0-511 are small (bitmap), everything else large (array), including a tag whose only
// non-zero bits are above bit 47.
TEST_F(TagSetTest, SmallTagsInTheBitmapOthersInTheArray)
{
    ITagSet *set = NewSet({511, 512, Tag(1, 5), 0, Tag(0, 3, 0x8000), 0xFFFFFFFF});
    // Tag(0, 3, 0x8000) has key 3 but is large, so it comes after small tag 511 and first among
    // the large ones. 0xFFFFFFFF still has high key 0 and comes before Tag(1, 5).
    EXPECT_EQ(Members(set), (TagList{0, 511, Tag(0, 3, 0x8000), 512, 0xFFFFFFFF, Tag(1, 5)}));
    EXPECT_EQ(Large(set), (TagList{Tag(0, 3, 0x8000), 512, 0xFFFFFFFF, Tag(1, 5)}));
    EXPECT_EQ(Count(set), 6u);
}

TEST_F(TagSetTest, OrderIsHighKeyThenLowWordIgnoringTheTopBits)
{
    EXPECT_EQ(Members(NewSet({700, 3, Tag(1, 1)})), (TagList{3, 700, Tag(1, 1)}));
    // The keys are 0xFFFFFFFF and 0x100000000. Low words alone, or a signed comparison, would give
    // a different order.
    EXPECT_EQ(Members(NewSet({Tag(1, 0), Tag(0, 0xFFFFFFFF)})), (TagList{Tag(0, 0xFFFFFFFF), Tag(1, 0)}));
    // Compared as whole 64-bit numbers, Tag(1, 9, 0xFFFF) would be the last of the four; by its
    // compared bits it is the first.
    EXPECT_EQ(Members(NewSet({Tag(2, 9, 1), Tag(1, 9, 0xFFFF), Tag(0xFFFF, 0), Tag(1, 10)})),
              (TagList{Tag(1, 9, 0xFFFF), Tag(1, 10), Tag(2, 9, 1), Tag(0xFFFF, 0)}));
}

// A tag that differs from a member only in bits 48-63 is that member: adding it changes nothing.
TEST_F(TagSetTest, AddingAMemberAgainChangesNothing)
{
    ITagSet *set = NewSet({Tag(3, 1000), 7});
    ASSERT_EQ(Add(set, {Tag(3, 1000), Tag(3, 1000, 0xABCD), 7}), STATUS_SUCCESS);
    // The value stored first is kept: the top bits 0xABCD do not replace the zero ones.
    EXPECT_EQ(Members(set), (TagList{7, Tag(3, 1000)}));
}

// The same holds between a small tag and a large tag whose compared bits name it: a set holds
// one of them, and asks, removes and compares them as one tag.
TEST_F(TagSetTest, LargeTagNamingASmallTagIsThatTag)
{
    const TagValue large5 = Tag(0, 5, 0x100);
    ITagSet *small = NewSet({5});
    ITagSet *large = NewSet({large5});
    // Whichever form is there first stays, in either direction, so each of the two sets keeps its
    // original value.
    ASSERT_EQ(Add(small, {large5}), STATUS_SUCCESS);
    ASSERT_EQ(Add(large, {5}), STATUS_SUCCESS);
    EXPECT_EQ(Members(small), TagList{5});
    EXPECT_EQ(Members(large), TagList{large5});

    EXPECT_TRUE(Collection(small, true)->ContainsTag(&large5));
    const TagValue five = 5;
    EXPECT_TRUE(Collection(large, true)->ContainsTag(&five));
    // One set keeps the tag in its bitmap and the other in its array, so comparing bitmap with
    // bitmap and array with array would wrongly call them different.
    EXPECT_TRUE(Equal(small, large));
    EXPECT_TRUE(Subset(small, large));
    EXPECT_TRUE(Subset(large, small));
    // Each set has one small and one large tag, with the forms crossed over. The counts match in
    // both lines, so only matching across the two storages can tell 7 from 8.
    EXPECT_TRUE(Equal(NewSet({3, Tag(0, 7, 1)}), NewSet({Tag(0, 3, 1), 7})));
    EXPECT_FALSE(Equal(NewSet({3, Tag(0, 7, 1)}), NewSet({Tag(0, 3, 1), 8})));

    // Merging either way keeps one of the two.
    ITagSet *merged = NewSet({5});
    ASSERT_EQ(merged->PopulateByCollection(Collection(large, true), false), STATUS_SUCCESS);
    EXPECT_EQ(Members(merged), TagList{5});
    // 5 is passed over because its large form is already held, and 6 is added.
    ASSERT_EQ(large->PopulateByCollection(Collection(NewSet({5, 6}), true), false), STATUS_SUCCESS);
    EXPECT_EQ(Members(large), (TagList{6, large5}));

    Remove(small, {large5});
    EXPECT_TRUE(Empty(small));
    large->RemoveCollection(Collection(NewSet({5}), true));
    EXPECT_EQ(Members(large), TagList{6});
    // Crossed both ways in one call: the large form removes small tag 5, and small tag 9 removes
    // the large form.
    ITagSet *both = NewSet({5, Tag(0, 9, 2)});
    both->RemoveCollection(Collection(NewSet({Tag(0, 5, 7), 9}), true));
    EXPECT_TRUE(Empty(both));

    // In limits, the large form counts where its small tag would.
    EXPECT_TRUE(InLimits(NewSet({100, Tag(0, 7, 1)}), {2, 10}));
}

TEST_F(TagSetTest, EnumerationEndsWithNoMoreEntriesAndStaysEnded)
{
    ITagCollection *collection = Collection(NewSet({1, Tag(1, 1)}), true);
    TagEnumerationContext context{};
    uint32_t length = 8;
    TagValue tag = 0;
    // The context carries the position from one call to the next, so GetFirstTag has to run before
    // GetNextTag with the same context.
    ASSERT_EQ(collection->GetFirstTag(0, &context, &length, &tag), STATUS_SUCCESS);
    ASSERT_EQ(collection->GetNextTag(&context, &length, &tag), STATUS_SUCCESS);
    EXPECT_EQ(collection->GetNextTag(&context, &length, &tag), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(collection->GetNextTag(&context, &length, &tag), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(Enumerate(Collection(NewSet(), true)), TagList{});
    // The set is not empty, but it has no large tags to start from.
    EXPECT_EQ(Enumerate(Collection(NewSet({1, 2}), true), TAG_ENUMERATE_LARGE_ONLY), TagList{});
}

TEST_F(TagSetTest, EnumerationRefusesABufferSmallerThanATag)
{
    ITagCollection *collection = Collection(NewSet({1}), true);
    TagEnumerationContext context{};
    TagValue tag = 0;
    for (uint32_t given : {0u, 4u, 7u}) {
        uint32_t length = given;
        EXPECT_EQ(collection->GetFirstTag(0, &context, &length, &tag), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 8u);
        // The refused call wrote the needed size, 8, into length, so the small value has to be put
        // back before the second call.
        length = given;
        EXPECT_EQ(collection->GetNextTag(&context, &length, &tag), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 8u);
    }
    // A larger buffer is accepted, and length then reports the 8 bytes used.
    uint32_t length = 16;
    EXPECT_EQ(collection->GetFirstTag(0, &context, &length, &tag), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(collection->GetElementSize(), 8u);
    // Two, because GetFirstTag and GetNextTag were each given a length of 4.
    EXPECT_EQ(m_Trace.Count("Insufficient input buffer length:4"), 2u);
}

struct CompareCase {
    TagList A;
    TagList B;
    bool Equal;
    bool ASubsetOfB;
    bool BSubsetOfA;
};

TEST_F(TagSetTest, ComparisonsAgreeWithEachOther)
{
    // Equal is true in exactly the rows where both subset columns are. The rows also cover an
    // equal count with one differing tag, the border between bitmap and array at 511 and 512, and
    // the edges of 32-bit words: 31 and 32, and 480 and 511 as the first and last bit of the last
    // word.
    const CompareCase cases[] = {
        {{}, {}, true, true, true},
        {{1}, {2}, false, false, false},
        {{}, {1, Tag(1, 1)}, false, true, false},
        {{1, 600}, {1, 600, Tag(2, 2)}, false, true, false},
        {{600, 1}, {1, 600}, true, true, true},
        {{Tag(4, 4, 0xFFFF), 9}, {Tag(4, 4), 9}, true, true, true},
        {{1, 2, 3}, {1, 2, 4}, false, false, false},
        {{600}, {601}, false, false, false},
        {{511, 512}, {511, 512, 513}, false, true, false},
        {{0, 31, 32, 480, 511}, {0, 31, 32, 480, 511}, true, true, true},
    };
    for (const CompareCase &row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.A) + " vs " + ::testing::PrintToString(row.B));
        ITagSet *a = NewSet(row.A);
        ITagSet *b = NewSet(row.B);
        EXPECT_EQ(Equal(a, b), row.Equal);
        EXPECT_EQ(Equal(b, a), row.Equal);
        EXPECT_EQ(Subset(a, b), row.ASubsetOfB);
        EXPECT_EQ(Subset(b, a), row.BSubsetOfA);
        // Asks the question of Subset(a, b) from the other side, so both calls must give the same
        // answer.
        EXPECT_EQ(Superset(b, a), row.ASubsetOfB);
        EXPECT_EQ(Superset(a, b), row.BSubsetOfA);
    }
}

// A set without state yet, a set emptied, and a set that shares the other's state.
TEST_F(TagSetTest, ComparisonsOfSetsWithoutStateAndSharingState)
{
    ITagSet *fresh = NewSet();
    ITagSet *cleared = NewSet({1, 1000});
    // Now this set has a state and buffers but no tags, while fresh has had nothing added. Both
    // must count as empty and equal to each other.
    cleared->Clear();
    EXPECT_TRUE(Equal(fresh, cleared));
    EXPECT_TRUE(Empty(fresh));
    EXPECT_TRUE(Empty(cleared));
    EXPECT_TRUE(Subset(fresh, NewSet({4})));
    // 4 is looked for in the bitmap and 4000 in the array; both lookups must cope with a set that
    // has no state.
    EXPECT_FALSE(Subset(NewSet({4}), fresh));
    EXPECT_FALSE(Subset(NewSet({4000}), fresh));

    ITagSet *original = NewSet({3, Tag(5, 5)});
    ITagSet *sharing = NewSet();
    ASSERT_EQ(sharing->PopulateByCollection(Collection(original, true), true), STATUS_SUCCESS);
    EXPECT_TRUE(Equal(original, sharing));
    EXPECT_TRUE(Equal(original, original));
}

struct LimitsCase {
    TagList Limits;
    TagList Remaining;
};

TEST_F(TagSetTest, RemoveByLimitsTakesTheLargeTagsBetweenTheLimits)
{
    const TagList all = {5, 100, 599, 600, 601, 750, 900, 901, Tag(1, 700)};
    // Both limits are included: 600 to 900 takes 600, 601, 750 and 900. A small lower limit, as in
    // {5, 600}, removes nothing, and 602 to 700 falls between members. Tag(1, 0) ends the range
    // before Tag(1, 700). In the last row the top bits of the limits are ignored, so 601 up to
    // Tag(1, 700) all go.
    const LimitsCase cases[] = {
        {{5, 600}, all},
        {{600, 900}, {5, 100, 599, 901, Tag(1, 700)}},
        {{600}, {5, 100, 599, 601, 750, 900, 901, Tag(1, 700)}},
        {{602, 700}, all},
        {{Tag(0, 650), Tag(1, 0)}, {5, 100, 599, 600, 601, Tag(1, 700)}},
        {{Tag(0, 601, 0x10), Tag(1, 700, 0x20)}, {5, 100, 599, 600}},
    };
    for (const LimitsCase &row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.Limits));
        ITagSet *set = NewSet(all);
        EXPECT_EQ(set->RemoveByLimits(Collection(NewSet(row.Limits), true)), STATUS_SUCCESS);
        EXPECT_EQ(Members(set), row.Remaining);
    }
}

TEST_F(TagSetTest, EmptyLimitsFailWithTheirStatus)
{
    ITagSet *set = NewSet({600});
    EXPECT_EQ(set->RemoveByLimits(Collection(NewSet(), true)), STATUS_NO_MORE_ENTRIES);
    // Set to true so that the false expected below shows that the answer is written even when the
    // call fails.
    bool exists = true;
    EXPECT_EQ(set->TagExistsInLimits(NewSet(), &exists), STATUS_NO_MORE_ENTRIES);
    EXPECT_FALSE(exists);
    EXPECT_EQ(Members(set), TagList{600});
    // 0x8000001A is STATUS_NO_MORE_ENTRIES, the status that both calls pass on from the empty
    // limits; each traces it once.
    EXPECT_EQ(m_Trace.Count("Failed to retrieve the first tag: STATUS=0x8000001A"), 2u);
}

struct InLimitsCase {
    TagList Set;
    TagList Limits;
    bool Exists;
};

TEST_F(TagSetTest, TagExistsInLimits)
{
    // Both limits count as inside. {5, 21} has a tag on each side of 10 to 20 but none within.
    // {300, Tag(1, 0)} runs from a small limit to a large one, so 400 is found in the bitmap
    // although Tag(2, 0) lies beyond. The last row needs low words compared as unsigned and high
    // keys compared first.
    const InLimitsCase cases[] = {
        {{15}, {10, 20}, true},
        {{20}, {10, 20}, true},
        {{10}, {10, 20}, true},
        {{5}, {10, 20}, false},
        {{21}, {10, 20}, false},
        {{5, 21}, {10, 20}, false},
        {{10}, {10}, true},
        {{11}, {10}, false},
        {{9}, {10}, false},
        {{}, {10}, false},
        {{Tag(1, 5)}, {600, Tag(1, 5)}, true},
        {{Tag(1, 6)}, {600, Tag(1, 5)}, false},
        {{Tag(0, 700)}, {600, Tag(1, 5)}, true},
        {{100}, {600, Tag(1, 5)}, false},
        {{400, Tag(2, 0)}, {300, Tag(1, 0)}, true},
        {{Tag(0, 0xFFFFFFFF)}, {Tag(0, 0xFFFFFFF0), Tag(1, 0)}, true},
    };
    for (const InLimitsCase &row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.Set) + " in " + ::testing::PrintToString(row.Limits));
        EXPECT_EQ(InLimits(NewSet(row.Set), row.Limits), row.Exists);
    }
    EXPECT_FALSE(InLimits(NewSet(), {1}));
}

TEST_F(TagSetTest, SharedCollectionsSeeChangesPrivateOnesDoNot)
{
    ITagSet *set = NewSet({1, 1000});
    // The shared collection uses the set's own state, while the private one holds the tags as they
    // were at this moment. The changes below touch small and large tags, so both storages are
    // checked.
    ITagCollection *shared = Collection(set, true);
    ITagCollection *copy = Collection(set, false);
    ASSERT_EQ(Add(set, {2, 2000}), STATUS_SUCCESS);
    Remove(set, {1});
    EXPECT_EQ(Enumerate(shared), (TagList{2, 1000, 2000}));
    EXPECT_EQ(Enumerate(copy), (TagList{1, 1000}));
    const TagValue probe = 2000;
    EXPECT_TRUE(shared->ContainsTag(&probe));
    EXPECT_FALSE(copy->ContainsTag(&probe));
    // The collection keeps the storage after the set is gone.
    ITagSet *shortLived = NewSet({77});
    ITagCollection *survivor = nullptr;
    ASSERT_EQ(shortLived->ProduceTagCollection(true, &survivor), STATUS_SUCCESS);
    Keep(survivor);
    EXPECT_EQ(Enumerate(survivor), TagList{77});
}

TEST_F(TagSetTest, PopulateByCollectionSharesOrAdds)
{
    ITagSet *source = NewSet({4, 4000});
    ITagSet *adding = NewSet({5});
    // The collection shares the source's state, but adding copies its tags into the receiving set:
    // removing 4 there afterwards leaves the source as it was.
    ASSERT_EQ(adding->PopulateByCollection(Collection(source, true), false), STATUS_SUCCESS);
    EXPECT_EQ(Members(adding), (TagList{4, 5, 4000}));
    Remove(adding, {4});
    EXPECT_EQ(Members(source), (TagList{4, 4000}));

    // Sharing drops what the set held and makes changes visible both ways.
    ITagSet *sharing = NewSet({6, 6000});
    ASSERT_EQ(sharing->PopulateByCollection(Collection(source, true), true), STATUS_SUCCESS);
    EXPECT_EQ(Members(sharing), (TagList{4, 4000}));
    // Added through one set and seen through the other, because both now hold the same state.
    ASSERT_EQ(Add(sharing, {7}), STATUS_SUCCESS);
    EXPECT_EQ(Members(source), (TagList{4, 7, 4000}));
    // Sharing a set's own storage again changes nothing.
    ASSERT_EQ(sharing->PopulateByCollection(Collection(sharing, true), true), STATUS_SUCCESS);
    // Each tag of the collection is already a member, so adding a state to itself leaves it as it
    // is.
    ASSERT_EQ(sharing->PopulateByCollection(Collection(sharing, true), false), STATUS_SUCCESS);
    EXPECT_EQ(Members(sharing), (TagList{4, 7, 4000}));
}

TEST_F(TagSetTest, RemoveCollectionAndRemoveArray)
{
    ITagSet *set = NewSet({1, 2, 3, 1000, 2000, Tag(1, 1)});
    // 9 and 2500 are not members and are passed over; the removal goes on to the tags after them.
    set->RemoveCollection(Collection(NewSet({2, 9, 2000, 2500}), true));
    EXPECT_EQ(Members(set), (TagList{1, 3, 1000, Tag(1, 1)}));
    // Tag(1, 1, 0x77) removes Tag(1, 1), since the top bits are not compared. 4 and Tag(2, 2) are
    // absent, one from each storage.
    Remove(set, {3, 4, Tag(1, 1, 0x77), Tag(2, 2)});
    EXPECT_EQ(Members(set), (TagList{1, 1000}));
    // Against its own storage: everything goes.
    set->RemoveCollection(Collection(set, true));
    EXPECT_TRUE(Empty(set));
    // A set without state has nothing to remove.
    ITagSet *fresh = NewSet();
    fresh->RemoveCollection(Collection(NewSet({1}), true));
    Remove(fresh, {1});
    EXPECT_TRUE(Empty(fresh));
}

TEST_F(TagSetTest, ClearKeepsTheBuffers)
{
    ITagSet *set = NewSet({1, 1000});
    set->Clear();
    EXPECT_TRUE(Empty(set));
    EXPECT_EQ(Count(set), 0u);
    // One buffer of each kind is still allocated although the set holds no tags.
    EXPECT_EQ(PoolTagCounts::Outstanding(Tags::POOL_TAG_BITMAP), 1);
    EXPECT_EQ(PoolTagCounts::Outstanding(Tags::POOL_TAG_ARRAY), 1);
    // With bitmap allocations failing, adding 2 can succeed only by using the buffer that Clear
    // left in place.
    PoolFaults::FailTag(Tags::POOL_TAG_BITMAP);
    ASSERT_EQ(Add(set, {2, 2000}), STATUS_SUCCESS);
    EXPECT_EQ(Members(set), (TagList{2, 2000}));
}

// Builds one configuration value, with the remaining fields zero. The entry keeps the pointer it
// is given, so the value has to outlive it.
ConfigValueEntry Entry(uint16_t type, uint16_t length, const void *value)
{
    ConfigValueEntry entry{};
    entry.Type = type;
    entry.Length = length;
    entry.Value = value;
    return entry;
}

TEST_F(TagSetTest, PopulateByConfigTakesEightByteTagValues)
{
    const TagValue values[] = {9, Tag(1, 2), 3};
    // The entries accepted have type 3 and length 8. Their order in the list does not matter: 9
    // comes before 3 here, but the set gives them back sorted.
    const ConfigValueEntry good[] = {Entry(3, 8, &values[0]), Entry(3, 8, &values[1]),
                                     Entry(3, 8, &values[2])};
    ConfigValueList list{3, good};
    ITagSet *set = NewSet();
    ASSERT_EQ(set->PopulateByConfig(&list), STATUS_SUCCESS);
    EXPECT_EQ(Members(set), (TagList{3, 9, Tag(1, 2)}));

    const ConfigValueList empty{0, nullptr};
    ITagSet *none = NewSet();
    EXPECT_EQ(none->PopulateByConfig(&empty), STATUS_SUCCESS);
    EXPECT_TRUE(Empty(none));

    // A bad entry stops the list; the entries before it stay.
    const ConfigValueEntry wrongType[] = {Entry(3, 8, &values[0]), Entry(2, 8, &values[1]),
                                          Entry(3, 8, &values[2])};
    const ConfigValueEntry wrongLength[] = {Entry(3, 8, &values[0]), Entry(3, 4, &values[1]),
                                            Entry(3, 8, &values[2])};
    // In both lists the second entry is bad, once by its type and once by its length of 4. The
    // first value, 9, stays, and the good third entry is not reached.
    for (const ConfigValueEntry *entries : {wrongType, wrongLength}) {
        ConfigValueList bad{3, entries};
        ITagSet *partial = NewSet();
        EXPECT_EQ(partial->PopulateByConfig(&bad), MakeStatus(0xE0000002));
        EXPECT_EQ(Members(partial), TagList{9});
    }
}

TEST_F(TagSetTest, InterfacesAnswered)
{
    ITagSet *set = NewSet({1});
    void *found = nullptr;
    ASSERT_EQ(set->QueryInterface(IID_IObject, &found), STATUS_SUCCESS);
    // A successful query adds a reference, which the caller has to drop; the set's Release further
    // down does the same for the second query.
    static_cast<IObject *>(found)->Release();
    ASSERT_EQ(set->QueryInterface(IID_ITagSet, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, set);
    set->Release();
    EXPECT_EQ(set->QueryInterface(IID_UidState, &found), STATUS_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
    // A collection answers no id at all.
    ITagCollection *collection = Collection(set, true);
    for (uint32_t id : {IID_IObject, IID_ITagSet, 0u}) {
        // Any non-null pointer will do here: it shows that a refused query sets the result to
        // null.
        found = &id;
        EXPECT_EQ(collection->QueryInterface(id, &found), STATUS_NOINTERFACE);
        EXPECT_EQ(found, nullptr);
    }
}

// A failed add stops at the failing tag: those before it stay, nothing after it is added, and the
// storage that was there is untouched.
TEST_F(TagSetTest, AllocationFailuresStopAtTheFailingTag)
{
    ITagSet *set = NewSet({1});
    // The set has a bitmap but no array yet, so 2 goes in, 1000 needs the first array buffer and
    // fails, and 3 is not tried although its bitmap is there.
    PoolFaults::FailTag(Tags::POOL_TAG_ARRAY);
    EXPECT_EQ(Add(set, {2, 1000, 3}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Members(set), (TagList{1, 2}));
    PoolFaults::Reset();

    // Growing the array past its first ten elements.
    TagList ten;
    // Ten tags, 1000 to 1009, fill the array exactly, so one more large tag forces it to grow.
    for (TagValue tag = 1000; tag < 1010; ++tag) {
        ten.push_back(tag);
    }
    ITagSet *full = NewSet(ten);
    PoolFaults::FailTag(Tags::POOL_TAG_ARRAY);
    // 999 belongs in front of all the others. The growth has to fail before anything is moved or
    // freed, so that the ten tags stay as they were; 5 comes after the failure and is not added.
    EXPECT_EQ(Add(full, {999, 5}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Large(full), ten);
    EXPECT_EQ(Count(full), 10u);
    PoolFaults::Reset();
    ASSERT_EQ(Add(full, {999}), STATUS_SUCCESS);
    EXPECT_EQ(Count(full), 11u);

    PoolFaults::FailTag(Tags::POOL_TAG_BITMAP);
    ITagSet *smallFails = NewSet();
    // The other way round: 2000 gets its array, then 7 fails for want of a bitmap.
    EXPECT_EQ(Add(smallFails, {2000, 7}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Members(smallFails), TagList{2000});
    PoolFaults::Reset();
    EXPECT_EQ(m_Trace.Count("AllocateArrayBuffer failed"), 2u);
    EXPECT_EQ(m_Trace.Count("AllocateBitmapBuffer failed"), 1u);
}

TEST_F(TagSetTest, ObjectAllocationFailures)
{
    ITagSet *set = NewSet({1, 1000});
    PoolFaults::FailTag(POOL_TAG_OBJECT);
    // Set to a non-null value so that the check below shows the factory writing null on failure.
    // The collection pointer is treated the same way.
    IObject *object = reinterpret_cast<IObject *>(0x1);
    EXPECT_EQ(TagSetFactory(nullptr, &object), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(object, nullptr);
    ITagCollection *collection = reinterpret_cast<ITagCollection *>(0x1);
    EXPECT_EQ(set->ProduceTagCollection(true, &collection), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(collection, nullptr);
    EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_INSUFFICIENT_RESOURCES);
    // A set without state cannot get one.
    PoolFaults::Reset();
    // Created while allocations still work, since the set is itself an object of the pool tag that
    // is failed next. Only the state, made at the first add, is then refused.
    ITagSet *fresh = NewSet();
    PoolFaults::FailTag(POOL_TAG_OBJECT);
    EXPECT_EQ(Add(fresh, {1}), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_TRUE(Empty(fresh));
    // A private copy whose buffers cannot be had.
    PoolFaults::FailTag(Tags::POOL_TAG_ARRAY);
    EXPECT_EQ(set->ProduceTagCollection(false, &collection), STATUS_INSUFFICIENT_RESOURCES);
    PoolFaults::Reset();
    EXPECT_EQ(Members(set), (TagList{1, 1000}));
    // The five failures in order: the set, the shared collection, the private copy's state, the
    // state of the fresh set, and the private copy's array. Each starts with "Allocation
    // failure."; the last is then reported at three levels, from the buffer up to the state.
    EXPECT_EQ(m_Trace.Messages(),
              (std::vector<std::string>{"Allocation failure.", "Failed allocation of tag set",
                                        "Allocation failure.", "Failed allocation of tag collection",
                                        "Allocation failure.", "TagState allocation failed:STATUS=0xC000009A",
                                        "Allocation failure.", "Couldn't allocate TagState",
                                        "Allocation failure.", "AllocateArrayBuffer failed",
                                        "InitializeByArray failed for short tags:STATUS=0xC000009A",
                                        "TagState allocation failed:STATUS=0xC000009A"}));
}
} // namespace
