// The walk of received rtnetlink batches, on batches written out here from the kernel's layouts.
#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "AddressBatch.h"
#include "TraceLogTest.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes *out, const void *data, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Netlink aligns to 4 bytes: a buffer of 9 grows to 12 with zeros, one of 8 stays as it is.
void Pad(Bytes *out)
{
    out->resize((out->size() + 3) & ~size_t(3));
}

// rta_len counts the 4-byte header and the payload but not the padding: the IPv4 address gives 8,
// a payload of 5 bytes would give 9 in 12 bytes.
Bytes Attribute(uint16_t type, const Bytes &payload)
{
    Bytes out;
    rtattr header = {uint16_t(sizeof(rtattr) + payload.size()), type};
    Append(&out, &header, sizeof(header));
    Append(&out, payload.data(), payload.size());
    Pad(&out);
    return out;
}

// One message: the header, then the body as given.
Bytes Message(uint16_t type, const Bytes &body, uint32_t sequence = 0)
{
    // The length is taken before padding, as in rtnetlink, so the walk has to round it up to find
    // the next message.
    nlmsghdr header = {uint32_t(sizeof(nlmsghdr) + body.size()), type, 0, sequence, 0};
    Bytes out;
    Append(&out, &header, sizeof(header));
    Append(&out, body.data(), body.size());
    Pad(&out);
    return out;
}

// The prefix length (24 or 128) only makes the body realistic; the walk does not read it.
// Attributes are expected to be padded already.
Bytes AddressBody(uint8_t family, uint32_t index, const std::vector<Bytes> &attributes)
{
    ifaddrmsg address = {family, uint8_t(family == AF_INET ? 24 : 128), 0, 0, index};
    Bytes out;
    Append(&out, &address, sizeof(address));
    for (const Bytes &attribute : attributes) {
        Append(&out, attribute.data(), attribute.size());
    }
    return out;
}

const Bytes V4 = {192, 0, 2, 1};
const Bytes V6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// With V4 this makes 32 bytes: 16 of header, 8 of ifaddrmsg and 8 of attribute.
Bytes NewAddress(uint8_t family, uint32_t index, const Bytes &address, uint32_t sequence = 0)
{
    return Message(RTM_NEWADDR, AddressBody(family, index, {Attribute(IFA_ADDRESS, address)}), sequence);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts) {
        Append(&out, part.data(), part.size());
    }
    return out;
}

// A copy of one AddressChange that owns its address bytes, because the original points into the
// batch and may not outlive it.
struct Seen {
    uint32_t Kind;
    uint16_t Family;
    uint32_t Index;
    Bytes Address;
    // Lets EXPECT_EQ compare whole vectors, so the order and number of changes are checked along
    // with their values.
    bool operator==(const Seen &other) const = default;
};

// The sink for these tests; the context is the vector that Walk passes in.
void Collect(const AddressChange &change, void *context)
{
    static_cast<std::vector<Seen> *>(context)->push_back(
        {change.Kind, change.Family, change.InterfaceIndex,
         Bytes(change.Address, change.Address + change.AddressLength)});
}

// Derives from TraceLogTest so that the tests can ask Logged about the lines the walk traced.
class AddressBatchTest : public TraceLogTest {
protected:
    // Runs one batch and returns what reached the sink, in order. The outcome is copied out only
    // when asked for.
    std::vector<Seen> Walk(const Bytes &batch, bool truncated = false, BatchOutcome *outcome = nullptr)
    {
        std::vector<Seen> seen;
        BatchOutcome result = ProcessNetlinkBatch(batch.data(), batch.size(), truncated, Collect, &seen);
        if (outcome != nullptr) {
            *outcome = result;
        }
        return seen;
    }
};

