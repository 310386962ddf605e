#include "KernelPort.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>

#include "KernelConsole.h"
#include "Trace.h"
#include "netlink_um.h"

namespace {
constexpr int RECEIVE_BUFFER_BYTES = 0x1000000;

// Non-blocking mode and the forced receive buffer, each failure logged.
bool PrepareSocket(int descriptor)
{
    NetlinkSocketCalls &calls = GetNetlinkSocketCalls();
    int flags = calls.GetFlags(descriptor);
    if (flags < 0 || calls.SetFlags(descriptor, flags | O_NONBLOCK) < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "netlink fcntl() failed: %!ERRNO!", errno);
        return false;
    }
    int bytes = RECEIVE_BUFFER_BYTES;
    if (calls.SetSockOpt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "netlink setsockopt(SO_RCVBUFFORCE) failed: %!ERRNO!",
                 errno);
        return false;
    }
    return true;
}

// Waits with select for the socket to become readable: 0, 0x102 after timeoutMs, or 0xC0000001.
STATUS WaitReadable(int descriptor, uint32_t timeoutMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(descriptor, &readable);
    timeval timeout = {time_t(timeoutMs / 1000), suseconds_t(timeoutMs % 1000 * 1000)};
    int ready = select(descriptor + 1, &readable, nullptr, nullptr, &timeout);
    if (ready == 0) {
        return STATUS_TIMEOUT;
    }
    if (ready < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "netlink select() failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The port keeps the buffer of the last message freed for the next receive, so a stream of
// messages costs one allocation; closing the port frees it. Only the worker thread receives.
uint8_t *g_SpareBuffer;

uint8_t *TakeMessageBuffer()
{
    uint8_t *buffer = g_SpareBuffer;
    g_SpareBuffer = nullptr;
    if (buffer == nullptr) {
        buffer =
            static_cast<uint8_t *>(AllocatePool(PagedPool, NETLINK_UM_MAX_MESSAGE, POOL_TAG_KERNEL_MESSAGE));
    }
    return buffer;
}

// Keeps buffer as the spare (the one kept before is freed); null frees the spare.
void KeepMessageBuffer(uint8_t *buffer)
{
    if (g_SpareBuffer != nullptr) {
        FreePool(g_SpareBuffer, POOL_TAG_KERNEL_MESSAGE);
    }
    g_SpareBuffer = buffer;
}
} // namespace

STATUS QvPortOpen(int *handle, uint32_t, uint32_t, uint32_t, uint32_t)
{
    *handle = QV_PORT_CLOSED;
    int descriptor = netlink_um_make_and_bind_socket();
    if (descriptor < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (netlink_um_register_with_kernel(descriptor) != 0 || !PrepareSocket(descriptor)) {
        GetNetlinkSocketCalls().Close(descriptor);
        return STATUS_UNSUCCESSFUL;
    }
    *handle = descriptor;
    return STATUS_SUCCESS;
}

STATUS QvPortClose(int handle)
{
    KeepMessageBuffer(nullptr);
    if (handle >= 0) {
        GetNetlinkSocketCalls().Close(handle);
    }
    return STATUS_SUCCESS;
}

STATUS QvPortReceiveMessage(int handle, uint32_t timeoutMs, QvKernelMessage *message, uint64_t *messageId)
{
    uint8_t *buffer = TakeMessageBuffer();
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A queued frame is read at once; the socket is waited on only when none is.
    uint32_t length = 0;
    int received = netlink_um_recv_queued_morvat(handle, messageId, buffer, &length);
    if (received > 0) {
        ConsoleBeforeKernelWait();
        STATUS status = WaitReadable(handle, timeoutMs);
        if (status != STATUS_SUCCESS) {
            KeepMessageBuffer(buffer);
            return status;
        }
        received = netlink_um_recv_morvat(handle, messageId, buffer, &length);
    }
    if (received != 0) {
        KeepMessageBuffer(buffer);
        return STATUS_UNSUCCESSFUL;
    }
    message->Length = length;
    message->Buffer = buffer;
    return STATUS_SUCCESS;
}

void QvPortFreeMessage(int, QvKernelMessage *message)
{
    KeepMessageBuffer(message->Buffer);
    message->Buffer = nullptr;
}
