// The template DFA enhancer on real event records, its DFA delivered through a stand-in channel
// registry: registration while prepared, zeros before any file, the value split into its three
// parts, the version chosen from a file, files that keep the DFA in force, the input count and the
// refusals of the block, and a swap while threads enhance.

#include "TemplateDfaEnhancer.h"
#include "DfaBlobWriter.h"
#include "DfaFiles.h"
#include "EnhancerEvents.h"
#include "RegexCompiler.h"

namespace {

using namespace DfaBuild;

constexpr uint32_t CHANNEL = 16;

// Matches "a" (then the separator and "b" with two inputs) with the value the end program builds:
// the low 16 bits and bits 32-47.
std::vector<uint8_t> ValueDfa(uint16_t version, uint16_t low, uint16_t bits32, bool twoInputs = false)
{
    Description d;
    d.version = version;
    d.kind = InputKind::Utf16;
    d.ranges = {ClassRange(0, 1, 1), ClassRange('a', 'b', 2), ClassRange('b', 'c', 3)};
    d.programs = {ProgramResult({SetBits(2, bits32)}, low)};
    if (twoInputs) {
        d.states = {{{On(2, 1)}}, {{On(1, 2)}}, {{On(3, 3)}}, {{AcceptProgram(0)}}};
    } else {
        d.states = {{{On(2, 1)}}, {{AcceptProgram(0)}}};
    }
    return BuildDfa(d);
}

ChannelFiles::Bytes SetFile(const std::vector<std::vector<uint8_t>> &dfas)
{
    std::vector<ChannelFiles::DfaSetEntry> entries;
    for (const auto &dfa : dfas) {
        entries.push_back({uint32_t(entries.size() + 1), dfa});
    }
    return ChannelFiles::StringDfaSetFile(entries,
                                          ChannelFiles::Header{CHANNEL, ChannelFiles::kStringDfaSetFormat})
        .File;
}

Json TemplateReceivers()
{
    const Json outputs = {{"valueField", EF_VALUE}, {"byteField", EF_BYTE}, {"highField", EF_HIGH}};
    Json one = outputs, two = outputs, twelve = outputs;
    one.update({{"inputs", {EF_PATH}}, {"channel", CHANNEL}});
    two.update({{"inputs", {EF_PATH, EF_NAME}}, {"channel", CHANNEL}});
    twelve.update({{"inputs", std::vector<int>(12, EF_PATH)}, {"channel", CHANNEL}});
    return Json::array({{{"class", "TemplateDfaEnhancer"}, {"block", one}},
                        {{"class", "TemplateDfaEnhancer"}, {"block", two}},
                        {{"class", "TemplateDfaEnhancer"}, {"block", twelve}}});
}

class TemplateTest : public ChannelEnhancerTest {
protected:
    TemplateTest() : ChannelEnhancerTest(TemplateReceivers()) {}

