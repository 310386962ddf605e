// What the event-record tests share: the fixture (a stand-in bus over the test manifest, a trace
// log per test, and the check that no object outlives a test), readers of stored values, tag
// collections made by a real tag set, and events made by the real record and handed to an actor.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EventRecordSource.h"
#include "FieldValue.h"
#include "IEventBus.h"
#include "ITagSet.h"
#include "MakePopulatedEvent.h"
#include "StandInBus.h"
#include "TraceLogTest.h"

class EventRecordTest : public TraceLogTest {
protected:
    EventRecordTest() = default;
    // A fixture over a configuration of the test's own.
    explicit EventRecordTest(const Json &source) : m_Bus(source) {}

    void SetUp() override;
    void TearDown() override;

    // A status as %!STATUS! prints it.
    static std::string StatusText(STATUS status);
    // A collection of a new set holding one tag, with one reference that the test drops at its end
    // (and checks to be the last).
    ITagCollection *NewTagCollection();

    StandInBus m_Bus{EventRecordTestSource()};

private:
    std::vector<IObject *> m_Collections;
    int32_t m_LiveAtStart = 0;
};

// A counted string over text that the test keeps.
inline UNICODE_STRING Text(std::u16string &text)
{
    auto bytes = USHORT(text.size() * sizeof(char16_t));
    return UNICODE_STRING{bytes, bytes, text.data()};
}

inline std::u16string TextOf(const void *field)
{
    const auto *string = static_cast<const UNICODE_STRING *>(field);
    return std::u16string(string->Buffer, string->Length / sizeof(char16_t));
}

inline std::vector<uint8_t> BytesOf(const void *field)
{
    const auto *buffer = static_cast<const FieldBuffer *>(field);
    const auto *bytes = static_cast<const uint8_t *>(buffer->Data);
    return std::vector<uint8_t>(bytes, bytes + buffer->Length);
}

template <class T> T ScalarOf(const void *field)
{
    T value;
    std::memcpy(&value, field, sizeof(value));
    return value;
}

// A collection holding a private copy of a new set's tags, with one reference for the caller.
ITagCollection *MakeTagCollection(const std::vector<TagValue> &tags);

// The same without an owner; null (and a test failure) when the record refuses the fields.
IEvent *PopulatedEvent(IEventBus *bus, uint32_t eventId, const FieldPair *fields);

// Hands the event to the actor as the bus does, dropping the caller's reference, and returns what
// the actor threw on the bus (which keeps throws) meanwhile.
std::vector<IEvent *> DeliverEvent(StandInBus &bus, IActor *actor, IEvent *event);
