// What the benchmarks that run the cloud link to the test cloud share: the clocks (wall, process
// and thread processor time), the arrivals the cloud notes per frame (with the producer held back
// a window ahead of them), the test cloud on loopback, and a Communications component configured
// for that cloud (its pin, the ConfigurationLoaded event a connection waits for) and started.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudPackets.h"
#include "CommsConfig.h"
#include "Communications.h"
#include "Loopback.h"
#include "TestCloudServer.h"

inline uint64_t Nanoseconds(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec now{};
    clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

inline uint64_t ProcessCpuNanoseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval &t) { return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_usec) * 1000u; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// What the cloud's connection thread notes per arriving frame of the run (the frames `counted`
// picks): its arrival time by sequence (TxID >> 8, counted from the run's first frame), and its
// own processor clock.
class Arrivals {
public:
    Arrivals(int64_t count, std::function<bool(const TestCloud::Frame &)> counted)
        : m_Times(size_t(count), 0), m_Counted(std::move(counted))
    {}

    void Note(const TestCloud::Frame &frame)
    {
        if (!m_Counted(frame)) {
            return;
        }
        uint64_t now = Nanoseconds();
        uint64_t sequence = frame.TxId >> 8;
        if (m_Base == 0) {
            m_Base = sequence;
            pthread_getcpuclockid(pthread_self(), &m_CloudClock);
            m_CloudCpuStart = Nanoseconds(m_CloudClock);
        }
        uint64_t index = sequence - m_Base;
        if (index < m_Times.size() && m_Times[index] == 0) {
            m_Times[index] = now;
            m_Count.fetch_add(1, std::memory_order_release);
        }
    }

    int64_t Count() const { return m_Count.load(std::memory_order_acquire); }
    // Waits while the producer is `window` frames ahead of the cloud and the cloud makes progress.
    // A link that reached its in-flight cap waits for a new frame before it reads again, so with no
    // progress for 20 ms the producer hands the next event over, as a bus would. Returns the
    // processor time the waiting took, which is the benchmark's, not the link's.
    uint64_t HoldBack(int64_t produced, int64_t window) const
    {
        int64_t seen = Count();
        if (produced - seen < window) {
            return 0;
        }
        uint64_t cpu = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        uint64_t since = Nanoseconds();
        while (produced - seen >= window && Nanoseconds() - since < STALL_NS) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (int64_t now = Count(); now != seen) {
                seen = now;
                since = Nanoseconds();
            }
        }
        return Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    }
    // Whether every frame arrived in time; *cpu grows by the processor time the waiting took.
    bool WaitFor(int64_t count, int seconds, uint64_t *cpu) const
    {
        uint64_t started = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
        uint64_t deadline = Nanoseconds() + uint64_t(seconds) * 1000000000u;
        while (Count() < count && Nanoseconds() <= deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        *cpu += Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - started;
        return Count() >= count;
    }
    // Only while the connection lives.
    uint64_t CloudCpu() const { return m_Base == 0 ? 0 : Nanoseconds(m_CloudClock) - m_CloudCpuStart; }
    const std::vector<uint64_t> &Times() const { return m_Times; }

private:
    static constexpr uint64_t STALL_NS = 20000000;

    std::vector<uint64_t> m_Times;
    std::function<bool(const TestCloud::Frame &)> m_Counted;
    std::atomic<int64_t> m_Count{0};
    uint64_t m_Base = 0;
    clockid_t m_CloudClock{};
    uint64_t m_CloudCpuStart = 0;
};

inline std::unique_ptr<TestCloud::Server> NewCloud(Arrivals *arrivals, TestCloud::AckMode acks)
{
    TestCloud::Server::Options options;
    options.KeepFrames = false;
    options.OnFrame = [arrivals](const TestCloud::Frame &frame) { arrivals->Note(frame); };
    auto cloud = std::make_unique<TestCloud::Server>(options);
    cloud->SetAckPolicy({acks, {}, {}});
    return cloud;
}

