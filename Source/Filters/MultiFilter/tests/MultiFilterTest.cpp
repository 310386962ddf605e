#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <thread>

#include "ChannelProcessor.h"
#include "ComponentFactory.h"
#include "DfaBlobWriter.h"
#include "DfaFiles.h"
#include "FilterEvents.h"
#include "MultiFilter.h"
#include "MultiFilterValues.h"
#include "Pool.h"
#include "QvCallbacks.h"
#include "RegexCompiler.h"
#include "ReleaseColumn.h"

namespace {

constexpr uint16_t T_U16 = 0x000B;
constexpr uint16_t T_U32 = 0x0003;
constexpr uint16_t T_TEXT = 0xA006;
constexpr uint16_t T_BUFFER = 0xD01F;
constexpr uint32_t PATTERN_CHANNEL = 211;

std::string Hex(const std::vector<uint8_t> &bytes)
{
    std::string text;
    char two[3];
    for (uint8_t byte : bytes) {
        std::snprintf(two, sizeof(two), "%02x", byte);
        text += two;
    }
    return text;
}

// Value entries by source.
Json Field(uint16_t type, uint32_t field, uint16_t length = 0)
{
    return {
        {"source", MF_SOURCE_FIELD}, {"fieldType", type}, {"record", {{"length", length}, {"field", field}}}};
}
Json Literal(uint16_t type, const Json &data)
{
    return {{"source", MF_SOURCE_LITERAL}, {"fieldType", type}, {"record", {{"value", data}}}};
}
Json Text(std::string_view text)
{
    return Literal(T_TEXT, {{"utf16", std::string(text)}});
}
Json InlineDfa(const std::vector<uint8_t> &dfa)
{
    return {{"source", MF_SOURCE_INLINE_DFA},
            {"fieldType", T_BUFFER},
            {"record", {{"dfa", {{"hex", Hex(dfa)}}}}}};
}
Json ChannelDfa(const std::optional<std::vector<uint8_t>> &fallback)
{
    Json record = {{"channel", PATTERN_CHANNEL}};
    if (fallback) {
        record["fallback"] = {{"dfa", {{"hex", Hex(*fallback)}}}};
    }
    return {{"source", MF_SOURCE_CHANNEL_DFA}, {"fieldType", T_BUFFER}, {"record", record}};
}
Json Block(uint8_t operation, const std::vector<Json> &values, uint8_t flags = 0)
{
    return {{"operation", operation}, {"flags", flags}, {"values", Json(values)}};
}

std::vector<uint8_t> Utf16Dfa(std::string_view pattern)
{
    return DfaBuild::BuildDfa(DfaBuild::CompileRegex(pattern, {DfaBuild::InputKind::Utf16}));
}
std::vector<uint8_t> BinaryDfa(std::string_view pattern)
{
    return DfaBuild::BuildDfa(DfaBuild::CompileRegex(pattern, {DfaBuild::InputKind::Binary}));
}

class MultiFilterTest : public FilterTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);
        m_Correlators = new CannedCorrelators();
        FilterTest::SetUp();
        m_Manager->Register(CLSID_ChannelProcessor, SingletonFactory<ChannelProcessor>);
        m_Manager->Register(CLSID_CorrelatorManager, TestComponentManager::Existing(m_Correlators));
        PoolTagCounts::Watch(CORRELATOR_DATA_POOL_TAG);
    }
    void TearDown() override
    {
        EXPECT_EQ(PoolTagCounts::Outstanding(CORRELATOR_DATA_POOL_TAG), 0)
            << "a correlator buffer was not freed";
        FilterTest::TearDown();
        EXPECT_EQ(m_Correlators->Release(), 0);
        UninitializeCallbacks();
    }

    // Prepares a filter from the compiled block (or a damaged copy of it) on the bus compiled last.
    MultiFilter *Prepare(std::span<const uint8_t> block, STATUS *status = nullptr)
    {
        IObject *object = nullptr;
        EXPECT_EQ(MultiFilterFactory(nullptr, &object), STATUS_SUCCESS);
        auto *filter = dynamic_cast<MultiFilter *>(object);
        STATUS prepared = filter->PrepareSetConfiguration(block.data(), block.size(), nullptr, m_Filters);
        if (status != nullptr) {
            *status = prepared;
        }
        if (QV_FAILED(prepared)) {
            object->Release();
            return nullptr;
        }
        EXPECT_EQ(filter->ReceiveInterface(CLSID_SituationalModel, IID_ISituationalModelQuery,
                                           static_cast<ISituationalModelQuery *>(m_Model)),
                  STATUS_SUCCESS);
        Hold(object);
        return filter;
    }
    std::span<const uint8_t> Compile(const Json &block)
    {
        return FilterTest::Compile("MultiFilter", CLSID_MultiFilter, block);
    }
    MultiFilter *Make(const Json &block) { return Prepare(Compile(block)); }

    // The filter's answer without and with the negate flag.
    std::pair<uint8_t, uint8_t> Answers(uint8_t operation, const std::vector<Json> &values,
                                        const FilterEventValues &event = {})
    {
        MultiFilter *plain = Make(Block(operation, values));
        MultiFilter *negated = Make(Block(operation, values, MF_FLAG_NEGATE));
        if (plain == nullptr || negated == nullptr) {
            ADD_FAILURE() << "refused: " << TraceLog();
            return {2, 2};
        }
        return {Evaluate(plain, event), Evaluate(negated, event)};
    }

    CannedCorrelators *m_Correlators = nullptr;
};

