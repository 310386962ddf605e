// The agent's end of the serviceable module's generic-netlink family: it opens a netlink socket,
// registers the agent's port id with the module (a family request, then the module's message
// command) and receives one kernel message at a time. Requests are built by hand; libnl, opened
// at run time, only parses the attributes of received messages.
//
// The shim's buffer and family id are process-wide and unguarded: one thread at a time registers
// or receives (the kernel-link worker is the only user). Failures are logged and return -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include "kernel_message.h"

// The largest kernel message the module sends: an exec with the longest path (4108 bytes and its
// NUL), argument and environment texts (3096 bytes each) and tty name (63 bytes and its NUL).
inline constexpr size_t NETLINK_UM_MAX_MESSAGE = EXEC_MESSAGE_HEADER_SIZE + 4109 + 3096 + 3096 + 64;
// One received frame: netlink and generic-netlink headers, the id (12 bytes with its attribute
// header), the length (8) and the buffer attribute's header (4) before the message, padded.
inline constexpr size_t NETLINK_UM_BUFFER_SIZE =
    16 + 4 + 12 + 8 + 4 + ((NETLINK_UM_MAX_MESSAGE + 3) & ~size_t(3));

// The system calls the shim makes; tests install their own to stand in for the kernel.
class NetlinkSocketCalls {
public:
    virtual ~NetlinkSocketCalls() = default;
    virtual int Socket(int domain, int type, int protocol);
    virtual int Bind(int descriptor, const sockaddr *address, socklen_t length);
    virtual ssize_t SendTo(int descriptor, const void *data, size_t length, int flags,
                           const sockaddr *address, socklen_t addressLength);
    // Fills *address (the sender) as recvfrom does.
    virtual ssize_t RecvFrom(int descriptor, void *buffer, size_t length, int flags, sockaddr *address,
                             socklen_t *addressLength);
    virtual int Close(int descriptor);
    virtual int GetFlags(int descriptor);
    virtual int SetFlags(int descriptor, int flags);
    virtual int SetSockOpt(int descriptor, int level, int name, const void *value, socklen_t length);
};

// The calls in force; SetNetlinkSocketCalls(nullptr) restores the system's own.
NetlinkSocketCalls &GetNetlinkSocketCalls();
void SetNetlinkSocketCalls(NetlinkSocketCalls *calls);

// A bound generic-netlink socket, or -1.
int netlink_um_make_and_bind_socket();
// The family request and the registration; 0 or -1.
int netlink_um_register_with_kernel(int descriptor);
// Receives one frame and copies its kernel message into buffer (NETLINK_UM_MAX_MESSAGE bytes):
// 0 with *length and *messageId set (-1 when the frame carries no id), or -1.
int netlink_um_recv_morvat(int descriptor, uint64_t *messageId, void *buffer, uint32_t *length);
// The same without waiting: 1, with nothing logged, when no frame is queued.
int netlink_um_recv_queued_morvat(int descriptor, uint64_t *messageId, void *buffer, uint32_t *length);

// The family id the last family request found (0 before one succeeded).
uint16_t netlink_um_family_id();
