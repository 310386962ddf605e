/*
 * Starts a receive without time limit on a second thread, watches that thread through /proc until
 * the kernel shows it asleep in poll, then disconnects from the calling thread. The reader
 * publishes its thread id and result through atomics, which is how the two sides coordinate.
 */
#include "SocketChecks.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// True once the thread sleeps in poll(): the receive has started waiting, so a disconnect
// made now must wake it rather than find the socket already closed.
bool IsWaitingInPoll(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself contain spaces or a closing one, so the
    // last one is sought; the state letter follows two characters later.
    size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'S') {
        return false;
    }
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    call >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

} // namespace

void ExpectDisconnectEndsABlockedReceive(ISocket *socket)
{
    std::atomic<STATUS> received{STATUS_PENDING};
    std::atomic<pid_t> readerTid{0};
    std::thread reader([&] {
        readerTid = static_cast<pid_t>(syscall(SYS_gettid));
        char buffer[8];
        received = socket->Receive2(buffer, sizeof(buffer), -1, nullptr);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Also stops if the receive returns early or 30 seconds pass; the first expectation below then
    // reports the early return.
    while ((readerTid == 0 || !IsWaitingInPoll(readerTid)) && received == STATUS_PENDING &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(received.load(), STATUS_PENDING) << "the receive must still be waiting";
    EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    reader.join();
    EXPECT_EQ(received.load(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(socket->IsConnected());
}
