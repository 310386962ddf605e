// Random operations on two sets against a model: a map from each tag's compared bits to the value
// stored for it. Storage classes follow the value stored, so the model also tells which tags the
// limits may remove.
#include <map>
#include <random>

#include "TagTestSupport.h"

namespace {
using Model = std::map<uint64_t, TagValue>;

// Drives real sets and models side by side. The map is keyed by the compared bits, so its order is
// the tag order and it holds one entry per tag, whichever form was stored.
class TagModelTest : public TagTest {
protected:
    // The ranges are narrow on purpose of collisions: with a few hundred possible values, tags are
    // often added twice, removed while present or met in both sets.
    TagValue RandomTag()
    {
        switch (m_Random() % 6) {
        case 0:
        case 1:
            return m_Random() % 512;
        case 2:
            return 512 + m_Random() % 200;
        case 3:
            return Tag(uint16_t(m_Random() % 3), uint32_t(m_Random() % 64));
        case 4:
            // Low words from 0xFFFFFFF0 to 0xFFFFFFFF, next to the step to the following high key.
            // A signed comparison of low words would put them before 0.
            return Tag(uint16_t(m_Random() % 3), 0xFFFFFFF0 + m_Random() % 16);
        default:
            // A carried part: now and then on a tag that names a small one.
            return Tag(uint16_t(m_Random() % 2), uint32_t(m_Random() % 700),
                       uint16_t(1 + m_Random() % 0xFFFF));
        }
    }

    // emplace leaves an existing entry alone, so the form added first stays: after 5, adding
    // Tag(0, 5, 1) still leaves 5.
    static void ModelAdd(Model &model, TagValue tag) { model.emplace(TagKey(tag), tag); }
    static void ModelRemoveByLimits(Model &model, TagValue low, TagValue high)
    {
        // Limits that start with a small tag remove nothing, not even the large tags below the
        // upper limit.
        if (IsSmallTag(low)) {
            return;
        }
        for (auto it = model.lower_bound(TagKey(low)); it != model.end() && it->first <= TagKey(high);) {
            // The form stored decides, not the key: Tag(0, 7, 1) can be removed, while a stored 7
            // stays even when its key is within the limits.
            it = IsSmallTag(it->second) ? std::next(it) : model.erase(it);
        }
    }
    // The model's tags in enumeration order: small ones, then large ones.
    static std::vector<TagValue> Expected(const Model &model)
    {
        // Both lists keep the map's key order. A large tag that names 7 therefore comes after
        // small tag 511.
        std::vector<TagValue> small;
        std::vector<TagValue> large;
        for (const auto &[key, value] : model) {
            (IsSmallTag(value) ? small : large).push_back(value);
        }
        small.insert(small.end(), large.begin(), large.end());
        return small;
    }

    // The fixed seed makes a run repeatable with the same build, so the step number in a failure
    // message can be reached again.
    std::mt19937 m_Random{20};
};

TEST_F(TagModelTest, RandomOperationsMatchTheModel)
{
    ITagSet *sets[2] = {NewSet(), NewSet()};
    Model models[2];
    for (int step = 0; step < 4000; ++step) {
        const int which = int(m_Random() % 2);
        ITagSet *set = sets[which];
        Model &model = models[which];
        // Out of 100: 45 add, 25 remove, 10 remove by limits, 7 remove the other set's tags, 7
        // merge them in, 2 clear and 4 ask about limits. Adding leads, so that the sets do not
        // stay near empty.
        const unsigned operation = m_Random() % 100;
        std::vector<TagValue> tags;
        for (unsigned n = 1 + m_Random() % 4; n > 0; --n) {
            tags.push_back(RandomTag());
        }
        if (operation < 45) {
            ASSERT_EQ(Add(set, tags), STATUS_SUCCESS);
            for (TagValue tag : tags) {
                ModelAdd(model, tag);
            }
        } else if (operation < 70) {
            Remove(set, tags);
            for (TagValue tag : tags) {
                model.erase(TagKey(tag));
            }
        } else if (operation < 80) {
            // The limits pass through a set, which orders them; the model takes its bounds from
            // that same order. When both tags are the same one, the single member is both bounds.
            ITagSet *limits = NewSet({tags[0], tags.back()});
            std::vector<TagValue> bounds = Members(limits);
            ASSERT_EQ(set->RemoveByLimits(Collection(limits, true)), STATUS_SUCCESS);
            ModelRemoveByLimits(model, bounds.front(), bounds.back());
        } else if (operation < 87) {
            ITagSet *other = sets[1 - which];
            set->RemoveCollection(Collection(other, true));
            for (const auto &entry : models[1 - which]) {
                model.erase(entry.first);
            }
        } else if (operation < 94) {
            ITagSet *other = sets[1 - which];
            ASSERT_EQ(set->PopulateByCollection(Collection(other, false), false), STATUS_SUCCESS);
            for (const auto &entry : models[1 - which]) {
                model.emplace(entry);
            }
        } else if (operation < 96) {
            set->Clear();
            model.clear();
        } else {
            bool exists = false;
            ITagSet *limits = NewSet({tags[0], tags.back()});
            std::vector<TagValue> bounds = Members(limits);
            ASSERT_EQ(set->TagExistsInLimits(limits, &exists), STATUS_SUCCESS);
            // The first key at or above the lower bound decides. Bounds follow enumeration order,
            // so 300 and Tag(0, 7, 1) give 300 as the lower and key 7 as the upper bound: no key
            // fits and the answer is false.
            auto first = model.lower_bound(TagKey(bounds.front()));
            EXPECT_EQ(exists, first != model.end() && first->first <= TagKey(bounds.back()))
                << "step " << step;
        }

        // Checked after every step and fatal, because once a set and its model differ, each later
        // mismatch would only repeat the first.
        ASSERT_EQ(Members(set), Expected(model)) << "step " << step << " operation " << operation;
        ASSERT_EQ(Count(set), model.size());
        TagValue probe = RandomTag();
        ITagCollection *collection = nullptr;
        ASSERT_EQ(set->ProduceTagCollection(true, &collection), STATUS_SUCCESS);
        EXPECT_EQ(collection->ContainsTag(&probe), model.count(TagKey(probe)) == 1) << "step " << step;
        collection->Release();

        bool equal = false;
        bool subset = false;
        ASSERT_EQ(sets[0]->IsEqual(sets[1], &equal), STATUS_SUCCESS);
        ASSERT_EQ(sets[0]->IsSubset(sets[1], &subset), STATUS_SUCCESS);
        // Works on keys, so 5 in one set and Tag(0, 5, 1) in the other match. A subset of the same
        // size is an equal set, which gives the expected value for IsEqual.
        bool modelSubset = true;
        for (const auto &entry : models[0]) {
            modelSubset = modelSubset && models[1].count(entry.first) == 1;
        }
        EXPECT_EQ(subset, modelSubset) << "step " << step;
        EXPECT_EQ(equal, modelSubset && models[0].size() == models[1].size()) << "step " << step;
    }
}
} // namespace
