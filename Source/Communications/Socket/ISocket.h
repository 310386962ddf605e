// The stream socket interface shared by the plain socket and the TLS socket, so that callers
// (the cloud link, the download actor, the request-reply helpers) can use either.
//
// Time-outs are relative 100-ns intervals (negative) passed by pointer; null waits without limit.
// An extra descriptor (-1 for none) is the caller's stop signal: when it turns readable, the
// pending operation ends with STATUS_CANCELLED.
#pragma once

#include <cstdint>

#include "ObjectBase.h"
#include "ObjectIds.h"
#include "RtlTypes.h"
#include "SocketFlags.h"

// The implementations declare their connect by host and port text with this: it fills the
// interface's Connect2 slot.
#define ISOCKET_CONNECT2_SLOT override

class ISocket : public virtual IObject {
public:
    static constexpr uint32_t InterfaceId = IID_ISocket;

    // By counted UTF-16 host name and port; *path (when given) tells how the connection runs.
    virtual STATUS Connect(PCUNICODE_STRING host, uint16_t port, int extraFd, uint32_t *path) = 0;
    // By host and port text; the remaining time is written back to *timeout.
    virtual STATUS Connect2(const char *host, const char *port, int extraFd, Timestamp *timeout,
                            uint32_t flags) = 0;
    // Ends the connection and wakes every thread waiting on it.
    virtual STATUS Disconnect() = 0;
    virtual bool IsConnected() = 0;
    // All bytes or a failure.
    virtual STATUS Send(const void *data, uint32_t length, int extraFd, const Timestamp *timeout) = 0;
    // One read into the socket's own buffer, valid until the next read; STATUS_PENDING when
    // nothing is there yet.
    virtual STATUS Receive(const uint8_t **data, uint32_t *length) = 0;
    // Exactly length bytes or a failure.
    virtual STATUS Receive2(void *buffer, uint32_t length, int extraFd, const Timestamp *timeout) = 0;
    // The caller's time-out is left as it is.
    virtual STATUS WaitForReadable(int ignored, const Timestamp *timeout) = 0;
    // The remaining time is written back.
    virtual STATUS WaitForReadableRemaining(int ignored, Timestamp *timeout) = 0;
    virtual void ApplyLocalPortAllowPolicy() = 0;
    virtual void ReleaseLocalPortAllowPolicy() = 0;

protected:
    ~ISocket() = default;
};
