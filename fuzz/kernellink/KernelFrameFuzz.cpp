// Generic-netlink frames as the kernel link receives them: any bytes from the kernel's address,
// parsed by the shim with libnl; an accepted message must fit the message buffer and be as long
// as the frame announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <vector>

#include "DynamicLibraries.h"
#include "netlink_um.h"

namespace {
// Hands the current input to the shim as the one datagram the socket holds.
class FrameSocket : public NetlinkSocketCalls {
public:
    ssize_t RecvFrom(int, void *buffer, size_t length, int, sockaddr *address,
                     socklen_t *addressLength) override
    {
        const size_t copied = m_Size < length ? m_Size : length;
        if (copied != 0) {
            std::memcpy(buffer, m_Data, copied);
        }
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        std::memcpy(address, &kernel, sizeof(kernel));
        *addressLength = sizeof(kernel);
        return ssize_t(copied);
    }
    void Set(const uint8_t *data, size_t size)
    {
        m_Data = data;
        m_Size = size;
    }

private:
    const uint8_t *m_Data = nullptr;
    size_t m_Size = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FrameSocket *s_Socket = [] {
        if (QV_FAILED(DlopenLibnl())) {
            std::abort();
        }
        auto *socket = new FrameSocket();
        SetNetlinkSocketCalls(socket);
        return socket;
    }();
    s_Socket->Set(data, size);
    // Exactly the size of the port's message buffer, so an overrun shows.
    std::vector<uint8_t> message(NETLINK_UM_MAX_MESSAGE);
    uint64_t id = 0;
    uint32_t length = 0;
    if (netlink_um_recv_morvat(-1, &id, message.data(), &length) == 0 && length > NETLINK_UM_MAX_MESSAGE) {
        std::abort();
    }
    return 0;
}
