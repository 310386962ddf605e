// The address source on the kernel's own rtnetlink, each test in a network namespace of its own:
// addresses are added and removed with ip(8), interfaces are looked up in /sys/class/net, and what
// the source publishes is caught by the shared capture bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFactory.h"
#include "KernelLinkTestSupport.h"
#include "PrivateNetwork.h"
#include "RouteEventSource.h"

namespace {

using namespace KernelLinkTest;
using namespace std::chrono_literals;

// Runs RouteEventSource against live address changes and compares what it throws, flattened by
// Events() into AddressEvent values. A test prepares the namespace, calls Start(), changes
// addresses through Shell(), then polls with Arrives(), because the events come from the source's
// worker thread. The capture is never cleared within a test, so counts run from its beginning and
// a repeated report shows as a count of 2. Hold stops the worker at a known point to fill its
// socket, and SourcePortId() finds that socket so that a test can write to it.
struct AddressEvent {
    // 1 for an address that is present or added, 2 for one that was removed.
    uint32_t Kind;
    uint16_t Family;
    std::string Address; // as inet_ntop gives it
    uint32_t Index;
    // Compares all four fields, so the same address on another interface is a different event.
    bool operator==(const AddressEvent &other) const = default;
};

std::ostream &operator<<(std::ostream &out, const AddressEvent &event)
{
    return out << "{" << event.Kind << " " << event.Family << " " << event.Address << " " << event.Index
               << "}";
}

// Gives the status from std::system, 0 only when the whole command line succeeded. The child
// inherits the calling thread's network namespace, so ip changes the test's own interfaces.
int Shell(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// 0 when the interface does not exist: the failed read leaves the initial value, and real indexes
// start at 1.
uint32_t InterfaceIndex(const std::string &name)
{
    std::ifstream in("/sys/class/net/" + name + "/ifindex");
    uint32_t index = 0;
    in >> index;
    return index;
}

// Polls for up to 10 s.
bool Eventually(const std::function<bool()> &condition)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the deadline, so it runs at least once, and a success on the
    // last round still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class RouteEventSourceTest : public KernelLinkFixture {
protected:
    void SetUp() override
    {
        KernelLinkFixture::SetUp();
        ::testing::AssertionResult entered = PrivateNetwork::EnterFreshNetwork();
        // A skip here also skips the test body but not TearDown(), which then finds m_Source still
        // null.
        if (!entered) {
            GTEST_SKIP() << entered.message();
        }
        m_Lo = InterfaceIndex("lo");
        ASSERT_NE(m_Lo, 0u);
    }
    void TearDown() override
    {
        if (m_Source != nullptr) {
            m_Source->Stop();
            m_Source->Release();
        }
        // The hook is not set on the source object, so it is cleared here to keep a later test's
        // worker from calling into a Hold that is gone.
        SetRouteWorkerHook(nullptr, nullptr);
        KernelLinkFixture::TearDown();
    }

    // Called by each test rather than by SetUp(), so that addresses or routing can be prepared
    // before the first dump. The reference made here is released in TearDown().
    void Start()
    {
        IObject *made = nullptr;
        ASSERT_EQ(SingletonFactory<RouteEventSource>(nullptr, &made), STATUS_SUCCESS);
        m_Source = dynamic_cast<RouteEventSource *>(made);
        ASSERT_NE(m_Source, nullptr);
        ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    }

    // Decodes the whole capture afresh on each call, so every poll also checks the id and throw
    // form of all events so far.
    std::vector<AddressEvent> Events()
    {
        std::vector<AddressEvent> events;
        for (const Thrown &thrown : m_Link->Bus.ThrownSoFar()) {
            EXPECT_EQ(thrown.EventId, EVENT_ID_ADDRESS_CHANGE);
            EXPECT_EQ(thrown.Form, StandInBus::ThrowForm::Immediate);
            Bytes address = BufferField(thrown.Event, 771);
            auto family = ScalarField<uint16_t>(thrown.Event, 785);
            char text[INET6_ADDRSTRLEN] = "?";
            // An address whose length does not fit its family (4 bytes for AF_INET, 16 otherwise)
            // stays "?" and so matches no expected event.
            if (address.size() == (family == AF_INET ? 4u : 16u)) {
                inet_ntop(family, address.data(), text, sizeof(text));
            }
            events.push_back({ScalarField<uint32_t>(thrown.Event, 770), family, text,
                              ScalarField<uint32_t>(thrown.Event, 298)});
        }
        return events;
    }

    size_t Count(const AddressEvent &wanted)
    {
        std::vector<AddressEvent> events = Events();
        return size_t(std::count(events.begin(), events.end(), wanted));
    }

    // At least `times` matches since the test began; surplus events pass. Tests that need an exact
    // number use Count() or the size of Events().
    bool Arrives(const AddressEvent &wanted, size_t times = 1)
    {
        return Eventually([&] { return Count(wanted) >= times; });
    }

    // The loopback addresses of a new namespace and those the test added before the start.
    std::vector<AddressEvent> StartAddresses()
    {
        return {{1, AF_INET, "127.0.0.1", m_Lo},
                {1, AF_INET, "192.0.2.1", m_Lo},
                {1, AF_INET6, "::1", m_Lo},
                {1, AF_INET6, "2001:db8::1", m_Lo}};
    }

    uint32_t m_Lo = 0;
    RouteEventSource *m_Source = nullptr;
};

TEST_F(RouteEventSourceTest, TheStartDumpReportsEveryAddressOnceAndEnds)
{
    ASSERT_EQ(Shell("ip addr add 192.0.2.1/24 dev lo && ip addr add 2001:db8::1/128 dev lo nodad"), 0);
    Start();
    for (const AddressEvent &address : StartAddresses()) {
        EXPECT_TRUE(Arrives(address)) << address;
    }
    // The dump is over: nothing comes again.
    std::this_thread::sleep_for(300ms);
    // The total catches events nobody expected; the counts below catch one address reported twice
    // in place of another.
    EXPECT_EQ(Events().size(), StartAddresses().size());
    for (const AddressEvent &address : StartAddresses()) {
        EXPECT_EQ(Count(address), 1u) << address;
    }
}

TEST_F(RouteEventSourceTest, ChangesOnLoopbackAndAVethPairFollow)
{
    Start();
    ASSERT_TRUE(Arrives({1, AF_INET, "127.0.0.1", m_Lo}));
    ASSERT_EQ(Shell("ip addr add 2001:db8::1/128 dev lo nodad"), 0);
    EXPECT_TRUE(Arrives({1, AF_INET6, "2001:db8::1", m_Lo}));
    ASSERT_EQ(Shell("ip addr del 2001:db8::1/128 dev lo"), 0);
    EXPECT_TRUE(Arrives({2, AF_INET6, "2001:db8::1", m_Lo}));

    ASSERT_EQ(Shell("ip link add veth0 type veth peer name veth1 && ip link set veth0 up"), 0);
    // Read while the link exists: the removal events below are matched by this index after its
    // /sys entry has gone.
    const uint32_t veth = InterfaceIndex("veth0");
    ASSERT_NE(veth, 0u);
    ASSERT_EQ(Shell("ip addr add 192.0.2.1/24 dev veth0"), 0);
    EXPECT_TRUE(Arrives({1, AF_INET, "192.0.2.1", veth}));
    ASSERT_EQ(Shell("ip addr add 2001:db8::1/128 dev veth0 nodad"), 0);
    EXPECT_TRUE(Arrives({1, AF_INET6, "2001:db8::1", veth}));
    // Deleting the link removes its addresses.
    ASSERT_EQ(Shell("ip link del veth0"), 0);
    EXPECT_TRUE(Arrives({2, AF_INET, "192.0.2.1", veth}));
    EXPECT_TRUE(Arrives({2, AF_INET6, "2001:db8::1", veth}));
}

// Holds the worker before its wait until released.
struct Hold {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Holding = true;
    bool Arrived = false;

