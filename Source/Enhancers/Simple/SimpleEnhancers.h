// Three enhancers that each add one field to every event the bus routes to them: a configured
// text (ConstantEnhancer, class 0x080003EA), a fresh random 16-byte request id in field 716
// (SensorRequestIdEnhancer, 0x080003EC) and the current time (TimeStampEnhancer, 0x080003EE).
// They read only configuration fixed before their bus goes live and keep no state between
// events, so any number of dispatch threads may run them at once. A failure is logged and the
// event goes on unchanged; the bus reads no status from them.
#pragma once

#include <cstdint>

#include "ComponentContracts.h"
#include "ConfigBlockCheck.h"
#include "IEventBus.h"
#include "UnalignedFields.h"

inline constexpr uint32_t FIELD_ID_SENSOR_REQUEST_ID = 716;
inline constexpr uint16_t CONSTANT_ENHANCER_FIELD_TYPE = 0xA006;

#pragma pack(push, 1)
struct ConstantEnhancerConfig {
    Le16 Version; // 1
    Le16 FieldId;
    Le16 TextLength; // bytes of UTF-16, no terminator
    ConfigPointer<WCHAR> Text;
};
struct TimeStampEnhancerConfig {
    Le16 Version; // 1, not read
    Le16 FieldId;
};
#pragma pack(pop)
static_assert(sizeof(ConstantEnhancerConfig) == 14 && sizeof(TimeStampEnhancerConfig) == 4);

// The checks of a ConstantEnhancer block: size, version 1, a described field of type 0xA006, and
// the text inside the configuration. 0xE0000002 with the reason logged.
STATUS CheckConstantEnhancerBlock(const void *config, size_t size, const BlockCheckEnvironment &environment);
// A TimeStampEnhancer block holds at least the field id: 0xE0000002 for a null or shorter one.
STATUS CheckTimeStampEnhancerBlock(const void *config, size_t size);

class ConstantEnhancer : public Implements<IActor, IConfigurable2> {
public:
    explicit ConstantEnhancer(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Checks the block and takes it at once; the text stays in the block.
    STATUS PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                   IEventBus *bus) override;
    STATUS SetConfiguration(const void *config, size_t size, ComponentContext *context) override;
    // Forgets the configuration.
    STATUS AbortSetConfiguration() override;

protected:
    ~ConstantEnhancer() override = default;

private:
    uint16_t m_FieldId = 0;
    UNICODE_STRING m_Text = {};
    const UNICODE_STRING *m_Value = nullptr;
};

class SensorRequestIdEnhancer : public Implements<IActor> {
public:
    explicit SensorRequestIdEnhancer(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~SensorRequestIdEnhancer() override = default;
};

class TimeStampEnhancer : public Implements<IActor, IConfigurable> {
public:
    explicit TimeStampEnhancer(ComponentContext *owner) : ObjectBase(owner) {}

    STATUS QueryInterface(uint32_t interfaceId, void **object) override;
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;
    // Takes the field id; the version is not read.
    STATUS SetConfiguration(const void *config, size_t size) override;

protected:
    ~TimeStampEnhancer() override = default;

private:
    uint16_t m_FieldId = 0;
};
