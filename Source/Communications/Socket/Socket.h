// Socket: the agent's non-blocking stream socket, by host name and port (IPv4 addresses first,
// then IPv6); UnixSocket (a component of its own) adds the connect by Unix-domain path. Every
// blocking step waits in poll on the socket, on the socket's own stop eventfd (signalled by
// Disconnect) and optionally on a descriptor of the caller, so any operation can be cut short
// from another thread. While the host is contained it asks the containment policy to let its
// local port through.
//
// Disconnect shuts the connection down but leaves the descriptor open: a thread still polling it
// must not find its number reused. The descriptor is closed by a new connect or the destructor.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "INetworkPolicyManager.h"
#include "ISocket.h"
#include "OwnedMutex.h"

inline constexpr uint32_t SOCKET_RECEIVE_BUFFER_SIZE = 16384;
// Longest host name taken (the host name limit of the system).
inline constexpr size_t SOCKET_HOST_NAME_MAX = 64;
// Room for a host name converted to 8-bit text.
inline constexpr size_t SOCKET_HOST_TEXT_SIZE = 1026;

// Room for a port in decimal.
inline constexpr size_t SOCKET_PORT_TEXT_SIZE = 8;

// A connect's target as text: the counted UTF-16 host name converted (conversionFailure is the
// message logged with the status when that fails; a name longer than SOCKET_HOST_NAME_MAX bytes
// is refused) and the port in decimal. With an error-log prefix, the conversion's failure and
// the target are also written to the error log under it.
STATUS ConnectTargetText(PCUNICODE_STRING host, uint16_t port, const char *conversionFailure,
                         const char *errorLogPrefix, char (&hostText)[SOCKET_HOST_TEXT_SIZE],
                         char (&portText)[SOCKET_PORT_TEXT_SIZE]);

// The connect by host and port text of any socket: the socket's Connect2, or
// STATUS_NOT_IMPLEMENTED for a socket that has none.
STATUS ConnectHostText(ISocket *socket, const char *host, const char *port, int extraFd, Timestamp *timeout,
                       uint32_t flags);

class Socket : public Implements<ISocket> {
public:
    explicit Socket(void *owner);
    // Creates the stop eventfd and takes the containment policy (when the host has one).
    STATUS Initialize();

    // IObject: answers 1000, 4000 and 4008.
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;

    STATUS Connect(PCUNICODE_STRING host, uint16_t port, int extraFd, uint32_t *path) override;
    // The host-name connect, by host and port text; the remaining time is written back to
    // *timeout.
    STATUS Connect2(const char *host, const char *port, int extraFd, Timestamp *timeout,
                    uint32_t flags) ISOCKET_CONNECT2_SLOT;
    STATUS Disconnect() override;
    bool IsConnected() override;
    STATUS Send(const void *data, uint32_t length, int extraFd, const Timestamp *timeout) override;
    STATUS Receive(const uint8_t **data, uint32_t *length) override;
    STATUS Receive2(void *buffer, uint32_t length, int extraFd, const Timestamp *timeout) override;
    STATUS WaitForReadable(int ignored, const Timestamp *timeout) override;
    STATUS WaitForReadableRemaining(int ignored, Timestamp *timeout) override;
    void ApplyLocalPortAllowPolicy() override;
    void ReleaseLocalPortAllowPolicy() override;

    // Waits until the socket reports one of the poll events. STATUS_TIMEOUT when the time runs
    // out (logged unless SOCKET_QUIET_TIMEOUTS), STATUS_CANCELLED when the extra descriptor turns
    // readable, STATUS_UNSUCCESSFUL on a socket error or hang-up or after Disconnect. The
    // remaining time is written back to *timeout.
    STATUS WaitFor(short events, int extraFd, Timestamp *timeout, uint32_t flags);

    // For the TLS layer above: the descriptor, marking the connection up, and dropping a failed
    // attempt (descriptor closed, stop signal taken back) before another one.
    int Descriptor() const { return m_Fd; }
    void MarkConnected() { m_Connected.store(true); }
    void CloseAttempt();

protected:
    ~Socket() override;
    // For a derived socket that connects by its own means: the previous descriptor is closed and
    // the connected one taken over.
    void TakeConnected(int fd);

private:
    STATUS ConnectToAddress(const struct addrinfo *address, int extraFd, Timestamp *timeout, uint32_t flags);
    void CloseDescriptor();

    std::atomic<bool> m_Connected{false};
    int m_Fd = -1;
    uint16_t m_LocalPort = 0;
    uint16_t m_Family = 0;
    int m_StopFd = -1;
    uint8_t *m_Buffer = nullptr;
    OwnedMutex m_RuleMutex;
    INetworkPolicyManager *m_Policy = nullptr;
    uint64_t m_RuleToken = 0;
};
