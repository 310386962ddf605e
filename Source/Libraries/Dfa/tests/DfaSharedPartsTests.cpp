// Validation stays linear however the DFAs of a blob share their parts: crafted 4 MiB blobs whose
// states, transitions or members all name one entry list, one program or one DFA are proved
// within the validator's fixed work limit (each would take hours walked once per name), and a
// blob whose many headers share one table is refused by that limit instead of walked per header.
#include <gtest/gtest.h>

#include "DfaFormat.h"
#include "DfaTestSupport.h"

using namespace DfaBuild;

namespace {

constexpr size_t FourMiB = size_t(4) << 20;
constexpr uint8_t Last = DfaFormat::EntryLast;
constexpr uint8_t Program = DfaFormat::EntryProgram;

// A blob laid out by hand, as a compiler that shares its tables would write it.
struct RawBlob {
    explicit RawBlob(size_t size) : bytes(size, 0) {}

    // A version-5 UTF-16 single DFA at `at` whose tables lie at the given places in the blob
    // (stateIndex and instructions 0: none); one direct node at `tree` makes every unit class 2.
    void Single(size_t at, size_t tree, size_t stateIndex, size_t transitions, size_t instructions)
    {
        Put16(bytes, at, 5);
        bytes[at + 2] = stateIndex ? DfaFormat::FlagStateIndex : 0;
        Put16(bytes, at + 4, 1);
        Put32(bytes, at + 8, uint32_t(tree - at));
        Put32(bytes, at + 12, uint32_t(tree - at));
        Put32(bytes, at + 16, stateIndex ? uint32_t(stateIndex - at) : 0);
        Put32(bytes, at + 20, uint32_t(transitions - at));
        Put32(bytes, at + 24, instructions ? uint32_t(instructions - at) : 0);
        Put16(bytes, tree + 4, 0xFF02);
    }
    void Entry(size_t at, uint8_t flags, uint8_t cls, uint16_t target)
    {
        bytes[at] = flags;
        bytes[at + 1] = cls;
        Put16(bytes, at + 2, target);
    }
    // A list from `at` to the end of the blob: entry k < targets goes to state k, the others to
    // state 0, the last ends the list.
    void LongList(size_t at, uint32_t targets)
    {
        const size_t count = (bytes.size() - at) / 4;
        for (size_t k = 0; k < count; k++) {
            Entry(at + 4 * k, k + 1 == count ? Last : 0, uint8_t(2 + k % 200), uint16_t(k < targets ? k : 0));
        }
    }
    const DfaHeader *Dfa(size_t at) const { return reinterpret_cast<const DfaHeader *>(bytes.data() + at); }

    std::vector<uint8_t> bytes;
};

// 65,535 states whose index entries all name one list of a million entries.
RawBlob StatesIntoOneList(size_t size)
{
    RawBlob blob(size);
    const size_t index = 40;
    const size_t list = index + 4 * 65535;
    blob.Single(0, 28, index, list, 0);
    blob.LongList(list, 65535);
    return blob;
}

// A multi DFA of 10^6 members, every one at the same offset: a DFA with a long list of its own.
RawBlob MembersAtOneOffset(size_t size)
{
    RawBlob blob(size);
    const uint32_t members = 1000000;
    const size_t member = 8 + 4 * size_t(members);
    Put16(blob.bytes, 0, 5);
    blob.bytes[2] = DfaFormat::FlagMulti;
    Put32(blob.bytes, 4, members);
    for (uint32_t i = 0; i < members; i++) {
        Put32(blob.bytes, 8 + 4 * size_t(i), uint32_t(member));
    }
    const size_t index = member + 40;
    const size_t list = index + 4 * 4096;
    blob.Single(member, member + 28, index, list, 0);
    blob.LongList(list, 4096);
    return blob;
}

// 65,536 transitions, each into the next instruction of one program that fills the blob.
RawBlob TransitionsIntoOneProgram(size_t size)
{
    RawBlob blob(size);
    const size_t list = 36;
    const size_t program = list + 4 * 65536;
    blob.Single(0, 28, 0, list, program);
    for (uint32_t k = 0; k < 65536; k++) {
        blob.Entry(list + 4 * k, Program | (k == 65535 ? Last : 0), uint8_t(2 + k % 200), uint16_t(k));
    }
    const size_t instructions = (size - program) / 3;
    for (size_t i = 0; i < instructions; i++) {
        const size_t at = program + 3 * i;
        blob.bytes[at] = i + 1 == instructions ? DfaFormat::OpEnd : DfaFormat::OpSetBits16;
        blob.bytes[at + 1] = uint8_t(i);
    }
    Put16(blob.bytes, program + 3 * (instructions - 1) + 1, 0); // back to state 0
    return blob;
}

struct Shape {
    const char *name;
    RawBlob (*make)(size_t size);
};

class SharedParts : public testing::TestWithParam<Shape> {};

TEST_P(SharedParts, AreProvedOnceWithinTheWorkLimit)
{
    DfaBlob blob(GetParam().make(FourMiB).bytes);
    EXPECT_EQ(blob.Validate(0, 0), STATUS_SUCCESS);
    // The same through a validator of the whole blob, twice: the second proof is the memo's.
    DfaBlobValidator validator;
    ASSERT_EQ(validator.Initialize(blob.get(), blob.size), STATUS_SUCCESS);
    EXPECT_EQ(validator.Validate(blob.get(), 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(validator.Validate(blob.get(), 0, 0), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SharedParts,
                         testing::Values(Shape{"states into one list", StatesIntoOneList},
                                         Shape{"members at one offset", MembersAtOneOffset},
                                         Shape{"transitions into one program", TransitionsIntoOneProgram}),
                         CaseName());

// Distinct member headers at distinct offsets, all naming one long list: each is a DFA of its
// own and is walked on its own, so many of them reach the work limit and the blob is refused.
RawBlob HeadersSharingOneList(uint32_t members)
{
    RawBlob blob(FourMiB);
    const size_t headers = 8 + 4 * size_t(members);
    Put16(blob.bytes, 0, 5);
    blob.bytes[2] = DfaFormat::FlagMulti;
    Put32(blob.bytes, 4, members);
    const size_t tree = headers + 28 * size_t(members);
    const size_t list = tree + 8;
    for (uint32_t i = 0; i < members; i++) {
        const size_t at = headers + 28 * size_t(i);
        Put32(blob.bytes, 8 + 4 * size_t(i), uint32_t(at));
        blob.Single(at, tree, 0, list, 0);
    }
    blob.LongList(list, 1);
    return blob;
}

TEST(SharedParts, ManyHeadersOverOneTableReachTheWorkLimit)
{
    DfaBlob few(HeadersSharingOneList(4).bytes);
    EXPECT_EQ(few.Validate(0, 0), STATUS_SUCCESS);
    DfaBlob many(HeadersSharingOneList(200).bytes);
    EXPECT_EQ(many.Validate(0, 0), STATUS_QV_UNSUPPORTED_CONTENT);
}

// A DFA handed to a blob's validator must lie in that blob.
TEST(SharedParts, ValidatorRefusesADfaOutsideItsBlob)
{
    DfaBlob inside = CompiledDfa("a*");
    DfaBlob outside = CompiledDfa("a*");
    DfaBlobValidator validator;
    ASSERT_EQ(validator.Initialize(inside.get(), inside.size), STATUS_SUCCESS);
    EXPECT_EQ(validator.Validate(outside.get(), 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(validator.Validate(inside.get(), 0, 0), STATUS_SUCCESS);
}

} // namespace
