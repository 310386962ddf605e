// The billing events of a cloud connection report: the billing type the control tool stored, and
// the machine's size.
#include <unistd.h>

#include "EventThrow.h"
#include "HardwarePropertyRead.h"
#include "HostServices.h"
#include "InstanceMetadataActor.h"
#include "Rtl.h"
#include "SimpleStore.h"
#include "Trace.h"

namespace {
// Billing types the cloud knows; any other stored value is sent beside type 0.
constexpr uint32_t BILLING_TYPE_LAST_KNOWN = 1;

constexpr ThrowMessages BILLING_UPDATED_MESSAGES = {FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!",
                                                    "Could not fast populate BillingUpdated: %!STATUS!"};
constexpr ThrowMessages BILLING_METRICS_MESSAGES = {FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!",
                                                    "Could not fast populate BillingMetrics: %!STATUS!"};
} // namespace

// Stored 0 or 1 is sent as the type alone; stored 7 is sent as type 0 together with the stored
// value 7. A missing key counts as type 0, while any other read failure sends nothing.
void ThrowBillingUpdated(IEventBus *bus)
{
    static const UNICODE_STRING BILLING_TYPE_KEY = RtlConstantString(u"BT");
    uint32_t stored = 0;
    uint32_t length = sizeof(stored);
    STATUS status = GetSimpleStoreValue(&BILLING_TYPE_KEY, &stored, &length);
    if (status == STATUS_NOT_FOUND) {
        stored = 0;
    } else if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not read billing type from the simple store: %!STATUS!",
                 status);
        return;
    }
    // A separate variable, because an unknown value must be sent unchanged beside a type that is
    // set to 0.
    uint32_t type = stored;
    // The pairs hold addresses, not values, so the change to type further down still reaches the
    // event; both variables must live until PopulateAndThrow returns.
    auto fields = EventFields(BILLING_FIELD_TYPE, &type, BILLING_FIELD_STORED_VALUE, &stored);
    if (stored <= BILLING_TYPE_LAST_KNOWN) {
        // The list is passed without a count; this empty pair ends it after the type, which drops
        // the stored value.
        fields[1] = FieldPair{0, nullptr};
    } else {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Unknown billing type value found in the simple store: %u",
                 stored);
        type = 0;
    }
    (void)PopulateAndThrow(bus, EVENT_ID_BILLING_UPDATED, fields.data(), ThrowMode::Queued,
                           BILLING_UPDATED_MESSAGES);
}

// All or nothing: the event is thrown only when both the processor count and the memory size were
// read and are above zero.
void ThrowBillingMetrics(IEventBus *bus)
{
    IHardwareProperty *hardware = nullptr;
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()),
                                                 CLSID_HardwareInfoManager, IID_IHardwareProperty,
                                                 reinterpret_cast<void **>(&hardware));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not create IHardwareProperty: %!STATUS!", status);
        return;
    }
    uint64_t memory = 0;
    // The result is kept instead of acted on at once, so the hardware object is released on every
    // path and a bad processor count is still logged when the memory read fails.
    const bool haveMemory = ReadHardwareProperty(hardware, HW_PROPERTY_TOTAL_MEMORY, &memory, sizeof(memory),
                                                 "Failed to get total memory: %!STATUS!");
    hardware->Release();
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; mapping that to 0 lets one check cover it and keeps it from
    // turning into a huge unsigned count.
    const uint32_t processors = online > 0 ? uint32_t(online) : 0;
    if (processors == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid processor count: %u", processors);
        return;
    }
    // No trace here: the read above was given its own failure message.
    if (!haveMemory) {
        return;
    }
    if (memory == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid total memory: %llu",
                 static_cast<unsigned long long>(memory));
        return;
    }
    const auto fields =
        EventFields(BILLING_FIELD_PROCESSORS, &processors, BILLING_FIELD_TOTAL_MEMORY, &memory);
    (void)PopulateAndThrow(bus, EVENT_ID_BILLING_METRICS, fields.data(), ThrowMode::Queued,
                           BILLING_METRICS_MESSAGES);
}
