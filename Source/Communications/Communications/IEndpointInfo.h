// Where the cloud link connects: components that open their own connections to the cloud's
// server (downloads, request-reply helpers) ask the running link for its host and port.
#pragma once

#include <cstdint>

#include "ObjectBase.h"
#include "ObjectIds.h"
#include "RtlTypes.h"

inline constexpr STATUS STATUS_QV_ENDPOINT_NOT_SET = MakeStatus(0xC0000287);

class IEndpointInfo : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_IEndpointInfo;

    // A copy of the host name (the caller frees it with RtlFreeUnicodeString) and the port.
    virtual STATUS GetEndpointInfo(UNICODE_STRING *host, uint16_t *port) = 0;

protected:
    ~IEndpointInfo() = default;
};
