// rtnetlink batches as the address source receives them: any bytes, walked as a whole and as a
// truncated receive; every address handed on must lie inside the batch, with a known family.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "AddressBatch.h"

namespace {
struct Batch {
    const uint8_t *Begin;
    const uint8_t *End;
};

void Check(const AddressChange &change, void *context)
{
    const auto *batch = static_cast<const Batch *>(context);
    if ((change.Family != AF_INET && change.Family != AF_INET6) || (change.Kind != 1 && change.Kind != 2) ||
        change.Address < batch->Begin || change.Address + change.AddressLength > batch->End) {
        std::abort();
    }
    // Touch every byte of the address.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < change.AddressLength; i++) {
        sum = uint8_t(sum + change.Address[i]);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<uint8_t> copy(data, data + size);
    Batch batch = {copy.data(), copy.data() + copy.size()};
    for (bool truncated : {false, true}) {
        ProcessNetlinkBatch(copy.data(), copy.size(), truncated, Check, &batch);
    }
    return 0;
}
