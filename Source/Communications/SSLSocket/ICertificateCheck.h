// The trust decision for the cloud's TLS server: the running cloud link compares the server's
// leaf certificate with the pins of its configuration. The TLS socket asks it after every
// handshake; no other check of the server certificate is made.
#pragma once

#include <cstdint>

#include "CountedBuffer.h"
#include "ObjectBase.h"
#include "ObjectIds.h"

class ICertificateCheck : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ICertificateCheck;

    // The leaf's DER encoding and the length of the chain the server sent. 0 accepts.
    virtual STATUS CheckCertificate(const CountedBuffer *certificate, uint32_t chainLength) = 0;

protected:
    ~ICertificateCheck() = default;
};
