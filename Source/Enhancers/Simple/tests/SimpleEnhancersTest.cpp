// The constant, request-id and time-stamp enhancers on real event records: what each writes, the
// refusals of their blocks, and an event that cannot be enhanced.
#include <cstring>

#include "ComponentFactory.h"
#include "EnhancerEvents.h"
#include "EventStandIns.h"
#include "QvFile.h"
#include "SimpleEnhancers.h"

namespace {

// The tests pick blocks by position, so the order here has to match the enumeration below.
Json Receivers()
{
    return Json::parse(R"json([
      {"class": "ConstantEnhancer", "block": {"field": 503, "text": "1007.8.0009403.1"}},
      {"class": "ConstantEnhancer", "block": {"field": 30, "text": ""}},
      {"class": "TimeStampEnhancer", "block": {"field": 736}}
    ])json");
}
enum { CONSTANT, EMPTY_CONSTANT, TIME_736 };

class SimpleEnhancersTest : public EnhancerTest {
protected:
    SimpleEnhancersTest() : EnhancerTest(Receivers()) {}

    // Makes an enhancer through its factory without an owning context. The fixture keeps the
    // reference and the caller only borrows the pointer, so tests must not release it.
    template <class T> T *Make()
    {
        IObject *object = nullptr;
        EXPECT_EQ(PlainFactory<T>(nullptr, &object), STATUS_SUCCESS);
        m_Made.push_back(object);
        return dynamic_cast<T *>(object);
    }
    // The enhancers go before the base fixture is torn down, since a ConstantEnhancer points into
    // a block and was prepared against the fixture's bus.
    void TearDown() override
    {
        for (IObject *object : m_Made) {
            object->Release();
        }
        EnhancerTest::TearDown();
    }

    // The bus matters here because the block check takes its field descriptions from it; the
    // context may be null because the enhancer ignores it.
    STATUS PrepareConstant(ConstantEnhancer *enhancer, const void *block, size_t size)
    {
        return enhancer->PrepareSetConfiguration(block, size, nullptr, &m_Bus);
    }

private:
    std::vector<IObject *> m_Made;
};

TEST_F(SimpleEnhancersTest, ConstantWritesItsText)
{
    ConstantEnhancer *constant = Make<ConstantEnhancer>();
    std::span<const uint8_t> block = Block(CONSTANT);
    ASSERT_EQ(PrepareConstant(constant, block.data(), block.size()), STATUS_SUCCESS);
    ASSERT_EQ(constant->SetConfiguration(block.data(), block.size(), nullptr), STATUS_SUCCESS);
    IEvent *event = Deliver(constant, Event({}));
    EXPECT_EQ(Text(event, EF_CONSTANT), u"1007.8.0009403.1");

    // Here SetConfiguration is left out on purpose of the check: preparing alone makes the
    // enhancer ready. A text of zero length is still a value, not the null that an aborted one
    // hands over.
    ConstantEnhancer *empty = Make<ConstantEnhancer>();
    block = Block(EMPTY_CONSTANT);
    ASSERT_EQ(PrepareConstant(empty, block.data(), block.size()), STATUS_SUCCESS);
    EXPECT_EQ(Text(Deliver(empty, Event({})), EF_PATH), u"");
}

TEST_F(SimpleEnhancersTest, ConstantBlockRefusals)
{
    const WCHAR outside[] = u"elsewhere";
    // Each case spoils one property of a good block, so the checks before it pass and its own
    // message is the one logged. The offsets follow the packed block: version at 0, field id at 2,
    // text length at 4, text pointer at 6, 14 bytes in all, so 13 is one too few. The 16
    // characters of the text make the 32 bytes in the message.
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        const char *message;
    } cases[] = {
        {"13 bytes", [](auto &b) { b.resize(13); }, "ConstantEnhancer config size too small"},
        {"version 2", [](auto &b) { PutAt<uint16_t>(b, 0, 2); },
         "ConstantEnhancer config version unexpected: 2 != 1"},
        {"field the bus does not describe", [](auto &b) { PutAt<uint16_t>(b, 2, EF_UNKNOWN); },
         "GetFieldData(0384) failed"},
        {"field of another type", [](auto &b) { PutAt<uint16_t>(b, 2, EF_NUMBER); },
         "Current version doesn't support non-unicode fields."},
        {"text outside the configuration", [&](auto &b) { PutAt(b, 6, static_cast<const WCHAR *>(outside)); },
         "ConstantEnhancer text of 32 bytes lies outside its configuration"},
        {"text running past the configuration", [](auto &b) { PutAt<uint16_t>(b, 4, 0xFFFE); },
         "ConstantEnhancer text of 65534 bytes lies outside its configuration"},
    };
    for (const Case &c : cases) {
        // Cleared per case, so a message left by an earlier refusal cannot satisfy this one.
        ClearTraceLog();
        // Damage is done to a copy, so the shared block stays good for the next case. The copied
        // text pointer still leads into the original configuration, which is why only the spoiled
        // pointer or length fails the range check.
        std::vector<uint8_t> block = BlockCopy(CONSTANT);
        c.damage(block);
        EXPECT_EQ(PrepareConstant(Make<ConstantEnhancer>(), block.data(), block.size()),
                  STATUS_QV_INVALID_CONTENT)
            << c.name;
        EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << TraceLog();
    }
}

