// A stand-in event bus for tests of event records and of the components that throw them: it
// answers the event-type and field questions from the manifest of a configuration compiled from
// the given source, as the real bus does, and refuses every throw with 0xC0000002 unless the test
// asked it to keep what is thrown (or derives from it to take throws, as RecordingBus.h does). It
// lives on the test's stack and is never released.
#pragma once

#include <memory>
#include <vector>

#include "ConfigSample.h"
#include "IEventBus.h"

// Field ids of the test configuration: one of every kind of FieldType.
enum TestFieldId : uint32_t {
    F_TIME = 1,       // 0x0001, 8 bytes (also the hook header's time stamp)
    F_UPID = 2,       // 0x0002, 8 bytes
    F_UTID = 3,       // 0x0002, 8 bytes
    F_U32 = 10,       // 0x0003, 4 bytes
    F_U16 = 11,       // 0x000B, 2 bytes
    F_U8 = 12,        // 0x000C, 1 byte
    F_STRING = 15,    // 0xA006, a counted string
    F_BUFFER = 20,    // 0xD01F, a buffer
    F_BUFFER_16 = 21, // 0x8029, buffer-like
    F_TAGS = 30,      // 0x8817, a tag collection
    F_OTHER_SET = 31, // 0x0801, a collection that cannot be stored
    F_SIZELESS = 32,  // 0x0006, a type without a size
    F_UNTYPED = 33,   // type 0
    F_UNKNOWN = 90,   // beyond the manifest's field table
};

// Event ids of the test configuration.
enum TestEventId : uint32_t {
    E_EVERY_KIND = 0x30000001, // every storable field; F_TAGS and F_BUFFER_16 optional
    E_HOOK = 0x30000002,       // F_TIME, F_UPID, F_UTID, then F_U32 optional
    E_THREE = 0x30000003,      // F_U32, F_U16, F_U8, all mandatory
    E_EMPTY = 0x30000004,      // no fields
    E_OPTIONAL = 0x30000005,   // F_U32 optional
    E_ODD = 0x30000006,        // F_OTHER_SET, F_SIZELESS, F_UNTYPED, all optional
    E_UNLISTED = 0x30000099,   // not in the manifest
};

// A configuration with the fields and event types above.
Json EventRecordTestSource();

class ManifestBus : public Implements<IEventBus> {
public:
    explicit ManifestBus(const Json &source = EventRecordTestSource());
    ~ManifestBus() override;

    const EventInfoManifest &Manifest() const { return m_Copy->Root().Manifest; }

    // From now on a throw succeeds and the bus keeps the event (with the reference the throw hands
    // over) until ReleaseThrown or its own end.
    void KeepThrows() { m_KeepThrows = true; }
    const std::vector<IEvent *> &Thrown() const { return m_Thrown; }
    void ReleaseThrown();

    STATUS QVThrow(IEvent *event) override;
    STATUS ThrowImmediate(IEvent *event) override;
    STATUS QVAsyncEventThrow(IEvent *event, uint32_t queueIndex) override;
    uint8_t IsThrowInProgress() override;
    STATUS IsEventNeeded(uint32_t eventId) override;
    STATUS GetEventTypeData(uint32_t eventId, uint16_t *fieldCount, const EventFieldEntry **fields) override;
    const FIELD_DATA *GetFieldData(uint32_t fieldId) override;
    STATUS GetEventTypeAttributes(uint32_t eventId, uint8_t *attributeA, uint8_t *attributeB) override;
    uint32_t GetBaseFieldTypeSize(uint16_t fieldType) override;
    STATUS GetFieldSizeByFieldId(uint32_t fieldId, uint32_t *size) override;
    STATUS GetFieldTypeByFieldId(uint32_t fieldId, uint16_t *fieldType) override;
    uint8_t IsOptionalField(IEvent *event, uint32_t fieldId) override;
    STATUS ReservedOperation1() override;
    STATUS ReservedOperation2() override;

private:
    STATUS Keep(IEvent *event);

    std::unique_ptr<FixedUpCopy> m_Copy;
    bool m_KeepThrows = false;
    std::vector<IEvent *> m_Thrown;
};
