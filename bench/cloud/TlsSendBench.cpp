// Throughput of a 64 KiB TLS send to the test cloud on loopback. Each iteration sends one buffer
// of four 16 KiB event frames; the cloud reads, decrypts and counts them. The reference is a
// plain OpenSSL client on a blocking socket writing the same buffer with one SSL_write, to the
// same cloud in the same run. The goal: the agent's socket reaches at least 80 % of the plain
// client's throughput (a time ratio of at most 1.25).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <string>

#include "BenchRatios.h"
#include "CloudWire.h"
#include "DynamicLibraries.h"
#include "ICertificateCheck.h"
#include "Loopback.h"
#include "SSLSocket.h"
#include "TestCloudServer.h"
#include "TestComponentManager.h"

namespace {

// Four frames of 16384 bytes make the 65536 bytes of one send.
constexpr size_t FRAMES = 4;
constexpr size_t FRAME_SIZE = 16384;

// Answers success for whatever certificate it is handed, so this benchmark sets up no pin for the
// cloud.
class AcceptAll : public Implements<ICertificateCheck> {
public:
    STATUS CheckCertificate(const CountedBuffer *, uint32_t) override { return STATUS_SUCCESS; }
};

std::string Buffer()
{
    std::string buffer;
    for (size_t i = 0; i < FRAMES; i++) {
        // The filler is 16364 bytes, leaving 20 of the 16384 for the rest of the frame; the ids
        // run 0x100, 0x200, 0x300, 0x400 and repeat with each send of the buffer.
        buffer += TestCloud::EventBytes(0x100 * (i + 1), 7, std::string(FRAME_SIZE - 20, 'b'));
    }
    return buffer;
}

// The opening message, a header and 64 bytes of filler, which both clients send before their timed
// loop.
std::string Connect()
{
    std::string connect = TestCloud::HeaderBytes(TestCloud::kTypeConnect, TestCloud::kConnectSize);
    return connect + std::string(64, 'i');
}

TestCloud::Server *NewCloud()
{
    TestCloud::Server::Options options;
    // A run sends the same frames over and over, so they are counted rather than kept, and none is
    // acknowledged because neither benchmark reads replies.
    options.KeepFrames = false;
    auto *cloud = new TestCloud::Server(options);
    cloud->SetAckPolicy({TestCloud::AckMode::None, {}, {}});
    return cloud;
}

void BM_SSLSocketSend64K(benchmark::State &state)
{
    std::unique_ptr<TestCloud::Server> cloud(NewCloud());
    auto *check = new AcceptAll();
    auto *manager = new TestComponentManager();
    manager->Register(CLSID_Communications, TestComponentManager::Existing(check));
    auto *socket = new SSLSocket(nullptr);
    std::u16string host = u"127.0.0.1";
    // The lengths are in bytes, two per UTF-16 unit: 9 characters give 18. The string only points
    // into host, which must outlive it.
    UNICODE_STRING name{USHORT(host.size() * 2), USHORT(host.size() * 2), host.data()};
    std::string connect = Connect();
    if (QV_FAILED(socket->Initialize()) || QV_FAILED(socket->Connect(&name, cloud->Port(), -1, nullptr)) ||
        QV_FAILED(socket->Send(connect.data(), uint32_t(connect.size()), -1, nullptr))) {
        state.SkipWithError("cannot connect to the test cloud");
    } else {
        std::string buffer = Buffer();
        for (auto _ : state) {
            if (QV_FAILED(socket->Send(buffer.data(), uint32_t(buffer.size()), -1, nullptr))) {
                state.SkipWithError("send failed");
                break;
            }
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        // Waits outside the timed loop until the cloud has counted four frames per iteration, so
        // the connection is not torn down with data still unread.
        cloud->WaitUntil([&] { return cloud->FrameCount() >= state.iterations() * FRAMES; });
    }
    socket->Release();
    manager->Release();
    check->Release();
}

void BM_PlainOpenSslSend64K(benchmark::State &state)
{
    std::unique_ptr<TestCloud::Server> cloud(NewCloud());
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    // Equal minimum and maximum pin the connection to TLS 1.2.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    int fd = TestCloud::ConnectLoopback(cloud->Port());
    SSL *ssl = SSL_new(context);
    std::string opening = Connect();
    if (fd < 0 || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1 ||
        SSL_write(ssl, opening.data(), int(opening.size())) <= 0) {
        state.SkipWithError("cannot connect to the test cloud");
    } else {
        std::string buffer = Buffer();
        for (auto _ : state) {
            // On a blocking socket SSL_write returns once the whole buffer is written, by default,
            // so any other count is a failure. A TLS record holds at most 16 KiB, so one call
            // produces at least four records.
            if (SSL_write(ssl, buffer.data(), int(buffer.size())) != int(buffer.size())) {
                state.SkipWithError("SSL_write failed");
                break;
            }
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
        cloud->WaitUntil([&] { return cloud->FrameCount() >= state.iterations() * FRAMES; });
    }
    // SSL_free leaves a descriptor given through SSL_set_fd open, hence the separate close.
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
}

// UseRealTime bases the results on wall-clock time and appends "/real_time" to the names, which
// main needs to find both runs.
BENCHMARK(BM_SSLSocketSend64K)->UseRealTime();
BENCHMARK(BM_PlainOpenSslSend64K)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (QV_FAILED(DlopenLibSSL())) {
        return 1;
    }
    RunBenchmarks([](const RatioReporter &reporter) {
        // Measured over reference: 50 us against 40 us prints 1.25. If a filter left either run
        // out, the ratio prints as 0.
        reporter.PrintRatio("TLS Send 64 KiB vs plain OpenSSL client", "BM_SSLSocketSend64K/real_time",
                            "BM_PlainOpenSslSend64K/real_time");
    });
    CloseDynamicLibraries();
    return 0;
}
