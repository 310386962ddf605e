// What the tag tests share: sets made through the class factory as components make them, their
// members read back by enumeration, and a fixture that releases everything a test made and checks
// that no object, bitmap buffer or array buffer outlives it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "TagSet.h"
#include "TagState.h"
#include "TraceLogCapture.h"

constexpr TagValue Tag(uint16_t highKey, uint32_t lowWord, uint16_t carried = 0)
{
    return TagValue(carried) << 48 | TagValue(highKey) << 32 | lowWord;
}

class TagTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new set (through the class factory and interface 2100) holding the tags, added in order.
    ITagSet *NewSet(std::vector<TagValue> tags = {});
    // Released at the end of the test.
    ITagCollection *Collection(ITagSet *set, bool share);
    void Keep(IObject *object) { m_Objects.push_back(object); }

    // Every tag in enumeration order.
    static std::vector<TagValue> Enumerate(ITagCollection *collection, uint32_t flags = 0);
    std::vector<TagValue> Members(ITagSet *set);
    uint32_t Count(ITagSet *set);
    static STATUS Add(ITagSet *set, std::vector<TagValue> tags);
    static void Remove(ITagSet *set, std::vector<TagValue> tags);

    TraceLogCapture m_Trace{TRACE_ERROR};

private:
    std::vector<IObject *> m_Objects;
    int32_t m_LiveAtStart = 0;
};

// Pointers to each tag, as the array operations take them.
std::vector<const TagValue *> Pointers(const std::vector<TagValue> &tags);
