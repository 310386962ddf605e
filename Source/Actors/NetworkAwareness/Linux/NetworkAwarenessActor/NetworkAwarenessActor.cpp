/*
 * Takes one raw address event and throws at most one event for it. ProcessEvent sorts by event
 * type, and ProcessAddressEvent copies the fields into AddressFacts, checks them, and asks the
 * kernel for the interface's name and then its hardware address. Only an Ethernet interface gets
 * as far as AddressEventBuilder, which lives on the stack for that one event and fills, completes
 * and throws the new record. The ioctl socket from Initialize is the only state kept between
 * events, so Initialize has to run first.
 */
#include "NetworkAwarenessActor.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HostServices.h"
#include "IEvent.h"
#include "QvFile.h"
#include "Rtl.h"
#include "Trace.h"

namespace {
// Types are the low 16 bits of an event id: 0x308002E3 gives 0x02E3, which is 739.
constexpr uint16_t EVENT_TYPE_ADDRESS_CHANGE = 739;
constexpr uint16_t EVENT_TYPE_ADDRESS_SOURCE_OTHER = 738;
constexpr uint32_t KIND_ADDED = 1;
constexpr uint32_t KIND_REMOVED = 2;
constexpr uint32_t HARDWARE_ADDRESS_BYTES = 6;

enum AddressField : uint32_t {
    F_KIND = 770,
    F_FAMILY = 785,
    F_ADDRESS = 771,
    F_INTERFACE_INDEX = 298,
    F_IPV4 = 171,
    F_IPV6 = 173,
    F_HARDWARE_TYPE = 806,
    F_HARDWARE_ADDRESS = 807,
    F_HARDWARE_ADDRESS_AGAIN = 818,
    F_INTERFACE_NAME = 803,
    F_EVENT_TIME = 772,
};

// What one address event says, checked.
struct AddressFacts {
    uint32_t Kind;
    uint16_t Family;
    uint32_t Index;
    // Only a length and a pointer: the address bytes stay where the event's field has them, so the
    // facts must not be used after the event is gone.
    FieldBuffer Address;
};

// The interface the kernel names by the index.
struct InterfaceFacts {
    char Name[IFNAMSIZ];
    uint16_t HardwareType;
    uint8_t HardwareAddress[HARDWARE_ADDRESS_BYTES];
};

// Copies the field out with memcpy, so its address need not be aligned for T. When the field is
// missing, the value is left as it was and the result is false.
template <class T> bool ReadScalar(IEvent *event, uint32_t fieldId, T *value)
{
    const void *field = event->GetFieldPointer(fieldId);
    if (field != nullptr) {
        std::memcpy(value, field, sizeof(*value));
    }
    return field != nullptr;
}

// Publishes one added or removed event; every failure is logged here and drops the event.
class AddressEventBuilder {
public:
    // The facts are kept by reference, so the caller's object must outlive the builder.
    AddressEventBuilder(IEventBus *bus, const AddressFacts &facts) : m_Bus(bus), m_Facts(facts) {}
    // Gives the record back on every path, including the early returns after a failed step, so the
    // senders need no cleanup of their own.
    ~AddressEventBuilder()
    {
        if (m_Populate != nullptr) {
            m_Populate->Release();
        }
    }
    // A copy would hold the same record pointer and release it a second time.
    AddressEventBuilder(const AddressEventBuilder &) = delete;
    AddressEventBuilder &operator=(const AddressEventBuilder &) = delete;

