// The walk of one batch of rtnetlink messages as the address source receives it: the address
// messages it holds (RTM_NEWADDR, RTM_DELADDR) with their family, interface and address, and
// the sequence number of the NLMSG_DONE that ends a dump, wherever in the batch it lies. Every
// length is checked against the bytes received before it is followed; nothing is read unaligned.
#pragma once

#include <cstddef>
#include <cstdint>

// One address message of family 2 or 10 that carries an IFA_ADDRESS attribute.
struct AddressChange {
    uint32_t Kind; // 1 added (RTM_NEWADDR), 2 removed
    uint16_t Family;
    uint32_t InterfaceIndex;
    const uint8_t *Address; // the IFA_ADDRESS payload, inside the batch
    uint32_t AddressLength;
};

typedef void (*AddressChangeSink)(const AddressChange &change, void *context);

struct BatchOutcome {
    bool DoneSeen;
    uint32_t DoneSequence; // of the last NLMSG_DONE
};

// Hands each address message to the sink in order. A batch whose first header is NLMSG_ERROR is
// logged and ignored; a malformed tail is logged ("Truncated message" when the receive was
// truncated, else "Malformed message: %d bytes remain") after the messages before it.
BatchOutcome ProcessNetlinkBatch(const uint8_t *data, size_t length, bool truncated, AddressChangeSink sink,
                                 void *context);
