// The host-name actor (class 0x0400042E, one per configuration): on each event 844 it reads the
// host name and throws HostnameChanged (0x3080034D) when the name differs from the last one it
// reported, so a new configuration's actor reports the name once on its first event 844. A name
// is remembered only once its event was thrown, so a failed throw is tried again next time.
// Event 844 comes from one source at a time: the remembered name has no lock.
#pragma once

#include "ComponentModel.h"
#include "IEventBus.h"
#include "RtlTypes.h"

inline constexpr uint32_t EVENT_ID_HOSTNAME_CHANGED = 0x3080034D;

class HostnameAwarenessActor : public Implements<IActor> {
public:
    explicit HostnameAwarenessActor(ComponentContext *owner) : ObjectBase(owner) {}

    // Always 0.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~HostnameAwarenessActor() override = default;

private:
    // A host name's UTF-16 form: at most 64 bytes of name, 2 bytes each.
    static constexpr USHORT NAME_BYTES = 130;

    WCHAR m_Reported[NAME_BYTES / sizeof(WCHAR)] = {};
    UNICODE_STRING m_ReportedName = {0, NAME_BYTES, m_Reported};
};
