// A file of 256 MiB (32 MiB in the short mode) downloaded by the download actor from the fake
// download server on loopback into the install directory on tmpfs: from the request to the
// completion event, so the temporary file, the SHA-256 check and the move are all included. The
// reference moves the same bytes over a plain loopback connection into a file on the same tmpfs and
// then runs sha256sum on it. The speedup printed is the reference's time / the actor's (goal: at
// least 0.5).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "BenchRatios.h"
#include "DownloadBus.h"
#include "DownloadServer.h"
#include "DynamicLibraries.h"
#include "PrivateInstallRoot.h"
#include "SimpleStore.h"

namespace {

constexpr char kName[] = "C-00000060-00000000-00000001.sys";
std::string g_Content;
ChannelFiles::Bytes g_Hash;

void ActorDownload(benchmark::State &state)
{
    DownloadServer::Server server;
    server.Serve(kName, g_Content);
    DownloadBus bus;
    bus.Connected();
    DownloadRequest request;
    request.Hash = g_Hash;
    request.Port = server.Port();
    size_t done = 0;
    for (auto _ : state) {
        bus.Request(request);
        const std::vector<Completion> completions = bus.WaitForCompletions(++done, 120);
        if (completions.size() != done || completions.back().Status != 0) {
            state.SkipWithError("the download failed");
            return;
        }
        state.PauseTiming();
        unlink((std::string("/opt/Veldmark/") + kName).c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Content.size()));
}

// The bytes over a plain loopback connection into a file, then sha256sum of the file.
void LoopbackCopyAndSha256sum(benchmark::State &state)
{
    const char *path = "/opt/Veldmark/reference.bin";
    for (auto _ : state) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        std::thread sender([&] {
            int client = accept(listener, nullptr, nullptr);
            for (size_t sent = 0; sent < g_Content.size();) {
                ssize_t wrote = send(client, g_Content.data() + sent, g_Content.size() - sent, 0);
                if (wrote <= 0) {
                    break;
                }
                sent += size_t(wrote);
            }
            close(client);
        });
        int receiver = socket(AF_INET, SOCK_STREAM, 0);
        connect(receiver, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        static char buffer[1 << 16];
        for (ssize_t got; (got = recv(receiver, buffer, sizeof(buffer), 0)) > 0;) {
            if (write(file, buffer, size_t(got)) != got) {
                state.SkipWithError("write failed");
            }
        }
        close(file);
        close(receiver);
        sender.join();
        close(listener);
        const std::string command = std::string("sha256sum ") + path + " > /dev/null";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha256sum failed");
        }
        unlink(path);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_Content.size()));
}

} // namespace

int main(int argc, char **argv)
{
    if (!PrivateMounts::EnterPrivateInstallRoot() || QV_FAILED(DlopenLibSSL()) ||
        QV_FAILED(InitializeSimpleStore())) {
        std::fprintf(stderr, "needs root (a private install root) and OpenSSL\n");
        return 1;
    }
    const size_t size = ShortBenchRun() ? size_t(32) << 20 : size_t(256) << 20;
    g_Content.resize(size);
    for (size_t i = 0; i < size; i++) {
        g_Content[i] = char(i * 131 + (i >> 16));
    }
    g_Hash = ChannelFiles::Sha256(ChannelFiles::Bytes(g_Content.begin(), g_Content.end()));
    const int iterations = ShortBenchRun() ? 1 : 3;
    const auto name = [iterations](const std::string &base) {
        return base + "/iterations:" + std::to_string(iterations) + "/real_time";
    };
    benchmark::RegisterBenchmark("LFODownloadActor", ActorDownload)
        ->UseRealTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("loopback_copy+sha256sum", LoopbackCopyAndSha256sum)
        ->UseRealTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RunBenchmarks([&name](const RatioReporter &reporter) {
        reporter.PrintSpeedup("download throughput / copy + sha256sum (goal >= 0.5)",
                              name("LFODownloadActor"), name("loopback_copy+sha256sum"));
    });
    CloseSimpleStore();
    CloseDynamicLibraries();
    return 0;
}