    // Runs on the worker's thread. The wait gives up Lock, so the test can see Arrived and later
    // call Release(); once Holding is false, further calls pass straight through.
    static void Hook(void *context)
    {
        auto *hold = static_cast<Hold *>(context);
        std::unique_lock lock(hold->Lock);
        hold->Arrived = true;
        hold->Changed.notify_all();
        hold->Changed.wait(lock, [&] { return !hold->Holding; });
    }
    void Release()
    {
        std::lock_guard lock(Lock);
        Holding = false;
        Changed.notify_all();
    }
};

TEST_F(RouteEventSourceTest, AnOverrunSocketLogsEnobufsAndEveryAddressComesAgain)
{
    Start();
    ASSERT_TRUE(Arrives({1, AF_INET, "127.0.0.1", m_Lo}));
    // Both first reports must be in before the overrun, so that a count of 2 later can only come
    // from a second dump.
    ASSERT_TRUE(Eventually([&] { return Events().size() == 2; })); // 127.0.0.1 and ::1
    Hold hold;
    SetRouteWorkerHook(Hold::Hook, &hold);
    // Once more round the loop, to be held there.
    ASSERT_EQ(Shell("ip addr add 192.0.2.1/24 dev lo"), 0);
    {
        std::unique_lock lock(hold.Lock);
        // Once Arrived is set the worker reads nothing more until Release(), so the notifications
        // below pile up in the socket.
        ASSERT_TRUE(hold.Changed.wait_for(lock, 10s, [&] { return hold.Arrived; }));
    }
    // Far more notifications than the socket's receive buffer holds.
    constexpr int ADDED = 1000;
    FILE *batch = popen("ip -batch - >/dev/null 2>&1", "w");
    ASSERT_NE(batch, nullptr);
    for (int i = 0; i < ADDED; i++) {
        std::fprintf(batch, "addr add 10.1.%d.%d/32 dev lo\n", i / 250, i % 250 + 1);
    }
    // pclose sends what is still buffered and waits for ip to end, so all additions are made while
    // the worker is held.
    ASSERT_EQ(pclose(batch), 0);
    SetRouteWorkerHook(nullptr, nullptr);
    hold.Release();

    EXPECT_TRUE(Eventually([&] { return Logged("Netlink receive: ENOBUFS"); }));
    // The second dump reports what was there from the start once more, and every added address.
    EXPECT_TRUE(Arrives({1, AF_INET, "127.0.0.1", m_Lo}, 2));
    EXPECT_TRUE(Arrives({1, AF_INET6, "::1", m_Lo}, 2));
    for (int i = 0; i < ADDED; i++) {
        char address[32];
        std::snprintf(address, sizeof(address), "10.1.%d.%d", i / 250, i % 250 + 1);
        // Fatal, so one missing address ends the test instead of costing a 10 s wait for each that
        // follows.
        ASSERT_TRUE(Arrives({1, AF_INET, address, m_Lo})) << address;
    }
}

// The port id of the source's socket: the route socket of this namespace subscribed to the
// address groups (/proc/net/netlink: sk, protocol, port id, groups, ...).
uint32_t SourcePortId()
{
    std::ifstream in("/proc/net/netlink");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string socket, groups;
        int protocol = -1;
        long long port = 0;
        fields >> socket >> protocol >> port >> groups;
        // The groups column is hexadecimal and must equal the two address groups exactly: 0x10 |
        // 0x100 = 0x110. A route socket with further groups is passed over.
        if (protocol == NETLINK_ROUTE &&
            std::stoul(groups, nullptr, 16) == (RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR)) {
            return uint32_t(port);
        }
    }
    // 0 is the kernel's own netlink port, so it can stand for "not found".
    return 0;
}