struct RefusalRow {
    const char *Name;
    Json Block;
    const char *Message;
};

TEST_F(MultiFilterTest, RefusesFaultyBlocksWithTheirMessages)
{
    const Json u32 = Field(T_U32, F_U32, 4);
    const std::vector<RefusalRow> rows = {
        {"exist of two", Block(MF_OP_EXIST, {u32, u32}), "ValueCount=2 or Operation=0 invalid."},
        {"types differ", Block(MF_OP_EQUAL, {u32, Literal(8, {{"u32", 1}})}),
         "Types Value[0].Type=3 and Value[1].Type=8 not compatible"},
        {"length of a u16", Block(MF_OP_LENGTH_EQUAL, {u32, Literal(T_U16, {{"u16", 1}})}),
         "Unexpected ValueCount=2 or Values[1].Type."},
        {"contains of three", Block(MF_OP_CONTAINS, {Text("a"), Text("a"), Text("a")}),
         "MfContains needs ValueCount=2, not ValueCount=3."},
        {"case-free buffer contains",
         Block(MF_OP_CONTAINS_NO_CASE, {Field(T_BUFFER, F_BUFFER), Literal(T_BUFFER, {{"hex", "01"}})}),
         "Invalid Operation=10 (case in-sensitive) for buffer type."},
        {"contains of a number", Block(MF_OP_CONTAINS, {Text("a"), u32}),
         "Invalid Values[0]->Type=40966 or Values[1]->Type=3 for Contains-type operations."},
        {"case-free buffer prefix",
         Block(MF_OP_BEGINS_WITH_NO_CASE, {Field(T_BUFFER, F_BUFFER), Literal(T_BUFFER, {{"hex", "01"}})}),
         "Invalid Operation=11 (case in-sensitive) for buffer type."},
        {"prefix of a number", Block(MF_OP_ENDS_WITH, {u32, Text("a")}),
         "Invalid Data[0].Type=3 or Data[1].Type=40966 for ends/beginswith-type operations."},
        {"span type", Block(MF_OP_IN_TIME_SPAN, {Field(1, F_TIME, 8), Field(1, F_TIME, 8), u32}),
         "ValueCount, Values[2].Source or DataType invalid for TimeSpan."},
        {"time type", Block(MF_OP_IN_TIME_SPAN, {u32, Field(1, F_TIME, 8), Literal(39, {{"u64", 1}})}),
         "A Values[0|1].Type was invalid. Expected Type=1."},
        {"mask type", Block(MF_OP_MASKED_EQUAL, {u32, u32, u32}),
         "ValueCount or Values[2].Type invalid for Masked operation."},
        {"dfa not a buffer", Block(MF_OP_STRING_DFA, {Text("a"), Text("a")}),
         "ValueCount or Values[*].Type invalid for StringDfa operation."},
        {"dfa of a number", Block(MF_OP_STRING_DFA, {Field(T_U16, F_U16, 2), InlineDfa(Utf16Dfa("a"))}),
         "Values[0].Type 11 invalid for StringDfa operation."},
        {"binary dfa of text", Block(MF_OP_BINARY_DFA, {Text("a"), InlineDfa(BinaryDfa("a"))}),
         "Values[0].Type 40966 invalid for BinaryDfa operation."},
        {"dfa from a literal", Block(MF_OP_STRING_DFA, {Text("a"), Literal(T_BUFFER, {{"hex", "00"}})}),
         "unexpected Source for DFA"},
        {"dfa too small", Block(MF_OP_STRING_DFA, {Text("a"), InlineDfa(std::vector<uint8_t>(10))}),
         "Dfa blob too small. Have: 10. Need: >= 28"},
        {"dfa invalid", Block(MF_OP_STRING_DFA, {Text("a"), InlineDfa(std::vector<uint8_t>(40))}), nullptr},
        {"key source",
         Block(MF_OP_EXIST, {{{"source", 0},
                              {"fieldType", T_U32},
                              {"record", {{"query", 1}, {"key", InlineDfa(Utf16Dfa("a"))}}}}}),
         "Invalid Values[0].SmQuery->Parameter.Source=3."},
        {"correlator key source",
         Block(MF_OP_EXIST, {{{"source", 6},
                              {"fieldType", 21},
                              {"record",
                               {{"queryType", 0},
                                {"containerId", 1},
                                {"indexSpecification", 0},
                                {"parameters", Json::array({InlineDfa(Utf16Dfa("a"))})}}}}}),
         "Invalid Values[0].CmQuery->Field[0].Source=3."},
    };
    for (const RefusalRow &row : rows) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        STATUS status = STATUS_SUCCESS;
        std::span<const uint8_t> block = Compile(row.Block);
        EXPECT_EQ(Prepare(block, &status), nullptr);
        EXPECT_EQ(status, STATUS_QV_INVALID_CONTENT);
        if (row.Message != nullptr) {
            EXPECT_TRUE(Logged(row.Message)) << TraceLog();
        }
        EXPECT_TRUE(Logged("MfValidateOperation failed: " + StatusText(STATUS_QV_INVALID_CONTENT) + "."));
    }
}

