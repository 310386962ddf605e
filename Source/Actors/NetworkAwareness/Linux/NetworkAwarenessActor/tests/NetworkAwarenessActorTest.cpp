// The network-awareness actor on real interfaces of a fresh network namespace per test: loopback,
// a veth pair and a tun device, looked up by the kernel's interface queries; /sys/class/net is the
// oracle for index and hardware address. The address events it reads are made by the real event
// record, or come from the real address source.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ComponentFactory.h"
#include "EventTestSupport.h"
#include "KernelLinkTestSupport.h"
#include "NetworkAwarenessActor.h"
#include "PrivateNetwork.h"
#include "QvFile.h"
#include "RouteEventSource.h"

namespace {

using namespace KernelLinkTest;
using namespace std::chrono_literals;

int Shell(const std::string &command)
{
    // Gives the wait status of std::system, which is 0 only when the shell ran and the command
    // succeeded. In a chain joined by && the first failing command decides the result.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string SysNet(const std::string &interface, const std::string &attribute)
{
    // Extraction stops at white space, so the trailing newline is left out. An attribute that
    // cannot be read gives an empty string.
    std::ifstream in("/sys/class/net/" + interface + "/" + attribute);
    std::string value;
    in >> value;
    return value;
}

uint32_t IndexOf(const std::string &interface)
{
    // std::stoul throws on empty text, so a missing interface ends the test here and does not pass
    // as index 0.
    return uint32_t(std::stoul(SysNet(interface, "ifindex")));
}

// "5a:ea:55:e2:e4:64" as bytes.
Bytes MacOf(const std::string &interface)
{
    std::string text = SysNet(interface, "address");
    Bytes bytes;
    // Steps of three jump over the colons: the 17 characters of a MAC address give i = 0, 3, 6, 9,
    // 12 and 15, six bytes in all.
    for (size_t i = 0; i + 1 < text.size(); i += 3) {
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes AddressBytes(int family, const char *text)
{
    Bytes bytes(family == AF_INET ? 4 : 16);
    // inet_pton writes exactly 4 or 16 bytes in network order, which is the size chosen above.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

// Puts the test into a fresh network namespace with one pair of Ethernet-type devices and one
// device without a hardware address, then makes the actor there. Tests build raw address events
// with AddressEvent and look at what Deliver returns.
class NetworkAwarenessActorTest : public KernelLinkFixture {
protected:
    void SetUp() override
    {
        KernelLinkFixture::SetUp();
        ::testing::AssertionResult entered = PrivateNetwork::EnterFreshNetwork();
        if (!entered) {
            // Where a namespace cannot be entered, the test is skipped and not failed. SetUp
            // returns here, so m_Actor stays null and TearDown has to check it.
            GTEST_SKIP() << entered.message();
        }
        ASSERT_EQ(Shell("ip link add veth0 type veth peer name veth1 && ip tuntap add tun0 mode tun"), 0);
        IObject *made = nullptr;
        // Made after the namespace is entered, because the actor's socket answers for the
        // namespace it was opened in.
        ASSERT_EQ(InitializingFactory<NetworkAwarenessActor>(nullptr, &made), STATUS_SUCCESS);
        // The query gives m_Actor a reference of its own, which TearDown releases; the factory's
        // reference is given back right after.
        ASSERT_EQ(QueryInterfaceAs(made, &m_Actor), STATUS_SUCCESS);
        made->Release();
    }
    void TearDown() override
    {
        if (m_Actor != nullptr) {
            m_Actor->Release();
        }
        KernelLinkFixture::TearDown();
    }

    IEvent *AddressEvent(uint32_t kind, uint16_t family, const Bytes &address, uint32_t index)
    {
        const FieldBuffer bytes = {uint32_t(address.size()), address.data()};
        // The ids are plain numbers because the actor's names for them are private to its source:
        // 770 is the kind, 785 the family, 771 the address and 298 the interface index.
        const auto fields = EventFields(770, &kind, 785, &family, 771, &bytes, 298, &index);
        return PopulatedEvent(&m_Link->Bus, EVENT_ID_ADDRESS_CHANGE, fields.data());
    }

    std::vector<Thrown> Deliver(IEvent *event)
    {
        return KernelLinkTest::Deliver(m_Link->Bus, m_Actor, event);
    }

    IActor *m_Actor = nullptr;
};

TEST_F(NetworkAwarenessActorTest, AnEthernetInterfacesAddressesAreReported)
{
    const uint32_t veth = IndexOf("veth0");
    const Bytes mac = MacOf("veth0");
    ASSERT_EQ(mac.size(), 6u);
    const Bytes v4 = AddressBytes(AF_INET, "192.0.2.1");
    const Bytes v6 = AddressBytes(AF_INET6, "2001:db8::1");

    // Taken on both sides of the delivery, so the event's time can be checked against a range
    // without a fixed clock.
    const Timestamp before = QvCurrentTime();
    std::vector<Thrown> added = Deliver(AddressEvent(1, AF_INET, v4, veth));
    const Timestamp after = QvCurrentTime();
    ASSERT_EQ(added.size(), 1u);
    IEvent *event = added[0].Event;
    EXPECT_EQ(added[0].EventId, EVENT_ID_IPV4_ADDRESS_ADDED);
    EXPECT_EQ(added[0].Form, StandInBus::ThrowForm::Throw);
    EXPECT_EQ(ScalarField<uint32_t>(event, 298), veth);
    EXPECT_EQ(ScalarField<uint32_t>(event, 171), 0xC0000201u);
    EXPECT_EQ(ScalarField<uint32_t>(event, 806), uint32_t(ARPHRD_ETHER));
    // The same hardware address is expected under both ids, 807 and 818.
    EXPECT_EQ(BufferField(event, 807), mac);
    EXPECT_EQ(BufferField(event, 818), mac);
    EXPECT_EQ(TextField(event, 803), u"veth0");
    const auto time = ScalarField<Timestamp>(event, 772);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);

    added = Deliver(AddressEvent(1, AF_INET6, v6, veth));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].EventId, EVENT_ID_IPV6_ADDRESS_ADDED);
    EXPECT_EQ(BufferField(added[0].Event, 173), v6);
    EXPECT_EQ(TextField(added[0].Event, 803), u"veth0");

    // A removal names the interface and the address only.
    for (auto [family, address, eventId, field] :
         {std::tuple{AF_INET, v4, EVENT_ID_IPV4_ADDRESS_REMOVED, 171},
          std::tuple{AF_INET6, v6, EVENT_ID_IPV6_ADDRESS_REMOVED, 173}}) {
        // Kind 2 is a removal; the additions above use kind 1.
        std::vector<Thrown> removed = Deliver(AddressEvent(2, uint16_t(family), address, veth));
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].EventId, eventId);
        EXPECT_EQ(ScalarField<uint32_t>(removed[0].Event, 298), veth);
        EXPECT_NE(removed[0].Event->GetFieldPointer(uint32_t(field)), nullptr);
        // The hardware type, both copies of the hardware address, the interface name and the time
        // are set only for an added address.
        for (uint32_t absent : {806u, 807u, 818u, 803u, 772u}) {
            EXPECT_EQ(removed[0].Event->GetFieldPointer(absent), nullptr) << absent;
        }
    }
    // Covers the four deliveries above: a reported address leaves no line in the log.
    EXPECT_EQ(TraceLog(), "");
}

