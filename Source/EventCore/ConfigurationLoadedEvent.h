// The event that announces a configuration taking effect (ConfigurationLoaded and
// UserModeConfigurationLoaded): the time it was built, four numbers from the configuration's
// header and the configuration's location name. The configuration manager builds it; the
// location refers to the manager's string until Marshal copies it.
#pragma once

#include <cstdint>

#include "Event.h"
#include "MarshaledString.h"
#include "RtlTypes.h"

inline constexpr uint32_t FIELD_ID_CONFIGURATION_LOCATION = 15;
inline constexpr uint32_t FIELD_ID_CONFIGURATION_VERSION = 49;
inline constexpr uint32_t FIELD_ID_CONFIGURATION_BASE_ID = 127;
inline constexpr uint32_t FIELD_ID_CONFIGURATION_BUILD_ID = 128;
inline constexpr uint32_t FIELD_ID_CONFIGURATION_PLATFORM_ID = 129;

// The configuration header's numbers the event carries.
struct ConfigurationIdentity {
    uint32_t FormatVersion;
    uint32_t BaseId;
    uint32_t BuildId;
    uint32_t PlatformId;
};

class ConfigurationLoadedEvent : public Event {
public:
    ConfigurationLoadedEvent(void *owner, uint32_t eventId, const ConfigurationIdentity &identity,
                             PCUNICODE_STRING location);

    // Copies the location; a failed copy leaves field 15 unset.
    STATUS Marshal() override;

protected:
    ~ConfigurationLoadedEvent() override;
    const void *GetMemberField(uint32_t fieldId) override;

private:
    Timestamp m_TimeStamp;
    ConfigurationIdentity m_Identity;
    MarshaledString m_Location;
};