TEST_F(MultiFilterTest, RefusesFaultyHeadersAndRecordsOutsideTheConfiguration)
{
    const Json u32 = Field(T_U32, F_U32, 4);
    std::span<const uint8_t> compiled = Compile(Block(MF_OP_EQUAL, {u32, u32}));
    std::vector<uint8_t> block(compiled.begin(), compiled.end());
    struct Row {
        const char *Name;
        std::function<void(std::vector<uint8_t> &)> Damage;
        STATUS Status;
        std::string Message;
    };
    const std::vector<Row> rows = {
        {"version 2", [](auto &b) { b[0] = 2; }, STATUS_QV_UNSUPPORTED_CONTENT,
         "Unexpected config->Version=2 or ConfigSize=1a."},
        {"14 bytes", [](auto &b) { b.resize(14); }, STATUS_QV_UNSUPPORTED_CONTENT,
         "Unexpected config->Version=1 or ConfigSize=e."},
        {"ten values", [](auto &b) { b[3] = 10; }, STATUS_QV_UNSUPPORTED_CONTENT,
         "Unexpected config->ValueCount=10 > max=9; update MF_MAX_VALUE_COUNT?"},
        {"shorter than its values", [](auto &b) { b[3] = 3; }, STATUS_QV_UNSUPPORTED_CONTENT,
         "ConfigSize=1a holds fewer than ValueCount=3 values."},
        {"operation 19", [](auto &b) { b[2] = 19; }, STATUS_QV_INVALID_CONTENT,
         "ValueCount=2 or Operation=19 invalid or unexpected."},
        {"source 7", [](auto &b) { b[4] = 7; }, STATUS_QV_INVALID_CONTENT, "Invalid Values[0].Source=7."},
        {"record outside", [](auto &b) { b[7 + 7] ^= 0x40; }, STATUS_QV_INVALID_CONTENT,
         "Values[0] lie outside the configuration."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        std::vector<uint8_t> damaged = block;
        row.Damage(damaged);
        STATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Prepare(damaged, &status), nullptr);
        EXPECT_EQ(status, row.Status);
        EXPECT_TRUE(Logged(row.Message)) << TraceLog();
    }
}