TEST_F(NetworkAwarenessActorTest, WhatIsNotReportedAndWhy)
{
    const uint32_t veth = IndexOf("veth0");
    const Bytes v4 = AddressBytes(AF_INET, "192.0.2.1");
    const uint32_t ipv4 = 0xC0000201;
    // The expected line for the tunnel contains this number, so the test first makes sure that the
    // kernel gives tun0 that type.
    ASSERT_EQ(SysNet("tun0", "type"), "65534");
    // Each case must throw nothing and differs only in what it logs. Index 999 appears twice on
    // purpose: with IPv4 it logs a failed lookup, while with AF_PACKET the log stays empty, which
    // proves that the family is checked first. In the last case 813695720 is 0x308002E8 in
    // decimal, the whole event id and not its 16-bit type.
    struct Case {
        const char *Name;
        IEvent *Event;
        const char *Line; // the trace log afterwards; "" for none
    } cases[] = {
        {"loopback is silent", AddressEvent(1, AF_INET, AddressBytes(AF_INET, "127.0.0.1"), IndexOf("lo")),
         ""},
        {"a tunnel is skipped", AddressEvent(1, AF_INET, v4, IndexOf("tun0")),
         "Skipping hardware device type 65534 != ARPHRD_ETHER"},
        {"no interface of that index", AddressEvent(2, AF_INET, v4, 999),
         "Failed to get interface 999 name: "},
        {"another family is dropped before any lookup", AddressEvent(1, AF_PACKET, v4, 999), ""},
        {"an IPv4 address of 5 bytes", AddressEvent(1, AF_INET, Bytes(5, 1), veth),
         "Address of 5 bytes for address family 2"},
        {"an IPv6 address of 4 bytes", AddressEvent(1, AF_INET6, v4, veth),
         "Address of 4 bytes for address family 10"},
        {"an unknown kind", AddressEvent(3, AF_INET, v4, veth), "Unknown notification type received: 3"},
        {"event type 738 is taken without a word",
         PopulatedEvent(&m_Link->Bus, 0x308002E2, EventFields().data()), ""},
        {"any other event type",
         PopulatedEvent(&m_Link->Bus, EVENT_ID_IPV4_ADDRESS_REMOVED,
                        EventFields(298, &veth, 171, &ipv4).data()),
         "Received unexpected event type 813695720"},
    };
    for (const Case &c : cases) {
        ClearTraceLog();
        EXPECT_TRUE(Deliver(c.Event).empty()) << c.Name;
        // Compared as a prefix, because the text of the system error follows some of these lines.
        EXPECT_EQ(TraceLog().substr(0, std::string(c.Line).size()), c.Line) << c.Name;
        // An empty prefix matches any log, so the silent cases need the whole log compared.
        if (c.Line[0] == '\0') {
            EXPECT_EQ(TraceLog(), "") << c.Name;
        }
    }
}

