// The socket helper: sockets made by class id under the caller's owner, and connects by counted
// host name with and without a time-out.
#include <gtest/gtest.h>

#include <type_traits>

#include "ReleaseColumn.h"
#include "ScriptedSocket.h"
#include "Socket.h"
#include "SocketHelper.h"
#include "SocketTestSupport.h"
#include "TestComponentManager.h"

namespace {

class SocketHelperTest : public SocketTest {
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_Manager = Held<TestComponentManager>(new TestComponentManager());
        m_Manager->Register(CLSID_Socket, InitializingFactory<Socket>);
    }

    Held<TestComponentManager> m_Manager;
};

// Stands in for the component whose socket it is: only its owner matters.
class Owner : public Implements<> {
public:
    explicit Owner(void *context) : ObjectBase(context) {}
};

TEST_F(SocketHelperTest, CreatesThePlainSocketUnderTheOwnersContext)
{
    auto *context = reinterpret_cast<ComponentContext *>(0x1234);
    Held<Owner> owner(new Owner(context));
    ISocket *created = nullptr;
    ASSERT_EQ(SocketHelper::Create(owner.get(), false, &created), STATUS_SUCCESS);
    Held<ISocket> socket(created);
    EXPECT_EQ(socket->GetOwner(), context);
    EXPECT_NE(dynamic_cast<Socket *>(created), nullptr);
    EXPECT_EQ(m_Manager->Requests(CLSID_Socket), 1u);

    created = reinterpret_cast<ISocket *>(0x1);
    EXPECT_EQ(SocketHelper::Create(owner.get(), true, &created), STATUS_NOINTERFACE);
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(m_Trace->Count("Couldn't create socket: STATUS=0xC00002B9"), 1u);
}

TEST_F(SocketHelperTest, ConnectExKeepsTheCallersTimeOutAndRefusesLongNames)
{
    Listener listener(AF_INET);
    Held<Owner> owner(new Owner(nullptr));
    ISocket *created = nullptr;
    ASSERT_EQ(SocketHelper::Create(owner.get(), false, &created), STATUS_SUCCESS);
    Held<ISocket> socket(created);

    const Timestamp timeout = -10000000;
    Timestamp callers = timeout;
    EXPECT_EQ(SocketHelper::ConnectEx(socket.get(), HostName(std::string(65, 'h')).Get(), listener.Port(),
                                      &callers, 0),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Trace->Count("Host name exceeds HOST_NAME_MAX"), 1u);
    EXPECT_EQ(listener.Accept(50), -1);

    ASSERT_EQ(
        SocketHelper::ConnectEx(socket.get(), HostName("127.0.0.1").Get(), listener.Port(), &callers, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(callers, timeout);
    int peer = listener.Accept();
    EXPECT_GE(peer, 0);
    close(peer);
}

template <class T, class = void> struct HasConnectByText : std::false_type {};
template <class T> struct HasConnectByText<T, std::void_t<decltype(&T::Connect2)>> : std::true_type {};

// The earlier release's interface has no slot for the connect by text (every later operation sits
// one place earlier); the plain socket connects by text either way, any other socket does not.
TEST_F(SocketHelperTest, OnlyThePlainSocketConnectsByTextWhateverTheInterfaceHolds)
{
    EXPECT_EQ(HasConnectByText<ISocket>::value, !EARLIER_RELEASE_BUILD);
    EXPECT_TRUE(HasConnectByText<Socket>::value);

    Listener listener(AF_INET);
    Held<Socket> plain = NewSocket();
    Held<ScriptedSocket> scripted(new ScriptedSocket({}));
    const std::string port = std::to_string(listener.Port());
    EXPECT_EQ(ConnectHostText(scripted.get(), "127.0.0.1", port.c_str(), -1, nullptr, 0),
              STATUS_NOT_IMPLEMENTED);
    ASSERT_EQ(ConnectHostText(plain.get(), "127.0.0.1", port.c_str(), -1, nullptr, 0), STATUS_SUCCESS);
    int peer = listener.Accept();
    EXPECT_GE(peer, 0);
    close(peer);

    // Connect goes through the connect by text.
    Held<Socket> another = NewSocket();
    EXPECT_EQ(another->Connect(HostName(std::string(65, 'h')).Get(), listener.Port(), -1, nullptr),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Trace->Count("Host name exceeds HOST_NAME_MAX"), 1u);
}

} // namespace
