// SSLSocket: the TLS 1.2 client socket of the cloud link, over an inner Socket. It reaches the
// server through the application proxy of the settings store (HTTP CONNECT) or directly, runs
// the handshake, and accepts the server only when the cloud link's certificate check passes.
// OpenSSL is called through the function tables loaded at run time.
//
// A reader and a writer thread may use one SSLSocket at once: every call into the SSL object is
// made under a mutex that is released before any wait, so a reader waiting for data never
// blocks the writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "ISocket.h"
#include "OwnedMutex.h"
#include "ProxyReply.h"
#include "Socket.h"

struct ssl_st;
struct ssl_ctx_st;

inline constexpr char SSL_SOCKET_USER_AGENT[] = "Veldmark Tavrin Sensor";
// The largest piece handed to one TLS write: one record.
inline constexpr uint32_t SSL_SOCKET_WRITE_PIECE = 16384;

class SSLSocket : public Implements<ISocket> {
public:
    explicit SSLSocket(void *owner);
    // Creates the TLS client context and the inner socket.
    STATUS Initialize();

    // IObject: answers 1000, 4000 and 4008.
    STATUS QueryInterface(uint32_t interfaceId, void **object) override;

    STATUS Connect(PCUNICODE_STRING host, uint16_t port, int extraFd, uint32_t *path) override;
    // Not supported: STATUS_NOT_IMPLEMENTED.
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

protected:
    ~SSLSocket() override;

private:
    enum class Direction { Send, Receive };

    STATUS ConnectWithAppProxy(const char *host, const char *port, int extraFd);
    STATUS ConnectViaProxy(const char *host, const char *port, const char *proxyHost, const char *proxyPort,
                           int extraFd);
    STATUS ReadProxyReply(int extraFd, Timestamp *timeout);
    STATUS Handshake(int extraFd);
    STATUS ValidateCertificate();
    STATUS Transfer(Direction direction, uint8_t *data, uint32_t length, int extraFd,
                    const Timestamp *timeout);

    Socket *m_Inner = nullptr;
    ssl_ctx_st *m_Context = nullptr;
    ssl_st *m_Ssl = nullptr;
    OwnedMutex m_SslMutex;
    uint8_t *m_Buffer = nullptr;
    std::atomic<bool> m_Connected{false};
};

// OpenSSL's set-up for the process: with the 1.0 interface, the library initialisation and the
// locking callbacks over an array of recursive mutexes; with the later interfaces nothing.
STATUS OpenSSLInitialize();
void OpenSSLCleanup();
