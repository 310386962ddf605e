/*
 * Answers a request by building a completion event from three fields and throwing it on the bus.
 * When the populating object or the event can't be made, it logs that and the request goes
 * unanswered.
 */
#include "ContainmentCompletion.h"

#include <ctime>

#include "HostServices.h"
#include "Trace.h"

namespace {
constexpr uint32_t FIELD_CLOUD_REQUEST_ID = 600;
constexpr uint32_t FIELD_TIME = 1;
constexpr uint32_t FIELD_STATUS = 4;

// The real-time clock in 100-ns units since 1601-01-01.
uint64_t SystemTime()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // For example, 1.5 s after the start of 1970 gives 10000000 + 5000000 units, plus the offset
    // from 1601 to 1970.
    return uint64_t(now.tv_sec) * 10000000u + uint64_t(now.tv_nsec) / 100u + 116444736000000000ull;
}
} // namespace

void ThrowContainmentCompletion(IEventBus *bus, IEvent *request, uint32_t eventId, STATUS status)
{
    IPopulateEvent *populate = nullptr;
    STATUS created =
        HostServices::CreateInstance(static_cast<ComponentContext *>(bus->GetOwner()), CLSID_PopulateEvent,
                                     IID_IPopulateEvent, reinterpret_cast<void **>(&populate));
    if (QV_FAILED(created)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't instantiate IPopulateEvent: %!STATUS!", created);
        return;
    }
    const uint64_t now = SystemTime();
    const uint32_t value = uint32_t(status);
    // The list ends at the entry with id 0. Its pointers lead to locals and into the request, so
    // both must live until FastPopulate returns.
    const FieldPair fields[] = {{FIELD_CLOUD_REQUEST_ID, request->GetFieldPointer(FIELD_CLOUD_REQUEST_ID)},
                                {FIELD_TIME, &now},
                                {FIELD_STATUS, &value},
                                {0, nullptr}};
    IEvent *completion = nullptr;
    STATUS populated = populate->FastPopulate(eventId, bus, &completion, fields);
    if (QV_FAILED(populated)) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Couldn't fast populate response: %!STATUS!", populated);
    } else {
        bus->QVThrow(completion);
    }
    populate->Release();
}