    // Sets the shared fields through Begin, then the interface's details, then the time. Nothing
    // is thrown until Complete, so a failure on the way leaves no partial event on the bus.
    void SendAdded(const InterfaceFacts &interface)
    {
        const Timestamp now = QvCurrentTime();
        if (QV_FAILED(Begin(m_Facts.Family == AF_INET ? EVENT_ID_IPV4_ADDRESS_ADDED
                                                      : EVENT_ID_IPV6_ADDRESS_ADDED))) {
            return;
        }
        // The name, or an empty one when it cannot be converted.
        WCHAR nameUnits[IFNAMSIZ];
        ULONG nameBytes = 0;
        // UTF-16 never needs more units than the UTF-8 text has bytes, so IFNAMSIZ units are
        // enough. strnlen stops at the end of the array even without a terminator.
        STATUS status = RtlUTF8ToUnicodeN(nameUnits, sizeof(nameUnits), &nameBytes, interface.Name,
                                          ULONG(strnlen(interface.Name, sizeof(interface.Name))));
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Failed to convert interface name: %!STATUS!", status);
            nameBytes = 0;
        }
        // The length is in bytes and no terminator is added: "veth0" gives 10.
        const UNICODE_STRING name = {USHORT(nameBytes), USHORT(sizeof(nameUnits)), nameUnits};
        // Widened from 16 bits, because the field is set from the address of a 32-bit value.
        const uint32_t hardwareType = interface.HardwareType;
        const FieldBuffer hardwareAddress = {HARDWARE_ADDRESS_BYTES, interface.HardwareAddress};
        // The field list is built from addresses of locals, so these must stay in scope until
        // SetFields has returned.
        const auto hardware =
            EventFields(F_HARDWARE_TYPE, &hardwareType, F_HARDWARE_ADDRESS, &hardwareAddress,
                        F_HARDWARE_ADDRESS_AGAIN, &hardwareAddress, F_INTERFACE_NAME, &name);
        status = m_Populate->SetFields(hardware.data());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to set event fields: %!STATUS!", status);
            return;
        }
        const auto time = EventFields(F_EVENT_TIME, &now);
        status = m_Populate->SetFields(time.data());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to set event fields: %!STATUS!", status);
            return;
        }
        Complete();
    }

    void SendRemoved()
    {
        if (QV_SUCCESS(Begin(m_Facts.Family == AF_INET ? EVENT_ID_IPV4_ADDRESS_REMOVED
                                                       : EVENT_ID_IPV6_ADDRESS_REMOVED))) {
            Complete();
        }
    }

private:
    // Makes the record and sets its type and the fields both kinds share.
    STATUS Begin(uint32_t eventId)
    {
        STATUS status = HostServices::CreateInstance(static_cast<ComponentContext *>(m_Bus->GetOwner()),
                                                     CLSID_PopulateEvent, IID_IPopulateEvent,
                                                     reinterpret_cast<void **>(&m_Populate));
        if (QV_FAILED(status)) {
            // Keeps the destructor from releasing whatever a failed creation may have left in the
            // pointer.
            m_Populate = nullptr;
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not create PopulateEvent: %!STATUS!", status);
            return status;
        }
        status = m_Populate->SetEventType(eventId, m_Bus);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't set event type: %!STATUS!", status);
            return status;
        }
        status = PopulateCommonFields();
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't set event fields: %!STATUS!", status);
        }
        return status;
    }

    STATUS PopulateCommonFields()
    {
        const auto index = EventFields(F_INTERFACE_INDEX, &m_Facts.Index);
        STATUS status = m_Populate->SetFields(index.data());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to set event fields: %!STATUS!", status);
            return status;
        }
        const auto *bytes = static_cast<const uint8_t *>(m_Facts.Address.Data);
        // The IPv4 address as a number, its first byte the most significant.
        const uint32_t ipv4 =
            m_Facts.Family == AF_INET
                ? uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]
                : 0;
        // IPv4 goes out as a 32-bit number, IPv6 as a buffer of its 16 bytes in the order
        // received.
        status = m_Facts.Family == AF_INET ? m_Populate->SetFieldData(F_IPV4, &ipv4)
                                           : m_Populate->SetFieldData(F_IPV6, &m_Facts.Address);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to set event fields: %!STATUS! address family: %d",
                     status, int(m_Facts.Family));
        }
        return status;
    }

    void Complete()
    {
        IEvent *event = nullptr;
        STATUS status = m_Populate->EventCompleted(&event);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Couldn't complete event: %!STATUS!", status);
            return;
        }
        m_Bus->QVThrow(event);
    }

    IEventBus *m_Bus;
    const AddressFacts &m_Facts;
    IPopulateEvent *m_Populate = nullptr;
};
} // namespace

