#include "DownloadSocket.h"

#include "HostServices.h"
#include "ObjectIds.h"
#include "Trace.h"

// Always a TLS socket, made by the actor itself: the server must present a certificate that the
// cloud link's check accepts.
STATUS CreateDownloadSocket(IObject *owner, ISocket **socket)
{
    *socket = nullptr;
    void *created = nullptr;
    STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(owner->GetOwner()),
                                                 CLSID_SSLSocket, IID_ISocketBase, &created);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Couldn't create socket: %!STATUS!", status);
        return status;
    }
    *socket = static_cast<ISocket *>(created);
    return STATUS_SUCCESS;
}

STATUS ConnectDownloadSocket(ISocket *socket, PCUNICODE_STRING host, uint16_t port)
{
    return socket->Connect(host, port, -1, nullptr);
}
