// What the enhancers' tests share: a configuration whose one event type has an optional field of
// every type an enhancer reads or writes, and a fixture over it (the event-record fixture: a
// stand-in bus answering from that configuration's manifest, a trace log per test, no object
// outliving a test) that makes real event records, hands them to an enhancer as the bus does and
// reads back the fields.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "StandInChannelRegistry.h"
#include "TestComponentManager.h"

// Field ids of the configuration, by FieldType.
enum EnhancerFieldId : uint16_t {
    EF_TIME = 1,         // 0x0001, 8 bytes
    EF_NUMBER = 20,      // 0x0008, 4 bytes
    EF_PORT = 21,        // 0x000B, 2 bytes
    EF_KIND = 22,        // 0x0003, 4 bytes
    EF_FLAGS = 23,       // 0x000C, 1 byte
    EF_BIG = 24,         // 0x0002, 8 bytes
    EF_ADDRESS = 25,     // 0x0019, an IPv4 address in 4 bytes
    EF_ADDRESS6 = 26,    // 0xD01A, an IPv6 address in a 16-byte buffer
    EF_HANDLE = 27,      // 0x000A, 8 bytes
    EF_SIZELESS = 28,    // 0x0006, no size
    EF_PATH = 30,        // 0xA006, counted strings
    EF_NAME = 31,        //
    EF_RESULT = 32,      //
    EF_RESULT2 = 33,     //
    EF_LONG_PATH = 40,   // 0xC02A, long strings
    EF_LONG_RESULT = 41, //
    EF_VALUE = 50,       // 0x0008
    EF_BYTE = 51,        // 0x000B
    EF_HIGH = 52,        // 0x0008
    EF_BUFFER = 60,      // 0xD01F
    EF_CONSTANT = 503,   // 0xA006
    EF_REQUEST_ID = 716, // 0xD01F
    EF_TIME_736 = 736,   // 0x0001
    EF_UNKNOWN = 900,    // beyond the manifest's field table
};

inline constexpr uint32_t EE_SUBJECT = 0x30000100;

// The configuration, with the given receivers ({"class": ..., "block": {...}}, block layouts of
// tools/configc/layouts) after the one its route needs.
Json EnhancerTestSource(const Json &receivers = Json::array());

// A field's value for Event: (field id, pointer to the value as IEvent hands it out).
using FieldValues = std::vector<FieldPair>;

class EnhancerTest : public EventRecordTest {
protected:
    explicit EnhancerTest(const Json &receivers = Json::array())
        : EventRecordTest(EnhancerTestSource(receivers))
    {}

    // The compiled block of the i-th of the test's receivers, inside the bus's configuration.
    std::span<const uint8_t> Block(size_t receiver);
    // A copy of it, for damaging one field; pointers still lead into the configuration.
    std::vector<uint8_t> BlockCopy(size_t receiver)
    {
        std::span<const uint8_t> block = Block(receiver);
        return std::vector<uint8_t>(block.begin(), block.end());
    }

    // A completed record of the subject type with the fields set.
    IEvent *Event(const FieldValues &fields);
    // The actor takes the event as the bus hands it over; the test keeps its own reference and
    // releases it at the test's end.
    IEvent *Deliver(IActor *actor, IEvent *event);
    void TearDown() override;

    // The written field as text, or "<absent>".
    static std::u16string Text(IEvent *event, uint16_t fieldId);
    static bool Has(IEvent *event, uint16_t fieldId) { return event->GetFieldPointer(fieldId) != nullptr; }

private:
    std::vector<IEvent *> m_Events;
};

// For enhancers fed by a content channel: the channel processor's registry is a stand-in the test
// delivers files through; enhancers made by Make live until the test's end.
class ChannelEnhancerTest : public EnhancerTest {
protected:
    explicit ChannelEnhancerTest(const Json &receivers) : EnhancerTest(receivers) {}

    void SetUp() override;
    void TearDown() override;

    // A new instance by the class table's factory form.
    template <class T> T *Make(STATUS (*factory)(ComponentContext *, IObject **))
    {
        IObject *object = nullptr;
        EXPECT_EQ(factory(nullptr, &object), STATUS_SUCCESS);
        m_Made.push_back(object);
        return dynamic_cast<T *>(object);
    }
    // An event holding the text in field EF_PATH.
    IEvent *Path(const std::u16string &path);
    // The file to the consumers of the channel, on the fixture's bus, as the processor hands it on.
    void DeliverFile(uint32_t channel, const std::vector<uint8_t> &file);
    // Four threads each hand 100 events holding the path to the enhancer while the two files of
    // the channel are delivered in turn, 50 times (the first also before the threads start). The
    // events, for the test to check that each got what one file or the other makes.
    std::vector<IEvent *> EnhanceWhileSwapping(IActor *enhancer, const std::u16string &path, uint32_t channel,
                                               const std::vector<uint8_t> (&files)[2]);

    StandInChannelRegistry *m_Registry = nullptr;

private:
    TestComponentManager *m_Components = nullptr;
    std::vector<IObject *> m_Made;
    std::vector<std::unique_ptr<std::u16string>> m_Texts;
    std::vector<std::unique_ptr<UNICODE_STRING>> m_Strings;
};

// A counted string over text the caller keeps.
inline UNICODE_STRING Counted(const std::u16string &text)
{
    auto bytes = USHORT(text.size() * sizeof(char16_t));
    return UNICODE_STRING{bytes, bytes, const_cast<char16_t *>(text.data())};
}
