// The kernel message port as the kernel-link worker uses it: open (socket, registration with the
// serviceable module, non-blocking mode and a 16 MiB receive buffer), receive one kernel message
// with a time-out, free it, close. One port is open at a time, used by one thread.
#pragma once

#include <cstdint>

#include "Pool.h"
#include "Status.h"

inline constexpr uint32_t POOL_TAG_KERNEL_MESSAGE = PoolTag("tR01");
inline constexpr int QV_PORT_CLOSED = -1;

// One received kernel message; Buffer is handed out by QvPortReceiveMessage and given back with
// QvPortFreeMessage (the port keeps one buffer for the next receive and frees it at close).
struct QvKernelMessage {
    uint32_t Reserved; // left as the caller set it
    uint32_t Length;
    uint8_t *Buffer;
};

// 0, or 0xC0000001 with *handle -1 and nothing left open.
STATUS QvPortOpen(int *handle, uint32_t handleValue, uint32_t reserved1, uint32_t reserved2,
                  uint32_t reserved3);
STATUS QvPortClose(int handle);
// 0 with the message set; 0x102 after timeoutMs without a message (no buffer handed out);
// 0xC000009A or 0xC0000001, the buffer already taken back. A queued message is read without
// waiting. *messageId is -1 for a message without id.
STATUS QvPortReceiveMessage(int handle, uint32_t timeoutMs, QvKernelMessage *message, uint64_t *messageId);
void QvPortFreeMessage(int handle, QvKernelMessage *message);