// A Communications component made by the caller, configured for the cloud (a version-5 block
// naming 127.0.0.1 and the cloud's port with its pin), handed the ConfigurationLoaded event a
// connection waits for, and started; stopped and released at the end.
class CloudLink {
public:
    CloudLink(Communications *comms, TestCloud::Server &cloud, IEventBus *bus, IEvent *loaded)
        : m_Comms(comms)
    {
        TestCloud::Pin pin = cloud.GetPin();
        m_Digest.assign(pin.Digest.begin(), pin.Digest.end());
        std::vector<uint8_t> entry(COMMS_PIN_ENTRY_SIZE);
        Put<uint16_t>(entry, 0, pin.DerLength);
        Put<uint16_t>(entry, 2, pin.ChainLength);
        Put<uint16_t>(entry, 4, uint16_t(m_Digest.size()));
        Put<uint64_t>(entry, 6, reinterpret_cast<uintptr_t>(m_Digest.data()));
        std::vector<uint8_t> block(COMMS_CONFIG_FULL_SIZE);
        Put<uint32_t>(block, 0, COMMS_CONFIG_VERSION);
        Put<uint16_t>(block, 12, uint16_t(m_Host.size() * 2));
        Put<uint64_t>(block, 14, reinterpret_cast<uintptr_t>(m_Host.data()));
        Put<uint16_t>(block, 22, cloud.Port());
        Put<uint16_t>(block, 24, 1);
        Put<uint64_t>(block, 26, reinterpret_cast<uintptr_t>(entry.data()));
        m_Ready = m_Comms != nullptr && QV_SUCCESS(m_Comms->SetConfiguration(block.data(), block.size())) &&
                  QV_SUCCESS(Hand(bus, loaded)) && QV_SUCCESS(m_Comms->RequestStart()) &&
                  cloud.WaitUntil([&] { return cloud.EstablishedCount() >= 1; });
    }
    ~CloudLink()
    {
        if (m_Comms != nullptr) {
            m_Comms->RequestStop();
            m_Comms->Release();
        }
    }
    CloudLink(const CloudLink &) = delete;
    CloudLink &operator=(const CloudLink &) = delete;
    bool Ready() const { return m_Ready; }
    Communications *Link() const { return m_Comms; }

    // As the bus dispatches an event to the link.
    STATUS Hand(IEventBus *bus, IEvent *event)
    {
        uint8_t scratch[DISPATCH_SCRATCH_SIZE] = {};
        DispatchContext dispatch{bus, scratch};
        return m_Comms->ProcessEvent(&dispatch, event, 0);
    }

private:
    template <typename T> static void Put(std::vector<uint8_t> &block, size_t offset, T value)
    {
        std::memcpy(block.data() + offset, &value, sizeof(value));
    }

    Communications *m_Comms;
    std::u16string m_Host = u"127.0.0.1";
    std::vector<uint8_t> m_Digest;
    bool m_Ready = false;
};

// The wire alone: a plain OpenSSL client on a blocking socket to the cloud, which writes frames in
// buffers of the largest packet (the cloud acknowledges nothing for it: it keeps no log).
class PlainTlsClient {
public:
    explicit PlainTlsClient(uint16_t port)
        : m_Context(SSL_CTX_new(TLS_client_method())), m_Fd(TestCloud::ConnectLoopback(port))
    {
        SSL_CTX_set_min_proto_version(m_Context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_Context, TLS1_2_VERSION);
        m_Ssl = SSL_new(m_Context);
        std::string opening =
            TestCloud::HeaderBytes(TestCloud::kTypeConnect, TestCloud::kConnectSize) + std::string(64, 'i');
        m_Ready = m_Fd >= 0 && SSL_set_fd(m_Ssl, m_Fd) == 1 && SSL_connect(m_Ssl) == 1 &&
                  SSL_write(m_Ssl, opening.data(), int(opening.size())) > 0;
        m_Buffer.reserve(CLOUD_MAX_PACKET);
    }
    ~PlainTlsClient()
    {
        SSL_free(m_Ssl);
        if (m_Fd >= 0) {
            close(m_Fd);
        }
        SSL_CTX_free(m_Context);
    }
    PlainTlsClient(const PlainTlsClient &) = delete;
    PlainTlsClient &operator=(const PlainTlsClient &) = delete;
    bool Ready() const { return m_Ready; }

    bool Write(const std::vector<uint8_t> &frame)
    {
        bool written = m_Buffer.size() + frame.size() <= CLOUD_MAX_PACKET || Flush();
        m_Buffer.append(reinterpret_cast<const char *>(frame.data()), frame.size());
        return written;
    }
    bool Flush()
    {
        bool written = m_Buffer.empty() ||
                       SSL_write(m_Ssl, m_Buffer.data(), int(m_Buffer.size())) == int(m_Buffer.size());
        m_Buffer.clear();
        return written;
    }

private:
    SSL_CTX *m_Context;
    int m_Fd;
    SSL *m_Ssl = nullptr;
    bool m_Ready = false;
    std::string m_Buffer;
};
