// The socket connected by Unix-domain path against a real listener under a private /run: the
// refused paths and what each failure reports, and a peer that writes its last bytes and hangs up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "PrivateMounts.h"
#include "TraceLogTest.h"
#include "UnixSocket.h"

namespace {

constexpr Timestamp k200Milliseconds = -2000000;

class UnixSocketTest : public TraceLogTest {
protected:
    void SetUp() override
    {
        TraceLogTest::SetUp();
        ASSERT_TRUE(PrivateMounts::MountTmpfsOnce({"/run"}));
        m_Socket = new UnixSocket(nullptr);
        ASSERT_EQ(m_Socket->Initialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        m_Socket->Release();
        TraceLogTest::TearDown();
    }

    UnixSocket *m_Socket = nullptr;
};

TEST_F(UnixSocketTest, UnixPathsAndTheLastBytesBeforeAHangUp)
{
    EXPECT_EQ(m_Socket->ConnectUnix(std::string(108, 'p').c_str()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LoggedCount("UnixPath too long"), 1u);
    EXPECT_EQ(m_Socket->ConnectUnix(("/run/" + std::string(102, 'p')).c_str()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(LoggedCount("connect() failed: ERRNO=2 (No such file or directory)"), 1u);
    EXPECT_FALSE(m_Socket->IsConnected());

    const char *path = "/run/socket-test.sock";
    unlink(path);
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(m_Socket->ConnectUnix(path), STATUS_SUCCESS);
    int peer = accept(server, nullptr, nullptr);
    // A Unix peer that writes and closes leaves data and a hang-up together.
    ASSERT_EQ(send(peer, "last", 4, 0), 4);
    close(peer);
    Timestamp timeout = k200Milliseconds;
    EXPECT_EQ(m_Socket->WaitFor(POLLIN, -1, &timeout, 0), STATUS_SUCCESS);
    char buffer[4];
    EXPECT_EQ(m_Socket->Receive2(buffer, 4, -1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 4), "last");
    EXPECT_EQ(m_Socket->WaitFor(POLLIN, -1, &timeout, 0), STATUS_SUCCESS); // the end of the stream reads
    close(server);
}

} // namespace