TEST_F(RouteEventSourceTest, AMessageFromAnotherProcessIsDropped)
{
    Start();
    ASSERT_TRUE(Arrives({1, AF_INET, "127.0.0.1", m_Lo}));
    const uint32_t port = SourcePortId();
    ASSERT_NE(port, 0u);

    // A well-formed RTM_NEWADDR for 198.51.100.7, sent by a local socket straight to the source.
    struct {
        nlmsghdr Header;
        ifaddrmsg Address;
        rtattr Attribute;
        uint8_t Bytes[4];
    } forged = {};
    // The header's port id is 0, as in the kernel's own notifications, so its contents do not show
    // that a process sent it.
    forged.Header = {sizeof(forged), RTM_NEWADDR, 0, 0, 0};
    forged.Address = {AF_INET, 32, 0, 0, m_Lo};
    // The attribute length counts its own 4-byte header: 4 + 4 = 8.
    forged.Attribute = {sizeof(rtattr) + 4, IFA_ADDRESS};
    inet_pton(AF_INET, "198.51.100.7", forged.Bytes);
    int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(sender, 0);
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    ASSERT_EQ(sendto(sender, &forged, sizeof(forged), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              ssize_t(sizeof(forged)));
    close(sender);
    // A real change after it shows the forged one was read (and dropped) before.
    ASSERT_EQ(Shell("ip addr add 192.0.2.1/24 dev lo"), 0);
    EXPECT_TRUE(Arrives({1, AF_INET, "192.0.2.1", m_Lo}));
    EXPECT_EQ(Count({1, AF_INET, "198.51.100.7", m_Lo}), 0u);
    EXPECT_TRUE(Eventually(
        [&] { return TraceLog().find("Dropped a message from netlink port") != std::string::npos; }));
}

TEST_F(RouteEventSourceTest, StopReturnsAtOnceWithoutTraffic)
{
    Start();
    ASSERT_TRUE(Arrives({1, AF_INET6, "::1", m_Lo}));
    // Lets the worker finish the dump and settle in its wait, so that Stop() has to wake it with
    // no message arriving.
    std::this_thread::sleep_for(100ms);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(m_Source->Stop(), STATUS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 500ms);
    // Started again, it dumps again.
    ASSERT_EQ(m_Source->Start(), STATUS_SUCCESS);
    // The capture still holds the first run's ::1, hence 2.
    EXPECT_TRUE(Arrives({1, AF_INET6, "::1", m_Lo}, 2));
}

TEST_F(RouteEventSourceTest, NothingIsMadeWhileTheEventIsNotRouted)
{
    // Set before Start(), so that the dump's addresses are covered as well as the later change.
    m_Link->Bus.NotRouted.insert(EVENT_ID_ADDRESS_CHANGE);
    Start();
    ASSERT_EQ(Shell("ip addr add 192.0.2.1/24 dev lo"), 0);
    std::this_thread::sleep_for(300ms);
    // Stopped before the capture is read, so the worker cannot add to it during the check.
    m_Source->Stop();
    EXPECT_TRUE(m_Link->Bus.ThrownSoFar().empty());
}

TEST_F(RouteEventSourceTest, TakesOnlyTheUidServicesInterface)
{
    Start();
    IReceiveInterface *receiver = nullptr;
    ASSERT_EQ(m_Source->QueryInterface(IID_IReceiveInterface, reinterpret_cast<void **>(&receiver)),
              STATUS_SUCCESS);
    EXPECT_EQ(receiver->ReceiveInterface(CLSID_Uid, IID_UidState, &m_Link->Uid), STATUS_SUCCESS);
    // The same pointer as above with another interface id, so the refusal comes from the id alone.
    EXPECT_EQ(receiver->ReceiveInterface(CLSID_Uid, IID_ITagSet, &m_Link->Uid), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("Bad class / interface ID in ReceiveInterface: 800003fd 00000834"));
    receiver->Release();
}

} // namespace