    TemplateDfaEnhancer *Make()
    {
        return ChannelEnhancerTest::Make<TemplateDfaEnhancer>(PlainFactory<TemplateDfaEnhancer>);
    }
    STATUS Prepare(TemplateDfaEnhancer *enhancer, std::span<const uint8_t> block)
    {
        return enhancer->PrepareSetConfiguration(block.data(), block.size(), nullptr, &m_Bus);
    }
    TemplateDfaEnhancer *Prepared(size_t receiver = 0)
    {
        TemplateDfaEnhancer *enhancer = Make();
        EXPECT_EQ(Prepare(enhancer, Block(receiver)), STATUS_SUCCESS);
        return enhancer;
    }
    // The three parts written: value, byte, high.
    std::vector<uint32_t> Parts(IEvent *event)
    {
        std::vector<uint32_t> parts;
        for (uint16_t field : {EF_VALUE, EF_HIGH}) {
            const void *value = event->GetFieldPointer(field);
            parts.push_back(value != nullptr ? ScalarOf<uint32_t>(value) : 0xEEEEEEEE);
        }
        const void *byte = event->GetFieldPointer(EF_BYTE);
        parts.insert(parts.begin() + 1, byte != nullptr ? ScalarOf<uint16_t>(byte) : 0xEEEE);
        return parts;
    }
};

TEST_F(TemplateTest, WritesTheValueInThreeParts)
{
    TemplateDfaEnhancer *enhancer = Prepared();
    EXPECT_EQ(m_Registry->RegistrationsMade(), std::vector<uint32_t>{CHANNEL});
    // Before any file: zeros.
    EXPECT_EQ(Parts(Deliver(enhancer, Path(u"a"))), (std::vector<uint32_t>{0, 0, 0}));

    // Bits 40-63 hold 5, bits 32-39 hold 6, bits 0-31 hold 7; the file also holds versions 3 and
    // 4, before it: version 5 is chosen.
    DeliverFile(CHANNEL, SetFile({ValueDfa(3, 3, 0), ValueDfa(4, 4, 0), ValueDfa(5, 7, 0x0506)}));
    EXPECT_EQ(Parts(Deliver(enhancer, Path(u"a"))), (std::vector<uint32_t>{7, 6, 5}));
    EXPECT_EQ(Parts(Deliver(enhancer, Path(u"b"))), (std::vector<uint32_t>{0, 0, 0}));

    // Files that keep the DFA in force: only a version the enhancer does not take, cut short.
    const ChannelFiles::Bytes version4 = SetFile({ValueDfa(4, 4, 0)});
    const ChannelFiles::Bytes refused[] = {SetFile({ValueDfa(6, 9, 0)}),
                                           ChannelFiles::Bytes(version4.begin(), version4.end() - 4)};
    for (const ChannelFiles::Bytes &file : refused) {
        ClearTraceLog();
        DeliverFile(CHANNEL, file);
        EXPECT_TRUE(Logged("Fixup and validation of DFA blob failed."));
        EXPECT_EQ(Parts(Deliver(enhancer, Path(u"a"))), (std::vector<uint32_t>{7, 6, 5}));
    }
    // Version 4 when the file has no version 5.
    DeliverFile(CHANNEL, version4);
    EXPECT_EQ(Parts(Deliver(enhancer, Path(u"a"))), (std::vector<uint32_t>{4, 0, 0}));

    // An input the event lacks: nothing written.
    ClearTraceLog();
    IEvent *event = Deliver(enhancer, Event({}));
    EXPECT_FALSE(Has(event, EF_VALUE));
    EXPECT_TRUE(Logged("ProcessStrings failed: STATUS=0xE0100031"));
}

TEST_F(TemplateTest, MatchesInputsAsAList)
{
    TemplateDfaEnhancer *enhancer = Prepared(1);
    DeliverFile(CHANNEL, SetFile({ValueDfa(5, 2, 0, true)}));
    std::u16string a = u"a", b = u"b";
    UNICODE_STRING path = Counted(a), name = Counted(b);
    EXPECT_EQ(Parts(Deliver(enhancer, Event({{EF_PATH, &path}, {EF_NAME, &name}}))),
              (std::vector<uint32_t>{2, 0, 0}));
    EXPECT_EQ(Parts(Deliver(enhancer, Event({{EF_PATH, &name}, {EF_NAME, &path}}))),
              (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(TemplateTest, BlockRefusals)
{
    // Twelve inputs are taken.
    Prepared(2);
    const uint8_t elsewhere[32] = {};
    struct Case {
        const char *name;
        size_t receiver;
        std::function<void(std::vector<uint8_t> &)> damage;
        STATUS status;
        std::string message;
    } cases[] = {
        {"23 bytes", 0, [](auto &b) { b.resize(23); }, STATUS_QV_INVALID_CONTENT,
         "Template enhancer ConfigSize too small: 23 < 24"},
        {"version 2", 0, [](auto &b) { PutAt<uint32_t>(b, 0, 2); }, STATUS_QV_INVALID_CONTENT,
         "Template enhancer config version mismatch: 2 != 1"},
        {"no inputs", 0, [](auto &b) { PutAt<uint16_t>(b, 4, 0); }, STATUS_QV_INVALID_CONTENT,
         "Configuration field count (0) is invalid."},
        {"13 inputs", 2, [](auto &b) { PutAt<uint16_t>(b, 4, 13); }, STATUS_QV_INVALID_CONTENT,
         "Configuration field count (13) is invalid."},
        {"ids outside", 1, [&](auto &b) { PutAt(b, 6, static_cast<const uint8_t *>(elsewhere)); },
         STATUS_QV_INVALID_CONTENT, "Template enhancer field ids lie outside the configuration."},
        {"value field a text", 0, [](auto &b) { PutAt<uint16_t>(b, 14, EF_PATH); }, STATUS_QV_INVALID_FIELD,
         "Invalid type (40966) for FieldId: 30"},
        {"byte field of 4 bytes", 0, [](auto &b) { PutAt<uint16_t>(b, 16, EF_NUMBER); },
         STATUS_QV_INVALID_FIELD, "Invalid type (8) for FieldId: 20"},
        {"high field not described", 0, [](auto &b) { PutAt<uint16_t>(b, 18, EF_UNKNOWN); },
         STATUS_QV_UNSUPPORTED_LENGTH, "Bus has no field data for FieldId: 900"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        std::vector<uint8_t> block = BlockCopy(c.receiver);
        c.damage(block);
        EXPECT_EQ(Prepare(Make(), block), c.status) << c.name;
        EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << TraceLog();
    }
    // Input ids are checked in a copy of the array within a configuration that is the copy.
    const struct {
        uint16_t id;
        STATUS status;
        std::string message;
    } inputs[] = {{0, STATUS_QV_UNSUPPORTED_LENGTH, "Config field id 1 is set to invalid."},
                  {EF_KIND, STATUS_QV_INVALID_FIELD, "Invalid type (3) for FieldId: 22"}};
    for (const auto &c : inputs) {
        ClearTraceLog();
        std::vector<uint8_t> block = BlockCopy(1);
        const uint16_t ids[2] = {EF_PATH, c.id};
        block.insert(block.end(), reinterpret_cast<const uint8_t *>(ids),
                     reinterpret_cast<const uint8_t *>(ids + 2));
        PutAt(block, 6, static_cast<const uint8_t *>(block.data() + 24));
        BlockCheckEnvironment environment;
        ASSERT_EQ(BlockCheckEnvironment::OfBus(&m_Bus, &environment), STATUS_SUCCESS);
        environment.Blob = ConfigBlobRange(block.data(), block.size());
        EXPECT_EQ(CheckTemplateDfaBlock(block.data(), 24, environment), c.status) << c.message;
        EXPECT_TRUE(Logged(c.message)) << TraceLog();
    }
    // A registry that refuses the channel refuses the configuration, and nothing stays registered.
    m_Registry->RefuseChannel(CHANNEL, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Prepare(Make(), Block(0)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Logged("Couldn't register channel notification! STATUS=0xC000009A"));
    EXPECT_EQ(m_Registry->RegistrationsMade().size(), 1u);
}

// DFAs swapped while four threads enhance: every event gets the parts of one DFA or the other.
TEST_F(TemplateTest, SwapWhileEnhancing)
{
    TemplateDfaEnhancer *enhancer = Prepared();
    const ChannelFiles::Bytes files[2] = {SetFile({ValueDfa(5, 1, 0)}), SetFile({ValueDfa(5, 2, 0x0103)})};
    for (IEvent *event : EnhanceWhileSwapping(enhancer, u"a", CHANNEL, files)) {
        const std::vector<uint32_t> parts = Parts(event);
        EXPECT_TRUE(parts == (std::vector<uint32_t>{1, 0, 0}) || parts == (std::vector<uint32_t>{2, 3, 1}));
    }
}

} // namespace
