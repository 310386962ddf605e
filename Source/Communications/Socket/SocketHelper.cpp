/*
 * Asks the host services for the socket object by class id, then connects it either through its
 * own Connect or, for a time-out and flags, as converted text through ConnectHostText.
 */
#include "SocketHelper.h"

#include "HostServices.h"
#include "Socket.h"
#include "Trace.h"

STATUS CreateSocketObject(IObject *owner, uint32_t classId, ISocket **socket)
{
    *socket = nullptr;
    void *created = nullptr;
    // The new socket belongs to the owner's context, not to the owner itself.
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(owner->GetOwner()), classId,
                                                 IID_ISocketBase, &created);
    // The cast from void relies on IID_ISocketBase being answered with an ISocket pointer.
    if (QV_SUCCESS(status)) {
        *socket = static_cast<ISocket *>(created);
    }
    return status;
}

namespace SocketHelper {

STATUS Create(IObject *owner, bool secure, ISocket **socket)
{
    STATUS status = CreateSocketObject(owner, secure ? CLSID_SSLSocket : CLSID_Socket, socket);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_COMMUNICATIONS, "Couldn't create socket: %!STATUS!", status);
    }
    return status;
}

STATUS Connect(ISocket *socket, PCUNICODE_STRING host, uint16_t port)
{
    return socket->Connect(host, port, -1, nullptr);
}

STATUS ConnectEx(ISocket *socket, PCUNICODE_STRING host, uint16_t port, const Timestamp *timeout,
                 uint32_t flags)
{
    char hostText[SOCKET_HOST_TEXT_SIZE];
    char portText[SOCKET_PORT_TEXT_SIZE];
    STATUS status = ConnectTargetText(host, port, "Unable to convert remote host to ANSI: %!STATUS!", nullptr,
                                      hostText, portText);
    if (QV_FAILED(status)) {
        return status;
    }
    // The connect writes the remaining time back, so it gets this copy.
    Timestamp remaining = timeout != nullptr ? *timeout : 0;
    return ConnectHostText(socket, hostText, portText, -1, timeout != nullptr ? &remaining : nullptr, flags);
}

} // namespace SocketHelper
