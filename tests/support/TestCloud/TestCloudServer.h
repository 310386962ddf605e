// The test cloud: a TLS 1.2 server on loopback that speaks the cloud link's packets to the agent
// under test. It links nothing of the agent: packets are read and written from the byte layouts
// (CloudWire.h), TLS is OpenSSL's own server, certificates are made per fixture.
//
// Each accepted connection runs on its own thread: it completes the TLS handshake, reads the
// 72-byte CONNECT, answers it with the next scripted handshake step (by default an ESTABLISHED
// of kind 1), then records every packet the agent sends and answers events by the live ack
// policy. Tests inject events, acks and raw bytes into the newest connection, make it stop and
// resume reading (a cloud that sends without reading), and end it with a close_notify, a bare
// close or a reset. Everything seen is kept for the test to inspect:
// CONNECT packets, frames and acks with the TLS record each one started in, the plaintext size
// of every record, and protocol violations (a TxID resent with other bytes, a bad packet).
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CloudWire.h"
#include "TestCertificates.h"

namespace TestCloud {

struct Frame {
    uint64_t TxId;
    uint32_t EventId;
    std::string Body;
    std::string Packet; // the whole packet as received
    int Connection;     // 0 for the first accepted connection
    size_t Record;      // index of the TLS record holding its first byte, per connection
};

struct ReceivedAck {
    uint64_t TxId;
    int Connection;
    size_t Record;
};

// Every packet the agent sent after the handshake, in arrival order.
struct PacketSeen {
    uint8_t Type;
    uint64_t TxId;
    int Connection;
    size_t Record;
};

enum class AckMode {
    All,     // ack each event at once
    None,    // ack nothing
    Some,    // ack the events the selector accepts
    Late,    // ack each event after the delay
    Twice,   // ack each event twice
    Unknown, // ack a TxID that was never sent instead
};

struct AckPolicy {
    AckMode Mode = AckMode::All;
    std::function<bool(const Frame &)> Select; // for Some
    std::chrono::milliseconds Delay{0};        // for Late
};

struct HandshakeStep {
    enum Kind {
        Reply,  // send Established
        Raw,    // send RawBytes
        Silent, // send nothing and keep the connection
        Close,  // close the connection without a reply
    };
    Kind What = Reply;
    EstablishedReply Established;
    std::string RawBytes;
};

enum class Ending {
    CloseNotify, // TLS close_notify, then close
    Close,       // close without close_notify
    Reset,       // abortive close: the peer gets a TCP reset
};

struct ConnectionSummary {
    std::chrono::steady_clock::time_point Accepted;
    bool TlsEstablished = false;
    bool ConnectReceived = false;
    uint64_t ApplicationBytes = 0;
    std::vector<size_t> RecordSizes;
    bool Ended = false;
};

class Server {
public:
    struct Options {
        int ChainLength = 1;
        std::string Address = "127.0.0.1";
        uint16_t Port = 0; // 0: any free port
        std::string CommonName = "cloud.test";
        // False: frames are only counted, without their bytes (for long runs such as benchmarks).
        bool KeepFrames = true;
        // Both set: serve this certificate and key (PEM) instead of making fresh ones.
        std::string CertificateFile{};
        std::string KeyFile{};
        // Called on the connection's thread for every event frame as it arrives, before its ack.
        std::function<void(const Frame &)> OnFrame{};
    };

    Server();
    explicit Server(const Options &options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    uint16_t Port() const { return m_Port; }
    const TestCertificates &Certificates() const { return *m_Certificates; }
    Pin GetPin() const { return m_Certificates->GetPin(); }

    // Steps for the next connections, one each, in order; after them every connection is answered
    // with an ESTABLISHED of kind 1.
    void ScriptHandshakes(std::vector<HandshakeStep> steps);
    void SetAckPolicy(AckPolicy policy);

    std::vector<ConnectPacket> Connects();
    std::vector<Frame> Frames();
    uint64_t FrameCount();
    std::vector<ReceivedAck> Acks();
    std::vector<PacketSeen> Packets();
    std::vector<std::string> Violations();
    std::vector<ConnectionSummary> Connections();
    size_t ConnectionCount();
    size_t EstablishedCount(); // connections that got their reply

    // Polls the predicate whenever the cloud's state changes, until it holds or the time is up.
    bool WaitUntil(const std::function<bool()> &predicate,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    bool WaitForConnections(size_t count,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Queued to the newest connection's thread; false when there is no live connection.
    bool Inject(const std::string &bytes);
    bool InjectEvent(uint64_t txid, uint32_t eventId, const std::string &body);
    bool SendAck(uint64_t txid);
    // While not reading, what the agent sends waits in the kernel's buffers; injected bytes still
    // go out as far as the agent reads them.
    bool SetReading(bool reading);
    bool End(Ending how);

private:
    class Connection;
    friend class Connection;

    void AcceptLoop();
    void Changed();
    HandshakeStep NextHandshakeStep();

    std::unique_ptr<TestCertificates> m_Certificates;
    bool m_KeepFrames;
    std::function<void(const Frame &)> m_OnFrame;
    uint64_t m_FrameCount = 0;
    SSL_CTX *m_Context = nullptr;
    int m_ListenFd = -1;
    int m_StopFd = -1;
    uint16_t m_Port = 0;
    std::thread *m_AcceptThread = nullptr;

    std::mutex m_Mutex;
    std::condition_variable m_ChangedCondition;
    uint64_t m_Generation = 0;
    std::vector<HandshakeStep> m_Steps;
    size_t m_NextStep = 0;
    AckPolicy m_Policy;
    std::vector<std::unique_ptr<Connection>> m_Connections;
    std::vector<ConnectPacket> m_Connects;
    std::vector<Frame> m_Frames;
    std::vector<ReceivedAck> m_Acks;
    std::vector<PacketSeen> m_Packets;
    std::vector<std::string> m_Violations;
    std::map<uint64_t, std::string> m_PacketByTxId;
};

} // namespace TestCloud
