/*
 * Walks a received buffer of netlink messages header by header and reports address additions and
 * removals through a callback. The batch walk checks that each message fits in the bytes left,
 * then gives address messages to a helper that scans their attributes and calls the sink. The sink
 * runs before the walk moves on and gets a pointer into the caller's buffer, so that buffer must
 * stay unchanged until the sink returns.
 */
#include "AddressBatch.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "Trace.h"

namespace {
constexpr size_t HEADER_SIZE = sizeof(nlmsghdr);
constexpr size_t ATTRIBUTE_HEADER_SIZE = sizeof(rtattr);
constexpr uint16_t LAST_REMEMBERED_ATTRIBUTE = 8;

// Copies the bytes out, so data needs no alignment for T. The caller must have checked that
// sizeof(T) bytes are there.
template <class T> T ReadAt(const uint8_t *data)
{
    T value;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
size_t Align4(size_t length)
{
    return (length + 3) & ~size_t(3);
}

// One RTM_NEWADDR or RTM_DELADDR message (header included, its length checked by the caller).
void ProcessAddressMessage(const uint8_t *message, uint32_t length, AddressChangeSink sink, void *context)
{
    if (length < HEADER_SIZE + sizeof(ifaddrmsg)) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Address message of %u bytes is too short", length);
        return;
    }
    const auto header = ReadAt<nlmsghdr>(message);
    const auto address = ReadAt<ifaddrmsg>(message + HEADER_SIZE);
    if (address.ifa_family != AF_INET && address.ifa_family != AF_INET6) {
        return;
    }
    // The last attribute of each type 0 to 8 counts.
    const uint8_t *payloads[LAST_REMEMBERED_ATTRIBUTE + 1] = {};
    uint32_t payloadLengths[LAST_REMEMBERED_ATTRIBUTE + 1] = {};
    size_t at = HEADER_SIZE + Align4(sizeof(ifaddrmsg));
    // With a 16-byte header and an 8-byte ifaddrmsg the first attribute starts at 24. The padding
    // of the last attribute can carry the offset past length; this test then ends the loop before
    // length - at could wrap around.
    while (at + ATTRIBUTE_HEADER_SIZE <= length) {
        const auto attribute = ReadAt<rtattr>(message + at);
        if (attribute.rta_len < ATTRIBUTE_HEADER_SIZE || attribute.rta_len > length - at) {
            break;
        }
        // Keeps the type inside the two arrays; a higher type is passed over and the scan goes on.
        if (attribute.rta_type <= LAST_REMEMBERED_ATTRIBUTE) {
            payloads[attribute.rta_type] = message + at + ATTRIBUTE_HEADER_SIZE;
            payloadLengths[attribute.rta_type] = uint32_t(attribute.rta_len - ATTRIBUTE_HEADER_SIZE);
        }
        at += Align4(attribute.rta_len);
    }
    if (payloads[IFA_ADDRESS] == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "No IFLA_ADDRESS attribute");
        return;
    }
    AddressChange change = {header.nlmsg_type == RTM_NEWADDR ? 1u : 2u, address.ifa_family, address.ifa_index,
                            payloads[IFA_ADDRESS], payloadLengths[IFA_ADDRESS]};
    sink(change, context);
}
} // namespace

BatchOutcome ProcessNetlinkBatch(const uint8_t *data, size_t length, bool truncated, AddressChangeSink sink,
                                 void *context)
{
    BatchOutcome outcome = {false, 0};
    if (length < HEADER_SIZE) {
        return outcome;
    }
    const auto first = ReadAt<nlmsghdr>(data);
    if (first.nlmsg_len < HEADER_SIZE || first.nlmsg_len > length) {
        return outcome;
    }
    if (first.nlmsg_type == NLMSG_ERROR) {
        QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "First header nlmsg_type=NLMSG_ERROR");
        return outcome;
    }
    size_t at = 0;
    while (at < length) {
        const size_t remaining = length - at;
        // With fewer than 16 bytes left a zeroed header is used, so nothing is read past the end;
        // the next test then ends the walk.
        const auto header = remaining >= HEADER_SIZE ? ReadAt<nlmsghdr>(data + at) : nlmsghdr{};
        if (remaining < HEADER_SIZE || header.nlmsg_len < HEADER_SIZE || header.nlmsg_len > remaining) {
            if (truncated) {
                QV_TRACE(TRACE_WARNING, FAC_EVENT_SOURCES, "Truncated message");
            } else {
                QV_TRACE(TRACE_ERROR, FAC_EVENT_SOURCES, "Malformed message: %d bytes remain",
                         int(remaining));
            }
            break;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            // The walk goes on after a done message, since notifications may follow it in the same
            // batch.
            outcome = {true, header.nlmsg_seq};
        } else if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) {
            ProcessAddressMessage(data + at, header.nlmsg_len, sink, context);
        }
        // The last message may end without its padding.
        at += std::min(Align4(header.nlmsg_len), remaining);
    }
    return outcome;
}