// One operation over values and an event; Result 0 or 1, or Fails (0 with and without negation).
struct OperationRow {
    const char *Name;
    uint8_t Operation;
    std::vector<Json> Values;
    int Result; // -1: the operation fails
    FilterEventValues Event = {};
};

TEST_F(MultiFilterTest, EachOperationWithAndWithoutNegation)
{
    const Json u32 = Field(T_U32, F_U32, 4);
    auto lit32 = [](uint32_t v) { return Literal(T_U32, {{"u32", v}}); };
    auto u64 = [](uint16_t type, uint64_t v) { return Literal(type, {{"u64", v}}); };
    const Json time = Field(1, F_TIME, 8);
    FilterEventValues abc;
    abc.Text = u"abc";
    FilterEventValues at100;
    at100.Time = 100'000'000;
    FilterEventValues masked;
    masked.U16 = 0x1234;
    FilterEventValues negative;
    negative.U32 = uint32_t(-5);
    const std::vector<OperationRow> rows = {
        {"exists", MF_OP_EXIST, {u32}, 1},
        {"absent", MF_OP_EXIST, {Field(T_BUFFER, F_BUFFER_16)}, 0},
        {"equal", MF_OP_EQUAL, {u32, lit32(0x01020304)}, 1},
        {"not equal", MF_OP_EQUAL, {u32, lit32(0x01020305)}, 0},
        {"below", MF_OP_BELOW, {u32, lit32(0x01020305)}, 1},
        {"above", MF_OP_ABOVE, {u32, lit32(0x01020305)}, 0},
        {"compare absent",
         MF_OP_EQUAL,
         {Field(T_BUFFER, F_BUFFER_16), Literal(T_BUFFER, {{"hex", "01"}})},
         -1},
        {"longer buffer above",
         MF_OP_ABOVE,
         {Field(T_BUFFER, F_BUFFER), Literal(T_BUFFER, {{"hex", "0908"}})},
         1},
        {"buffer bytes unsigned",
         MF_OP_BELOW,
         {Field(T_BUFFER, F_BUFFER), Literal(T_BUFFER, {{"hex", "ff"}})},
         1},
        {"widths differ", MF_OP_EQUAL, {Field(T_U16, F_U16, 2), Literal(T_U16, {{"u32", 2}})}, -1},
        {"field never read past", MF_OP_EQUAL, {Field(T_U16, F_U16, 8), Literal(T_U16, {{"u16", 2}})}, 1},
        {"length equal", MF_OP_LENGTH_EQUAL, {Field(T_TEXT, F_STRING), Literal(8, {{"u32", 6}})}, 1},
        {"length below", MF_OP_LENGTH_BELOW, {Field(T_TEXT, F_STRING), Literal(8, {{"u32", 6}})}, 0},
        {"length above", MF_OP_LENGTH_ABOVE, {Field(T_TEXT, F_STRING), Literal(8, {{"u32", 5}})}, 1},
        {"short length operand", MF_OP_LENGTH_EQUAL, {Field(T_TEXT, F_STRING), Literal(8, {{"u16", 6}})}, -1},
        {"contains", MF_OP_CONTAINS, {Field(T_TEXT, F_STRING), Text("md")}, 1},
        {"contains case", MF_OP_CONTAINS, {Field(T_TEXT, F_STRING), Text("MD")}, 0},
        {"contains no case", MF_OP_CONTAINS_NO_CASE, {Field(T_TEXT, F_STRING), Text("MD")}, 1},
        {"contains nothing", MF_OP_CONTAINS, {Field(T_TEXT, F_STRING), Text("")}, 1},
        {"contains bytes",
         MF_OP_CONTAINS,
         {Field(T_BUFFER, F_BUFFER), Literal(T_BUFFER, {{"hex", "0807"}})},
         1},
        {"begins", MF_OP_BEGINS_WITH, {Field(T_TEXT, F_STRING), Text("ab")}, 1, abc},
        {"begins case", MF_OP_BEGINS_WITH, {Field(T_TEXT, F_STRING), Text("AB")}, 0, abc},
        {"begins no case", MF_OP_BEGINS_WITH_NO_CASE, {Field(T_TEXT, F_STRING), Text("AB")}, 1, abc},
        {"ends", MF_OP_ENDS_WITH, {Field(T_TEXT, F_STRING), Text("bc")}, 1, abc},
        {"ends no case", MF_OP_ENDS_WITH_NO_CASE, {Field(T_TEXT, F_STRING), Text("BC")}, 1, abc},
        {"equal no case", MF_OP_EQUAL_NO_CASE, {Field(T_TEXT, F_STRING), Text("ABC")}, 1, abc},
        {"equal no case needs the length",
         MF_OP_EQUAL_NO_CASE,
         {Field(T_TEXT, F_STRING), Text("AB")},
         0,
         abc},
        {"longer prefix", MF_OP_BEGINS_WITH, {Field(T_TEXT, F_STRING), Text("abcd")}, 0, abc},
        {"bytes end", MF_OP_ENDS_WITH, {Field(T_BUFFER, F_BUFFER), Literal(T_BUFFER, {{"hex", "0807"}})}, 1},
        {"within span", MF_OP_IN_TIME_SPAN, {time, u64(1, 125'000'000), u64(39, 2500)}, 1, at100},
        {"beyond span", MF_OP_IN_TIME_SPAN, {time, u64(1, 125'000'000), u64(39, 2499)}, 0, at100},
        {"earlier within span", MF_OP_IN_TIME_SPAN, {time, u64(1, 75'000'000), u64(39, 2500)}, 1, at100},
        {"earlier after", MF_OP_IN_TIME_SPAN_AFTER, {time, u64(1, 75'000'000), u64(39, 2500)}, 0, at100},
        {"same time", MF_OP_IN_TIME_SPAN_AFTER, {time, u64(1, 100'000'000), u64(39, 0)}, 1, at100},
        {"short span", MF_OP_IN_TIME_SPAN, {time, u64(1, 1), Literal(39, {{"u32", 1}})}, -1, at100},
        {"masked",
         MF_OP_MASKED_EQUAL,
         {Field(T_U16, F_U16, 2), Literal(T_U16, {{"u16", 0x1274}}), Literal(18, {{"u16", 0xFF0F}})},
         1,
         masked},
        {"masked differs",
         MF_OP_MASKED_EQUAL,
         {Field(T_U16, F_U16, 2), Literal(T_U16, {{"u16", 0x1274}}), Literal(18, {{"u16", 0xFFFF}})},
         0,
         masked},
        {"short mask",
         MF_OP_MASKED_EQUAL,
         {Field(T_U16, F_U16, 2), Literal(T_U16, {{"u16", 0x1274}}), Literal(18, {{"u8", 0xFF}})},
         -1,
         masked},
        {"field as text",
         MF_OP_LENGTH_EQUAL,
         {{{"source", 5}, {"fieldType", 8}, {"record", {{"length", 4}, {"field", F_U32}}}},
          Literal(8, {{"u32", 16}})},
         1},
        {"negative field as text",
         MF_OP_STRING_DFA,
         {{{"source", 5}, {"fieldType", 8}, {"record", {{"length", 4}, {"field", F_U32}}}},
          InlineDfa(Utf16Dfa("-5"))},
         1,
         negative},
        {"string dfa", MF_OP_STRING_DFA, {Field(T_TEXT, F_STRING), InlineDfa(Utf16Dfa("c.d"))}, 1},
        {"string dfa misses", MF_OP_STRING_DFA, {Field(T_TEXT, F_STRING), InlineDfa(Utf16Dfa("x.*"))}, 0},
        {"binary dfa",
         MF_OP_BINARY_DFA,
         {Field(T_BUFFER, F_BUFFER), InlineDfa(BinaryDfa("\\x09\\x08\\x07"))},
         1},
        {"dfa of an absent field",
         MF_OP_BINARY_DFA,
         {Field(T_BUFFER, F_BUFFER_16), InlineDfa(BinaryDfa(".*"))},
         -1},
    };
    for (const OperationRow &row : rows) {
        SCOPED_TRACE(row.Name);
        auto [plain, negated] = Answers(row.Operation, row.Values, row.Event);
        EXPECT_EQ(plain, row.Result == 1 ? 1 : 0);
        EXPECT_EQ(negated, row.Result == 0 ? 1 : 0);
    }
}

