#include "KernelPort.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>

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
    if (handle >= 0) {
        GetNetlinkSocketCalls().Close(handle);
    }
    return STATUS_SUCCESS;
}

STATUS QvPortReceiveMessage(int handle, uint32_t timeoutMs, QvKernelMessage *message, uint64_t *messageId)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval timeout = {time_t(timeoutMs / 1000), suseconds_t(timeoutMs % 1000 * 1000)};
    int ready = select(handle + 1, &readable, nullptr, nullptr, &timeout);
    if (ready == 0) {
        return STATUS_TIMEOUT;
    }
    if (ready < 0) {
        QV_TRACE(TRACE_ERROR, FAC_SECURITY_MODULE, "netlink select() failed: %!ERRNO!", errno);
        return STATUS_UNSUCCESSFUL;
    }
    auto *buffer =
        static_cast<uint8_t *>(AllocatePool(PagedPool, NETLINK_UM_MAX_MESSAGE, POOL_TAG_KERNEL_MESSAGE));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint32_t length = 0;
    if (netlink_um_recv_morvat(handle, messageId, buffer, &length) != 0) {
        FreePool(buffer, POOL_TAG_KERNEL_MESSAGE);
        return STATUS_UNSUCCESSFUL;
    }
    message->Length = length;
    message->Buffer = buffer;
    return STATUS_SUCCESS;
}

void QvPortFreeMessage(int, QvKernelMessage *message)
{
    FreePool(message->Buffer, POOL_TAG_KERNEL_MESSAGE);
    message->Buffer = nullptr;
}