// The address source and the actor on the same changes: an address added to a veth is reported;
// once the link is deleted its removal can no longer be named, and nothing is sent.
TEST_F(NetworkAwarenessActorTest, FromTheAddressSourceToTheCloudsEvents)
{
    IObject *made = nullptr;
    ASSERT_EQ(SingletonFactory<RouteEventSource>(nullptr, &made), STATUS_SUCCESS);
    // The cast reaches Start and Stop and takes no reference; the Release at the end gives back
    // the one from the factory.
    auto *source = dynamic_cast<RouteEventSource *>(made);
    // Started before the address is added, so that the change happens while the source is
    // listening.
    ASSERT_EQ(source->Start(), STATUS_SUCCESS);
    const uint32_t veth = IndexOf("veth0");

    // The actor takes each address event as it arrives; what it throws is kept apart.
    std::set<IEvent *> handled;
    std::vector<Thrown> reported;
    // Hands new address events from the bus to the actor until the condition holds or ten seconds
    // have passed. The condition is evaluated once more for the result, so success in the last
    // round still counts.
    auto pump = [&](const std::function<bool()> &until) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!until() && std::chrono::steady_clock::now() < deadline) {
            for (const Thrown &raw : m_Link->Bus.ThrownSoFar()) {
                // ThrownSoFar can return an event seen in an earlier round; insert then reports
                // false in second, and the actor is not given the event again.
                if (raw.EventId != EVENT_ID_ADDRESS_CHANGE || !handled.insert(raw.Event).second) {
                    continue;
                }
                // The other tests pass Deliver a newly made event and never release it themselves.
                // This event is also in the bus's list, so it gets a reference of its own first.
                raw.Event->AddRef();
                for (const Thrown &thrown : KernelLinkTest::Deliver(m_Link->Bus, m_Actor, raw.Event)) {
                    // The source throws on the same bus while the actor runs, so its raw events
                    // can appear among the results and are left out.
                    if (thrown.EventId != EVENT_ID_ADDRESS_CHANGE) {
                        reported.push_back(thrown);
                    }
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return until();
    };
    ASSERT_EQ(Shell("ip link set veth0 up && ip addr add 192.0.2.1/24 dev veth0"), 0);
    ASSERT_TRUE(pump([&] { return !reported.empty(); }));
    EXPECT_EQ(reported[0].EventId, EVENT_ID_IPV4_ADDRESS_ADDED);
    EXPECT_EQ(ScalarField<uint32_t>(reported[0].Event, 298), veth);

    ASSERT_EQ(Shell("ip link del veth0"), 0);
    // The line carries the index, the only thing that still identifies the interface after its
    // deletion.
    const std::string gone = "Failed to get interface " + std::to_string(veth) + " name: ";
    EXPECT_TRUE(pump([&] { return TraceLog().find(gone) != std::string::npos; }));
    // Still just the addition: the removal was read, as the log line shows, but no event came of
    // it.
    EXPECT_EQ(reported.size(), 1u);
    source->Stop();
    source->Release();
}

} // namespace