TEST_F(MultiFilterTest, LargeValuesAndTheOracleOfContains)
{
    // A 70 KiB command line: no length is cut to 16 bits.
    FilterEventValues large;
    large.Buffer.assign(70 * 1024, 'a');
    large.Buffer.back() = 'z';
    MultiFilter *contains =
        Make(Block(MF_OP_CONTAINS, {Field(T_BUFFER, F_BUFFER), Literal(T_BUFFER, {{"hex", "617a"}})}));
    ASSERT_NE(contains, nullptr);
    EXPECT_EQ(Evaluate(contains, large), 1);
    MultiFilter *length =
        Make(Block(MF_OP_LENGTH_EQUAL, {Field(T_BUFFER, F_BUFFER), Literal(8, {{"u32", 70 * 1024}})}));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(Evaluate(length, large), 1);

    // Random texts over units that fold into each other (bit 5) against a reference search.
    std::mt19937 random(38);
    const std::u16string alphabet = u"aAbB@`[{\u00e9\u00c9\u0430\u0410";
    auto fold = [](std::u16string text) {
        for (char16_t &unit : text) {
            unit |= 0x20;
        }
        return text;
    };
    for (int round = 0; round < 2000; round++) {
        std::u16string text, pattern;
        const size_t textLength = random() % 40;
        const size_t patternLength = random() % (round % 10 == 0 ? 200 : 5);
        for (size_t i = 0; i < textLength; i++) {
            text += alphabet[random() % alphabet.size()];
        }
        for (size_t i = 0; i < patternLength; i++) {
            pattern += alphabet[random() % alphabet.size()];
        }
        for (uint8_t operation : {MF_OP_CONTAINS, MF_OP_CONTAINS_NO_CASE}) {
            const bool noCase = operation == MF_OP_CONTAINS_NO_CASE;
            const bool expected =
                noCase ? std::u16string_view(fold(text)).find(fold(pattern)) != std::u16string_view::npos
                       : std::u16string_view(text).find(pattern) != std::u16string_view::npos;
            MfValue values[2];
            values[0].Data = text.data();
            values[0].Length = values[0].Capacity = uint32_t(text.size() * 2);
            values[0].Type = T_TEXT;
            values[1].Data = pattern.data();
            values[1].Length = values[1].Capacity = uint32_t(pattern.size() * 2);
            values[1].Type = T_TEXT;
            uint8_t result = 2;
            ASSERT_EQ(MfEvaluateFilterOperation(operation, values, 2, &result), STATUS_SUCCESS);
            ASSERT_EQ(result, expected ? 1 : 0) << "round " << round;
        }
    }
}

