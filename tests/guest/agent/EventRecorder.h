// A receiver of the guest tier's recording agent: writes one line per event it is routed to
// RECORDED_EVENTS_PATH, "ID NAME FIELD=VALUE..." with tabs between the items, so that the guest's
// shell suites can check what the agent publishes. Scalars are written in decimal, texts as UTF-8
// (tab, line feed and backslash escaped), buffers in hex; fields the event lacks are left out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ComponentModel.h"
#include "IEvent.h"
#include "IEventBus.h"

inline constexpr uint32_t CLSID_EventRecorder = 0x04000FE0;
inline constexpr char RECORDED_EVENTS_PATH[] = "/var/log/tavrin-recorded-events.log";

// The name of an event id the configuration names, or null (generated from its event list).
const char *RecordedEventName(uint32_t eventId);

class EventRecorder : public Implements<IActor> {
public:
    explicit EventRecorder(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS Initialize();

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

    // The line of an event, without its line feed.
    static std::string FormatEvent(IEventBus *bus, IEvent *event);

protected:
    ~EventRecorder() override;

private:
    int m_File = -1;
};
