#include "DownloadSocket.h"

#include "ObjectIds.h"
#include "SocketHelper.h"
#include "Trace.h"

// Always a TLS socket, made by the actor itself: the server must present a certificate that the
// cloud link's check accepts.
STATUS CreateDownloadSocket(IObject *owner, ISocket **socket)
{
    STATUS status = CreateSocketObject(owner, CLSID_SSLSocket, socket);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't create socket: %!STATUS!", status);
    }
    return status;
}

STATUS ConnectDownloadSocket(ISocket *socket, PCUNICODE_STRING host, uint16_t port)
{
    return socket->Connect(host, port, -1, nullptr);
}