TEST_F(MultiFilterTest, ModelAndCorrelatorValues)
{
    const Json key = Literal(T_U32, {{"u32", 7}});
    const Json smQuery = {{"source", 0}, {"fieldType", T_BUFFER}, {"record", {{"query", 4}, {"key", key}}}};
    m_Model->Answers[4] = ModelAnswer{std::nullopt, std::vector<uint8_t>{1, 2, 3}};
    auto [equal, notEqual] = Answers(MF_OP_EQUAL, {smQuery, Literal(T_BUFFER, {{"hex", "010203"}})});
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(notEqual, 0);
    EXPECT_EQ(m_Model->Values, (std::vector<std::vector<uint8_t>>{{7, 0, 0, 0}}));
    m_Model->Answers[4] = ModelAnswer{};
    auto [noRow, noRowNegated] = Answers(MF_OP_EXIST, {smQuery});
    EXPECT_EQ(noRow, 0);
    EXPECT_EQ(noRowNegated, 1);
    auto [compared, comparedNegated] = Answers(MF_OP_EQUAL, {smQuery, Literal(T_BUFFER, {{"hex", "01"}})});
    EXPECT_EQ(compared, 0);
    EXPECT_EQ(comparedNegated, 0);

    const Json parameters = Json::array({Field(T_U32, F_U32, 4), key});
    auto cmWith = [&](const Json &with, uint8_t type, uint16_t valueType, uint16_t index) {
        return Json{{"source", 6},
                    {"fieldType", valueType},
                    {"record",
                     {{"queryType", type},
                      {"containerId", 9},
                      {"indexSpecification", 1},
                      {"index", index},
                      {"dimension", 1},
                      {"parameters", with}}}};
    };
    auto cm = [&](uint8_t type, uint16_t valueType, uint16_t index = 0) {
        return cmWith(parameters, type, valueType, index);
    };
    CannedCorrelators::Instance instance;
    instance.State = 3;
    instance.Accumulators[2] = 40;
    instance.Data[{5, 1}] = {T_BUFFER, {0xAB, 0xCD}};
    m_Correlators->Instances[{9, {{4, 3, 2, 1}, {7, 0, 0, 0}}}] = instance;
    EXPECT_EQ(Answers(MF_OP_EXIST, {cm(MF_CM_EXISTS, 21)}).first, 1);
    EXPECT_EQ(Answers(MF_OP_EQUAL, {cm(MF_CM_STATE, 29), Literal(29, {{"u16", 3}})}).first, 1);
    EXPECT_EQ(Answers(MF_OP_ABOVE, {cm(MF_CM_ACCUMULATOR, 39, 2), Literal(39, {{"u64", 39}})}).first, 1);
    EXPECT_EQ(Answers(MF_OP_EQUAL, {cm(MF_CM_DATA, T_BUFFER, 5), Literal(T_BUFFER, {{"hex", "abcd"}})}).first,
              1);
    FilterEventValues otherKey;
    otherKey.U32 = 1;
    EXPECT_EQ(Answers(MF_OP_EXIST, {cm(MF_CM_EXISTS, 21)}, otherKey), (std::pair<uint8_t, uint8_t>{0, 1}));
    EXPECT_EQ(
        Answers(MF_OP_EQUAL, {cm(MF_CM_DATA, T_BUFFER, 5), Literal(T_BUFFER, {{"hex", "abcd"}})}, otherKey),
        (std::pair<uint8_t, uint8_t>{0, 0}));
    // Without parameters: the instance without a key, which 8103 does not ask for.
    m_Correlators->Instances[{9, {}}] = instance;
    EXPECT_EQ(Answers(MF_OP_EXIST, {cmWith(Json::array(), MF_CM_EXISTS, 21, 0)}),
              ByRelease(std::pair<uint8_t, uint8_t>{1, 0}, std::pair<uint8_t, uint8_t>{0, 0}));
}

