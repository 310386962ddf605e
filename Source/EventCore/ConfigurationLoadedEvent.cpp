/*
 * Answers an event's own fields with addresses of its members, ahead of fields added through
 * Event. The time is taken once, at construction, and the identity numbers are copied then, so
 * repeated lookups agree.
 */
#include "ConfigurationLoadedEvent.h"

#include "QvFile.h"

ConfigurationLoadedEvent::ConfigurationLoadedEvent(void *owner, uint32_t eventId,
                                                   const ConfigurationIdentity &identity,
                                                   PCUNICODE_STRING location)
    : ObjectBase(owner), Event(owner, eventId), m_TimeStamp(QvCurrentTime()), m_Identity(identity)
{
    InitializeMarshaledString(&m_Location, location);
}

ConfigurationLoadedEvent::~ConfigurationLoadedEvent()
{
    ReleaseMarshaledString(&m_Location);
}

STATUS ConfigurationLoadedEvent::Marshal()
{
    return ::Marshal(&m_Location);
}

const void *ConfigurationLoadedEvent::GetMemberField(uint32_t fieldId)
{
    switch (fieldId) {
    case FIELD_ID_TIME_STAMP:
        return &m_TimeStamp;
    case FIELD_ID_CONFIGURATION_LOCATION:
        // Marshal changes this pointer, so one fetched earlier must be fetched again. Null sends
        // GetFieldPointer on to the added fields.
        return m_Location.Current;
    case FIELD_ID_CONFIGURATION_VERSION:
        return &m_Identity.FormatVersion;
    case FIELD_ID_CONFIGURATION_BASE_ID:
        return &m_Identity.BaseId;
    case FIELD_ID_CONFIGURATION_BUILD_ID:
        return &m_Identity.BuildId;
    case FIELD_ID_CONFIGURATION_PLATFORM_ID:
        return &m_Identity.PlatformId;
    default:
        return nullptr;
    }
}
