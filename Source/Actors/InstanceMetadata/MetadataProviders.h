// The instance-metadata services the actor asks, in the order it tries them: two that answer
// one document at the link-local endpoint, with a signed form of it on a second path, and one
// whose seven facts (at its own host name) are combined into one JSON object. The endpoint
// address and that host name are build settings (TAVRIN_METADATA_ENDPOINT, TAVRIN_METADATA_HOST).
#pragma once

#include <cstdint>

// Requests one provider sends, signature included.
inline constexpr uint32_t METADATA_MAX_REQUESTS = 7;
inline constexpr uint16_t METADATA_PORT = 80;

struct MetadataRequest {
    const char *Text;    // the whole HTTP request
    const char *JsonKey; // the member name of the answer (JSON rows only)
};

struct InstanceMetadataProvider {
    uint32_t Id;
    const char *Host;
    const MetadataRequest *Requests;
    uint32_t RequestCount;
    const char *Name;             // "http://" + host + path
    const char *SignatureRequest; // the whole HTTP request, or null
    uint16_t Port;
    bool Json; // the answers are combined into one JSON object
};

inline constexpr uint32_t METADATA_PROVIDER_COUNT = 3;
extern const InstanceMetadataProvider METADATA_PROVIDERS[METADATA_PROVIDER_COUNT];
