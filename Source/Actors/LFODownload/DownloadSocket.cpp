/*
 * Thin wrappers over SocketHelper: the caller first creates the socket, then connects it to host
 * and port. Only a failed creation is traced here, not a failed connect.
 */
#include "DownloadSocket.h"

#include "SocketHelper.h"
#include "Trace.h"

// A plain socket through the socket helper.
STATUS CreateDownloadSocket(IObject *owner, ISocket **socket)
{
    STATUS status = SocketHelper::Create(owner, false, socket);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_DOWNLOAD, "Could not create socket to connect to server: %!STATUS!",
                 status);
    }
    return status;
}

STATUS ConnectDownloadSocket(ISocket *socket, PCUNICODE_STRING host, uint16_t port)
{
    return SocketHelper::Connect(socket, host, port);
}
