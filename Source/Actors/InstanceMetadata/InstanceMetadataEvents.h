// The events of the instance-metadata actor: the types (low 16 bits of the id) it handles, the
// events it throws and their fields.
#pragma once

#include <cstdint>

// The cloud connection report and the collection request, whose route value is the repeat limit.
inline constexpr uint32_t INSTANCE_METADATA_TYPE_CONNECTED = 313;
inline constexpr uint32_t INSTANCE_METADATA_TYPE_COLLECTION = 970;

inline constexpr uint32_t EVENT_ID_INSTANCE_METADATA_REQUEST = 0x310003CA;
inline constexpr uint32_t EVENT_ID_INSTANCE_METADATA = 0x308003CB;
inline constexpr uint32_t EVENT_ID_BILLING_UPDATED = 0x3080053E;
inline constexpr uint32_t EVENT_ID_BILLING_METRICS = 0x3080055F;

enum InstanceMetadataFieldId : uint32_t {
    METADATA_FIELD_PROVIDER_ID = 1172,
    METADATA_FIELD_PROVIDER_NAME = 1173,
    METADATA_FIELD_METADATA = 1174,
    METADATA_FIELD_SIGNATURE = 1190, // only when the provider signs
    BILLING_FIELD_TYPE = 1794,
    BILLING_FIELD_STORED_VALUE = 1795, // only for a stored value that is no known type
    BILLING_FIELD_PROCESSORS = 1835,
    BILLING_FIELD_TOTAL_MEMORY = 1626,
};
