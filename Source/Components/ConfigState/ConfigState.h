// ConfigState: what configuration the agent runs (the configuration's identity, the version each
// channel requires, the host's current system tags, the uninstall-token information) as a small
// table, reported to the cloud as one text of "type,id,value|" records with its checksum whenever
// the text changes once a configuration has been loaded. The cloud compares the checksum with what
// it expects and resends configuration or content.
#pragma once

#include <cstdint>

#include "ComponentModel.h"
#include "ContentEvents.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "QvRwLock.h"
#include "RtlTypes.h"

// The events it takes and the one it throws.
inline constexpr uint32_t EVENT_ID_CURRENT_SYSTEM_TAGS = 0x30800208;
inline constexpr uint32_t EVENT_ID_UNINSTALL_TOKEN_INFO = 0x30800557;
inline constexpr uint32_t EVENT_ID_CONFIG_STATE = 0x308002B1;

inline constexpr uint32_t FIELD_ID_CONFIGURATION_NAME = 503;
inline constexpr uint32_t FIELD_ID_SYSTEM_TAGS = 337;
inline constexpr uint32_t FIELD_ID_UNINSTALL_TOKEN_INFO = 1551;
inline constexpr uint32_t FIELD_ID_CONFIG_STATE_CHECKSUM = 667;
inline constexpr uint32_t FIELD_ID_CONFIG_STATE_TEXT = 668;

enum ConfigStateType : uint32_t {
    CONFIG_STATE_CONFIGURATION = 0,
    CONFIG_STATE_CHANNEL_VERSIONS = 1,
    CONFIG_STATE_SYSTEM_TAGS = 2,
    CONFIG_STATE_UNINSTALL_TOKEN = 3,
    CONFIG_STATE_TYPE_COUNT = 4,
};

inline constexpr uint32_t CONFIG_STATE_MAX_ID = 999;

class ConfigState : public Implements<IActor> {
public:
    explicit ConfigState(ComponentContext *owner);
    // Four empty tables and the lock.
    STATUS Initialize();

    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

    // Stores a copy of value (an empty one empties the entry) at (type, id).
    STATUS UpdateConfigState(uint32_t type, uint32_t id, PCANSI_STRING value);

    // The checksum of the last text.
    uint32_t Checksum() const { return m_Checksum; }

protected:
    ~ConfigState() override;

private:
    struct Table {
        ANSI_STRING *Entries = nullptr;
        uint32_t Count = 0;
    };

    STATUS HandleEvent(uint32_t eventId, IEvent *event);
    // The report text under the read lock; *text is freed by the caller with FreePool.
    STATUS BuildText(ANSI_STRING *text);
    void UpdateCloud(IEventBus *bus);

    Table m_Tables[CONFIG_STATE_TYPE_COUNT];
    QvRwLock m_Lock;
    bool m_LockReady = false;
    uint32_t m_Checksum = 0;
    bool m_Loaded = false;
};