// An empty expectation means that the sink was not called. The attribute of length 40 has only 8
// bytes left in its message, so the scan stops before any address is found. The attribute of
// length 2 is below its 4-byte header, so the good IFA_ADDRESS behind it is not reached. A first
// header claiming 200 bytes in a batch of 16 refuses the whole batch.
TEST_F(AddressBatchTest, AddressMessagesAreHandedOnInOrder)
{
    // Differs from V4, so taking the wrong attribute shows up in the comparison.
    const Bytes local = {10, 9, 8, 7};
    struct Case {
        const char *Name;
        Bytes Batch;
        std::vector<Seen> Expected;
    } cases[] = {
        {"added IPv4", NewAddress(AF_INET, 3, V4), {{1, AF_INET, 3, V4}}},
        {"removed IPv6",
         Message(RTM_DELADDR, AddressBody(AF_INET6, 7, {Attribute(IFA_ADDRESS, V6)})),
         {{2, AF_INET6, 7, V6}}},
        {"IFA_LOCAL beside it is not the address",
         Message(RTM_NEWADDR,
                 AddressBody(AF_INET, 2, {Attribute(IFA_LOCAL, local), Attribute(IFA_ADDRESS, V4)})),
         {{1, AF_INET, 2, V4}}},
        {"the last IFA_ADDRESS counts",
         Message(RTM_NEWADDR,
                 AddressBody(AF_INET, 2, {Attribute(IFA_ADDRESS, local), Attribute(IFA_ADDRESS, V4)})),
         {{1, AF_INET, 2, V4}}},
        {"family 17 is not an address family here", NewAddress(AF_PACKET, 1, V4), {}},
        {"other message types are passed over",
         Join({Message(RTM_NEWLINK, Bytes(16, 0)), NewAddress(AF_INET6, 1, V6)}),
         {{1, AF_INET6, 1, V6}}},
        {"a batch of two",
         Join({NewAddress(AF_INET, 1, V4), NewAddress(AF_INET6, 1, V6)}),
         {{1, AF_INET, 1, V4}, {1, AF_INET6, 1, V6}}},
        {"an attribute running past the message ends the attributes",
         Message(RTM_NEWADDR, Join({AddressBody(AF_INET, 1, {}), Bytes{40, 0, IFA_ADDRESS, 0, 1, 2, 3, 4}})),
         {}},
        {"an attribute shorter than its header ends the attributes",
         Message(RTM_NEWADDR, Join({AddressBody(AF_INET, 1, {}), Bytes{2, 0, IFA_ADDRESS, 0},
                                    Attribute(IFA_ADDRESS, V4)})),
         {}},
        {"a first header longer than the batch",
         Bytes{200, 0, 0, 0, RTM_NEWADDR, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {}},
        {"fewer bytes than a header", Bytes{16, 0, 0}, {}},
    };
    for (const Case &c : cases) {
        // The case name is printed on a mismatch, since all cases share this one line.
        EXPECT_EQ(Walk(c.Batch), c.Expected) << c.Name;
    }
}

TEST_F(AddressBatchTest, TheDumpEndsAtItsDoneWhereverItLies)
{
    // A header of 16 bytes and a 4-byte body, with sequence 2 like the dump messages beside it.
    const Bytes done = Message(NLMSG_DONE, Bytes(4, 0), 2);
    BatchOutcome outcome{};
    EXPECT_EQ(
        Walk(Join({NewAddress(AF_INET, 1, V4, 2), NewAddress(AF_INET6, 1, V6, 2), done}), false, &outcome)
            .size(),
        2u);
    EXPECT_TRUE(outcome.DoneSeen);
    EXPECT_EQ(outcome.DoneSequence, 2u);
    // Alone, and first with a notification after it.
    EXPECT_TRUE(Walk(done, false, &outcome).empty());
    EXPECT_TRUE(outcome.DoneSeen);
    // The address after the done message must still come through, so the walk may not stop there.
    EXPECT_EQ(Walk(Join({done, NewAddress(AF_INET, 4, V4)}), false, &outcome).size(), 1u);
    EXPECT_EQ(outcome.DoneSequence, 2u);
    EXPECT_EQ(Walk(NewAddress(AF_INET, 1, V4), false, &outcome).size(), 1u);
    // Each call starts with a fresh outcome: the done message of the batch before does not carry
    // over.
    EXPECT_FALSE(outcome.DoneSeen);
}

TEST_F(AddressBatchTest, RefusedBatchesAndTailsAreLogged)
{
    // A first header of NLMSG_ERROR: nothing of the batch is used.
    EXPECT_TRUE(Walk(Join({Message(NLMSG_ERROR, Bytes(20, 0)), NewAddress(AF_INET, 1, V4)})).empty());
    // The valid address message behind the error shows that the whole batch is refused, not just
    // its first message.
    EXPECT_TRUE(Logged("First header nlmsg_type=NLMSG_ERROR"));
    // What precedes a bad tail is used; the tail is named by how the receive ended.
    const Bytes tail = {30, 0, 0, 0, RTM_NEWADDR, 0};
    // The batch has 32 good bytes and then 6, too few for a 16-byte header, so the walk reports 6
    // remaining after handing on the first address.
    EXPECT_EQ(Walk(Join({NewAddress(AF_INET, 1, V4), tail})).size(), 1u);
    EXPECT_TRUE(Logged("Malformed message: 6 bytes remain"));
    // The same bytes again: only the truncated flag differs, and with it the logged text.
    EXPECT_EQ(Walk(Join({NewAddress(AF_INET, 1, V4), tail}), true).size(), 1u);
    EXPECT_TRUE(Logged("Truncated message"));
    // A header shorter than a header, after a good message.
    Bytes shortHeader = Bytes(16, 0);
    // Sets nlmsg_len to 8 on a little-endian machine. All 16 header bytes are present, but the
    // length they state is smaller than the header itself.
    shortHeader[0] = 8;
    EXPECT_EQ(Walk(Join({NewAddress(AF_INET, 1, V4), shortHeader})).size(), 1u);
    EXPECT_TRUE(Logged("Malformed message: 16 bytes remain"));
    // An address message without its address.
    EXPECT_TRUE(Walk(Message(RTM_NEWADDR, AddressBody(AF_INET, 1, {Attribute(IFA_LOCAL, V4)}))).empty());
    // The text says IFLA_ADDRESS although the code looks for IFA_ADDRESS; the match is on the text
    // as logged.
    EXPECT_TRUE(Logged("No IFLA_ADDRESS attribute"));
    // One too short for its ifaddrmsg.
    EXPECT_TRUE(Walk(Message(RTM_DELADDR, Bytes{AF_INET, 0, 0, 0})).empty());
    // 16 bytes of header and 4 of body make 20, below the 24 needed for a header with its
    // ifaddrmsg.
    EXPECT_TRUE(Logged("Address message of 20 bytes is too short"));
}

} // namespace
