// Input: one byte giving the size of every read (0 is taken as 1), then the response bytes. The
// reader must either fail or hand out a terminated body of the length it reports, at most the
// largest content length or buffer size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "HTTPHelper.h"
#include "ScriptedSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    size_t piece = data[0] == 0 ? 1 : data[0];
    std::vector<std::string> pieces;
    for (size_t at = 1; at < size; at += piece) {
        pieces.emplace_back(reinterpret_cast<const char *>(data) + at, std::min(piece, size - at));
    }
    auto *socket = new ScriptedSocket(std::move(pieces));
    uint8_t *body = nullptr;
    uint32_t length = 0, code = 0;
    STATUS status = HTTPHelper::RecvHTTPResponse(socket, nullptr, &body, &length, &code);
    if (QV_SUCCESS(status)) {
        if (code < 100 || code > 599 || length >= HTTPHelper::MAX_BUFFER ||
            (body != nullptr && body[length] != 0) || (body == nullptr && length != 0)) {
            std::abort();
        }
    } else if (body != nullptr || length != 0 || code != 0) {
        std::abort();
    }
    if (body != nullptr) {
        FreePool(body, HTTPHelper::BUFFER_TAG);
    }
    socket->Release();
    return 0;
}
