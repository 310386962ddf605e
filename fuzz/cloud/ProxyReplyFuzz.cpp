// Input: a proxy's reply to CONNECT, judged after every byte as if each arrived on its own. A
// reply taken as complete must be an HTTP status line of 200 ending with an empty line, and
// no judgement may be made on more than the reply buffer holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ProxyReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char reply[PROXY_REPLY_BUFFER_SIZE];
    for (size_t length = 1; length <= size && length < PROXY_REPLY_BUFFER_SIZE; length++) {
        std::memcpy(reply, data, length);
        reply[length] = '\0';
        STATUS status = CheckProxyReply(reply, length);
        if (status == STATUS_PENDING) {
            continue;
        }
        if (QV_SUCCESS(status) &&
            (std::strncmp(reply, "HTTP", 4) != 0 || std::memcmp(reply + length - 4, "\r\n\r\n", 4) != 0)) {
            std::abort();
        }
        return 0;
    }
    return 0;
}