// A string-DFA set file of one DFA.
std::vector<uint8_t> PatternFile(const std::vector<uint8_t> &dfa,
                                 uint16_t format = ChannelFiles::kStringDfaSetFormat)
{
    return ChannelFiles::StringDfaSetFile({{1, dfa}}, ChannelFiles::Header{PATTERN_CHANNEL, format}).File;
}

TEST_F(MultiFilterTest, ChannelPatternSetsAreSwappedWhole)
{
    MultiFilter *filter = Make(Block(MF_OP_STRING_DFA, {Field(T_TEXT, F_STRING), ChannelDfa(std::nullopt)}));
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(Evaluate(filter), 0) << "no pattern set yet";
    std::vector<uint8_t> matching = PatternFile(Utf16Dfa("cmd"));
    ASSERT_EQ(filter->ProcessingChannelFile(m_Filters, PATTERN_CHANNEL, matching.data(), matching.size()),
              STATUS_SUCCESS);
    EXPECT_EQ(Evaluate(filter), 1);

    struct Row {
        const char *Name;
        std::vector<uint8_t> File;
        const char *Message;
    };
    std::vector<uint8_t> truncated = PatternFile(Utf16Dfa("x"));
    truncated.resize(27);
    std::vector<uint8_t> corrupt = PatternFile(Utf16Dfa("x"));
    corrupt.back() ^= 0xFF;
    corrupt[corrupt.size() - 30] ^= 0xFF;
    const std::vector<Row> rows = {
        {"format 4", PatternFile(Utf16Dfa("x"), 4), "Unsupported format id 4."},
        {"short", truncated, "Channel file of 27 bytes refused."},
        {"no valid dfa", PatternFile(std::vector<uint8_t>(64)), "Fixup and validation of DFA blob failed."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        EXPECT_LT(filter->ProcessingChannelFile(m_Filters, PATTERN_CHANNEL, row.File.data(), row.File.size()),
                  0);
        EXPECT_TRUE(Logged(row.Message)) << TraceLog();
        EXPECT_EQ(Evaluate(filter), 1) << "the previous set stays";
    }

    // A filter without a channel source ignores channel files.
    MultiFilter *inline_ =
        Make(Block(MF_OP_STRING_DFA, {Field(T_TEXT, F_STRING), InlineDfa(Utf16Dfa("zz"))}));
    ASSERT_NE(inline_, nullptr);
    EXPECT_EQ(inline_->ProcessingChannelFile(m_Filters, PATTERN_CHANNEL, matching.data(), matching.size()),
              STATUS_SUCCESS);
    EXPECT_TRUE(Logged("Operation not defined for non-dynamic channel"));
    EXPECT_EQ(Evaluate(inline_), 0);

    // The default pattern set serves until a file arrives.
    MultiFilter *fallback =
        Make(Block(MF_OP_STRING_DFA, {Field(T_TEXT, F_STRING), ChannelDfa(Utf16Dfa("c.*"))}));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(Evaluate(fallback), 1);
}

TEST_F(MultiFilterTest, EvaluationsSeeOneWholePatternSetWhileSetsAreSwapped)
{
    MultiFilter *filter = Make(Block(MF_OP_STRING_DFA, {Field(T_TEXT, F_STRING), ChannelDfa(std::nullopt)}));
    ASSERT_NE(filter, nullptr);
    const std::vector<uint8_t> sets[2] = {PatternFile(Utf16Dfa("cmd")), PatternFile(Utf16Dfa("c[a-z]*x"))};
    ASSERT_EQ(filter->ProcessingChannelFile(m_Filters, PATTERN_CHANNEL, sets[0].data(), sets[0].size()),
              STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> passed{0}, failed{0};
    std::atomic<int> evaluating{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            IEvent *event = Event({});
            DispatchContext dispatch{m_Filters, nullptr};
            // A bounded number each: the lock lets readers in while others read, so endless readers
            // would hold the writer off.
            for (int i = 0; i < 3000 && !stop.load(); i++) {
                (filter->Evaluate(&dispatch, event) != 0 ? passed : failed)++;
                if (i == 0) {
                    evaluating++;
                }
            }
            event->Release();
        });
    }
    // The swaps start once every reader is evaluating (threads start late on a loaded machine).
    while (evaluating.load() < 8) {
        std::this_thread::yield();
    }
    // After each swap this thread's own evaluation gives the new set's answer.
    IEvent *event = Event({});
    DispatchContext dispatch{m_Filters, nullptr};
    for (int swap = 1; swap <= 100; swap++) {
        const std::vector<uint8_t> &file = sets[swap % 2];
        ASSERT_EQ(filter->ProcessingChannelFile(m_Filters, PATTERN_CHANNEL, file.data(), file.size()),
                  STATUS_SUCCESS);
        EXPECT_EQ(filter->Evaluate(&dispatch, event), swap % 2 == 0 ? 1 : 0);
    }
    event->Release();
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_GT(passed.load() + failed.load(), 0U);
}