TEST_F(SimpleEnhancersTest, AbortedConstantWritesNothing)
{
    ConstantEnhancer *constant = Make<ConstantEnhancer>();
    std::span<const uint8_t> block = Block(CONSTANT);
    ASSERT_EQ(PrepareConstant(constant, block.data(), block.size()), STATUS_SUCCESS);
    // Aborting sets the value back to null, so the delivery below still succeeds but leaves the
    // event without the field.
    ASSERT_EQ(constant->AbortSetConfiguration(), STATUS_SUCCESS);
    IEvent *event = Deliver(constant, Event({}));
    EXPECT_FALSE(Has(event, EF_CONSTANT));
}

TEST_F(SimpleEnhancersTest, RequestIdsAreFreshSixteenBytes)
{
    SensorRequestIdEnhancer *ids = Make<SensorRequestIdEnhancer>();
    // One enhancer serves both events, so differing ids show that the id is made per event and not
    // per object.
    IEvent *first = Deliver(ids, Event({}));
    IEvent *second = Deliver(ids, Event({}));
    ASSERT_TRUE(Has(first, EF_REQUEST_ID) && Has(second, EF_REQUEST_ID));
    EXPECT_EQ(BytesOf(first->GetFieldPointer(EF_REQUEST_ID)).size(), 16u);
    EXPECT_NE(BytesOf(first->GetFieldPointer(EF_REQUEST_ID)),
              BytesOf(second->GetFieldPointer(EF_REQUEST_ID)));
}

TEST_F(SimpleEnhancersTest, TimeStampsAreTheRealTimeClock)
{
    TimeStampEnhancer *stamps = Make<TimeStampEnhancer>();
    std::span<const uint8_t> block = Block(TIME_736);
    ASSERT_EQ(stamps->SetConfiguration(block.data(), block.size()), STATUS_SUCCESS);
    // The clock is read on both sides of the delivery, so the stamp is bounded without assuming
    // how long the delivery takes.
    const Timestamp before = QvCurrentTime();
    IEvent *event = Deliver(stamps, Event({}));
    const Timestamp after = QvCurrentTime();
    ASSERT_TRUE(Has(event, EF_TIME_736));
    const Timestamp written = ScalarOf<Timestamp>(event->GetFieldPointer(EF_TIME_736));
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    // The scale: 100-ns units since 1601.
    EXPECT_EQ(ToTimestamp(timespec{0, 0}), 116'444'736'000'000'000);
    // One second adds 10,000,000 units, and 250 ns is two and a half units, of which the half is
    // dropped.
    EXPECT_EQ(ToTimestamp(timespec{1, 250}), 116'444'736'010'000'002);

    // Covers both ways to be refused: a null block, and one of 3 bytes where the packed block
    // needs 4.
    for (size_t size : {0, 3}) {
        ClearTraceLog();
        EXPECT_EQ(Make<TimeStampEnhancer>()->SetConfiguration(size ? block.data() : nullptr, size),
                  STATUS_QV_INVALID_CONTENT);
        EXPECT_TRUE(
            Logged("TimeStampEnhancer config of " + std::to_string(size) + " bytes holds no field id"));
    }
}

// An event that does not answer IEnhanceEvent passes unchanged, with one line per enhancer.
TEST_F(SimpleEnhancersTest, EventsWithoutEnhancementPassUnchanged)
{
    ConstantEnhancer *constant = Make<ConstantEnhancer>();
    std::span<const uint8_t> block = Block(CONSTANT);
    ASSERT_EQ(PrepareConstant(constant, block.data(), block.size()), STATUS_SUCCESS);
    // Only the constant enhancer is configured. The other two can go without, because the missing
    // interface stops them before any id, time or field is used.
    IActor *actors[] = {constant, Make<SensorRequestIdEnhancer>(), Make<TimeStampEnhancer>()};
    for (IActor *actor : actors) {
        // Cleared for each actor, so the count of one below holds per enhancer and not for all
        // three together.
        ClearTraceLog();
        IEvent *event = nullptr;
        ASSERT_EQ(MakeStandInEvent(&m_Bus, EE_SUBJECT, {}, &event), STATUS_SUCCESS);
        Deliver(actor, event);
        EXPECT_EQ(LoggedCount("IEnhanceEvent not implemented by event 30000100: STATUS=0xC00002B9"), 1u);
        EXPECT_FALSE(Has(event, EF_CONSTANT) || Has(event, EF_REQUEST_ID) || Has(event, EF_TIME_736));
        // The test made this event itself and so gives up its own reference.
        event->Release();
    }
}

TEST_F(SimpleEnhancersTest, InterfacesAnswered)
{
    struct Case {
        IObject *object;
        std::vector<uint32_t> answered;
    } cases[] = {
        {Make<ConstantEnhancer>(), {IID_IObject, IID_IActor, IID_IConfigurable2}},
        {Make<SensorRequestIdEnhancer>(), {IID_IObject, IID_IActor}},
        {Make<TimeStampEnhancer>(), {IID_IObject, IID_IConfigurable, IID_IActor}},
    };
    for (const Case &c : cases) {
        // IID_IEvent is in the list as an interface that none of them has. IConfigurable and
        // IConfigurable2 are asked for separately, because an enhancer that has one must refuse
        // the other.
        for (uint32_t id : {IID_IObject, IID_IConfigurable, IID_IActor, IID_IConfigurable2, IID_IEvent}) {
            void *found = nullptr;
            const bool answers = std::find(c.answered.begin(), c.answered.end(), id) != c.answered.end();
            EXPECT_EQ(c.object->QueryInterface(id, &found), answers ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED)
                << id;
            EXPECT_EQ(found != nullptr, answers);
            // A successful query adds a reference, which is given back here; the one kept in
            // m_Made stays for TearDown.
            if (found != nullptr) {
                c.object->Release();
            }
        }
    }
}

} // namespace
