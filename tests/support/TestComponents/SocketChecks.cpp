#include "SocketChecks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

void ExpectDisconnectEndsABlockedReceive(ISocket *socket)
{
    std::atomic<STATUS> received{STATUS_PENDING};
    std::thread reader([&] {
        char buffer[8];
        received = socket->Receive2(buffer, sizeof(buffer), -1, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(received.load(), STATUS_PENDING) << "the receive must still be waiting";
    EXPECT_EQ(socket->Disconnect(), STATUS_SUCCESS);
    reader.join();
    EXPECT_EQ(received.load(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(socket->IsConnected());
}