STATUS NetworkAwarenessActor::Initialize()
{
    // Nothing is sent or bound on this socket; it is just a handle for interface queries, and its
    // IPv4 family does not limit which interfaces can be asked about. The queries answer for the
    // network namespace the socket was opened in. SOCK_CLOEXEC keeps the descriptor out of
    // programs started later.
    m_Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_Socket < 0) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Failed to open ioctl socket: %!ERRNO!", errno);
    }
    return STATUS_SUCCESS;
}

NetworkAwarenessActor::~NetworkAwarenessActor()
{
    // The socket is still -1 when Initialize never ran or could not open it.
    if (m_Socket >= 0) {
        close(m_Socket);
    }
}

STATUS NetworkAwarenessActor::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    if (m_Socket < 0) {
        return STATUS_SUCCESS;
    }
    const uint32_t eventId = event->GetEventId();
    // Only the low 16 bits choose the path here; the log line below prints the whole id.
    const auto type = uint16_t(eventId & 0xFFFF);
    if (type == EVENT_TYPE_ADDRESS_CHANGE) {
        ProcessAddressEvent(dispatch->Bus, event);
    } else if (type != EVENT_TYPE_ADDRESS_SOURCE_OTHER) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Received unexpected event type %i", int(eventId));
    }
    return STATUS_SUCCESS;
}

void NetworkAwarenessActor::ProcessAddressEvent(IEventBus *bus, IEvent *event)
{
    AddressFacts facts = {};
    const auto *address = static_cast<const FieldBuffer *>(event->GetFieldPointer(F_ADDRESS));
    // The kind is only read here. An unknown one is reported at the end, after the interface
    // checks, so on a loopback interface it passes without a line.
    if (!ReadScalar(event, F_KIND, &facts.Kind) || !ReadScalar(event, F_FAMILY, &facts.Family) ||
        !ReadScalar(event, F_INTERFACE_INDEX, &facts.Index) || address == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Missing event field(s)");
        return;
    }
    facts.Address = *address;
    // Only IPv4 and IPv6 addresses are reported, each of its family's length.
    if (facts.Family != AF_INET && facts.Family != AF_INET6) {
        return;
    }
    // The builder relies on this check when it reads the address bytes without looking at the
    // length again.
    if (facts.Address.Length != (facts.Family == AF_INET ? 4u : 16u)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Address of %u bytes for address family %d", facts.Address.Length,
                 int(facts.Family));
        return;
    }

    InterfaceFacts interface = {};
    ifreq request = {};
    request.ifr_ifindex = int(facts.Index);
    // The kernel reads the index from the request and writes the name into it. This fails once the
    // interface has been deleted, so a removal that arrives after that is logged and not sent.
    if (ioctl(m_Socket, SIOCGIFNAME, &request) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to get interface %u name: %!ERRNO!", facts.Index, errno);
        return;
    }
    std::memcpy(interface.Name, request.ifr_name, sizeof(interface.Name));
    // The request still carries the name from the first query, which is the input of this one. The
    // answer overwrites the index, since both share a union; later messages therefore use
    // facts.Index.
    if (ioctl(m_Socket, SIOCGIFHWADDR, &request) != 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to get interface %u hardware address: %!ERRNO!",
                 facts.Index, errno);
        return;
    }
    // In this answer sa_family holds an ARPHRD_ hardware type, not an address family.
    interface.HardwareType = request.ifr_hwaddr.sa_family;
    std::memcpy(interface.HardwareAddress, request.ifr_hwaddr.sa_data, HARDWARE_ADDRESS_BYTES);

    // Tested before the Ethernet check, which would otherwise log a line for each loopback
    // address.
    if (interface.HardwareType == ARPHRD_LOOPBACK) {
        return;
    }
    if (interface.HardwareType != ARPHRD_ETHER) {
        QV_TRACE(TRACE_WARNING, FAC_ACTORS, "Skipping hardware device type %d != ARPHRD_ETHER",
                 int(interface.HardwareType));
        return;
    }
    AddressEventBuilder builder(bus, facts);
    if (facts.Kind == KIND_ADDED) {
        builder.SendAdded(interface);
    } else if (facts.Kind == KIND_REMOVED) {
        builder.SendRemoved();
    } else {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Unknown notification type received: %u", facts.Kind);
    }
}
