// Peers and holders shared by the socket tests: listening sockets on the private loopback and a
// holder that releases a component reference.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ObjectBase.h"
#include "RtlTypes.h"

struct ReleaseObject {
    void operator()(IObject *object) const
    {
        if (object != nullptr) {
            object->Release();
        }
    }
};
template <class T> using Held = std::unique_ptr<T, ReleaseObject>;

// A listening TCP socket on 127.0.0.1 or ::1.
class Listener {
public:
    Listener(int family, uint16_t port = 0, int backlog = 16);
    ~Listener();
    uint16_t Port() const { return m_Port; }
    // Accepts one connection, waiting at most the milliseconds; -1 when none came.
    int Accept(int milliseconds = 5000);
    // The peer port of an accepted descriptor.
    static uint16_t PeerPort(int fd);

private:
    int m_Fd;
    uint16_t m_Port;
};

// A counted UTF-16 view of text that lives as long as this object.
class HostName {
public:
    explicit HostName(const std::string &text);
    PCUNICODE_STRING Get() const { return &m_String; }

private:
    std::u16string m_Text;
    UNICODE_STRING m_String;
};

// Fills the peer's receive buffer and the sender's send buffer of a connected pair, so the next
// send blocks.
void FillSendPath(int fd);
