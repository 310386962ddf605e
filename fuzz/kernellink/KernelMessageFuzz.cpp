// Kernel-message payloads: any bytes, read by the parser of the type their first word names; an
// accepted payload's texts are converted as the events carry them (allocating and in a room
// alike), and every byte the record points at must lie inside the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelMessageDecoder.h"
#include "StringOrHex.h"
#include "kernel_message.h"

namespace {
// Touches a text or buffer of the record; it must lie within the payload.
void Within(const std::vector<uint8_t> &payload, const void *data, size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (length != 0 && (bytes < payload.data() || bytes + length > payload.data() + payload.size())) {
        std::abort();
    }
}

// Converts a text as the events carry it, allocating and in a small room: both must agree.
void Convert(const char *text, uint32_t length)
{
    UNICODE_STRING string = {0, 0, nullptr};
    const STATUS status = CStringToUnicodeStringOrHex(&string, text, length);
    WCHAR room[64];
    UNICODE_STRING inRoom = {0, 0, nullptr};
    bool allocated = false;
    const STATUS roomStatus = CStringToUnicodeStringOrHexIn(&inRoom, text, length, room, 64, &allocated);
    if (status != roomStatus ||
        (QV_SUCCESS(status) &&
         (string.Length != inRoom.Length || string.MaximumLength != inRoom.MaximumLength ||
          std::memcmp(string.Buffer, inRoom.Buffer, string.Length + sizeof(WCHAR)) != 0))) {
        std::abort();
    }
    if (QV_SUCCESS(status)) {
        FreeConvertedString(&string);
    }
    if (QV_SUCCESS(roomStatus) && allocated) {
        FreeConvertedString(&inRoom);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(uint32_t)) {
        return 0;
    }
    std::vector<uint8_t> payload(data, data + size);
    uint32_t type;
    std::memcpy(&type, data, sizeof(type));
    const auto length = uint32_t(size);
    if (type == KERNEL_MESSAGE_EXEC || type == KERNEL_MESSAGE_EXEC_BLOCKED) {
        ExecRecord record;
        if (QV_SUCCESS(DeserializeExec(payload.data(), length, &record))) {
            Within(payload, record.Path, record.PathLength + 1);
            Within(payload, record.CommandLine, record.CommandLineLength + 1);
            Within(payload, record.Environment, record.EnvironmentLength);
            if (record.Tty != nullptr) {
                Within(payload, record.Tty, record.TtyLength + 1);
            }
            Convert(record.Path, record.PathLength);
            Convert(record.CommandLine, record.CommandLineLength);
        }
    } else if (type == KERNEL_MESSAGE_EXIT) {
        ExitRecord record;
        (void)DeserializeExit(payload.data(), length, &record);
    } else {
        CriticalFileRecord record;
        if (QV_SUCCESS(DeserializeCriticalFile(payload.data(), length, &record))) {
            Within(payload, record.Path, record.PathLength + 1);
            Convert(record.Path, record.PathLength);
        }
    }
    return 0;
}
