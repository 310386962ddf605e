// Input: one byte that sets how the rest is cut into chunks (as a socket delivers them), then a
// download server's reply. The reply reader must take at most what it was given, write at most
// what a SUCCESS announces, and free a FAILURE's message on every path.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LfoProtocol.h"
#include "StrHelp.h"

namespace {
class Chunks : public ReplyChunks {
public:
    Chunks(const uint8_t *data, size_t size, size_t step) : m_Data(data), m_Size(size), m_Step(step) {}

    STATUS Next(const uint8_t **data, uint32_t *length) override
    {
        if (m_At >= m_Size) {
            return STATUS_CONNECTION_DISCONNECTED;
        }
        // Each chunk in a block of its own, so reads past it are caught.
        const size_t taken = std::min(m_Step, m_Size - m_At);
        m_Chunk.assign(m_Data + m_At, m_Data + m_At + taken);
        m_At += taken;
        *data = m_Chunk.data();
        *length = uint32_t(taken);
        return STATUS_SUCCESS;
    }
    size_t Delivered() const { return m_At; }

private:
    const uint8_t *m_Data;
    size_t m_Size;
    size_t m_Step;
    size_t m_At = 0;
    std::vector<uint8_t> m_Chunk;
};

class CountingSink : public ReplySink {
public:
    STATUS Write(const uint8_t *data, uint32_t length) override
    {
        for (uint32_t i = 0; i < length; i++) {
            Sum += data[i];
        }
        Written += length;
        return STATUS_SUCCESS;
    }
    uint64_t Written = 0;
    // Every byte written is read, so the sink sees exactly what the reader hands it.
    uint64_t Sum = 0;
};

uint32_t AnnouncedSize(const uint8_t *reply)
{
    return uint32_t(reply[4]) << 24 | uint32_t(reply[5]) << 16 | uint32_t(reply[6]) << 8 | reply[7];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t step = size_t(data[0]) * 61 % 16384 + 1;
    Chunks chunks(data + 1, size - 1, step);
    CountingSink sink;
    uint64_t written = 0;
    ServerFailure failure;
    const STATUS status = ReceiveGetResponse(&chunks, &sink, &written, &failure);
    volatile uint64_t sum = sink.Sum;
    (void)sum;
    if (written != sink.Written || written > size - 1) {
        std::abort();
    }
    if (QV_SUCCESS(status) && written != AnnouncedSize(data + 1) - LFO_SUCCESS_SIZE) {
        std::abort();
    }
    if ((status == STATUS_QV_DOWNLOAD_SERVER_FAILURE) != (failure.Message != nullptr)) {
        std::abort();
    }
    if (failure.Message != nullptr) {
        FreeAllocatedString(failure.Message);
    }
    return 0;
}