TEST_F(MultiFilterTest, InterfacesAndPushedModel)
{
    IObject *object = nullptr;
    ASSERT_EQ(MultiFilterFactory(nullptr, &object), STATUS_SUCCESS);
    for (uint32_t id :
         {IID_IObject, IID_IFilter, IID_IReceiveInterface, IID_IConfigurable2, IID_IChannelFileConsumer}) {
        void *found = nullptr;
        EXPECT_EQ(object->QueryInterface(id, &found), STATUS_SUCCESS) << id;
        object->Release();
    }
    void *none = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IConfigurable, &none), STATUS_NOINTERFACE);
    auto *filter = dynamic_cast<MultiFilter *>(object);
    EXPECT_EQ(filter->ReceiveInterface(CLSID_Uid, IID_ISituationalModelQuery, m_Model),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Unexpected ClassId(800003fd) or InterfaceId(000007d1)."));
    EXPECT_EQ(filter->ReceiveInterface(CLSID_SituationalModel, IID_ISituationalModelQuery,
                                       static_cast<ISituationalModelQuery *>(m_Model)),
              STATUS_SUCCESS);
    EXPECT_EQ(filter->AbortSetConfiguration(), STATUS_SUCCESS);
    m_Model->AddRef();
    EXPECT_EQ(m_Model->Release(), 1) << "abort releases the model";
    EXPECT_EQ(object->Release(), 0);
}

} // namespace
