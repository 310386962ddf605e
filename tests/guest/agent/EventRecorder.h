// A receiver of the guest tier's recording agent: writes one line per event it is routed to
// RECORDED_EVENTS_PATH, "ID NAME FIELD=VALUE..." with tabs between the items, so that the guest's
// shell suites can check what the agent publishes. Scalars are written in decimal, texts as UTF-8
// (tab, line feed and backslash escaped), buffers in hex, tag sets as their tags in decimal,
// comma-separated; fields the event lacks are left out.
//
// After each ReapProcess it writes a "Sizes" line: the records of the model's first collection
// (the processes), the Uid service's table sizes, the heap bytes of the watched pool tags and the
// resident set, so the suites can see what the agent keeps once processes are gone.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ComponentModel.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "SituationalModel.h"

inline constexpr uint32_t CLSID_EventRecorder = 0x04000FE0;
inline constexpr char RECORDED_EVENTS_PATH[] = "/var/log/tavrin-recorded-events.log";

// The pool tags whose heap bytes the Sizes lines give: the UPID table's nodes, the tree table's,
// the volatile store's records and their values. Watched from the program's start.
inline constexpr uint32_t RECORDED_POOL_TAGS[] = {PoolTag("Uidp"), PoolTag("UidR"), PoolTag("SP30"),
                                                  PoolTag("ST01")};

// The name of an event id the configuration names, or null (generated from its event list).
const char *RecordedEventName(uint32_t eventId);

class EventRecorder : public Implements<IActor> {
public:
    explicit EventRecorder(ComponentContext *owner) : ObjectBase(owner) {}
    STATUS Initialize();

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

    // The line of an event, without its line feed.
    static std::string FormatEvent(IEventBus *bus, IEvent *event);
    // The Sizes line, without its line feed.
    std::string FormatSizes();

protected:
    ~EventRecorder() override;

private:
    void WriteLine(std::string line, uint32_t eventId);

    int m_File = -1;
    SituationalModel *m_Model = nullptr;
};
