// Input: a correlator configuration block followed by whatever its pointers lead to (as
// CorrelatorBlockInput.h reads it), copied into a heap block of exactly its size, which is the
// configuration the check is given, so AddressSanitizer reports any access past it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "CorrelatorBlockInput.h"
#include "CorrelatorChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size != 0 ? size : 1]);
    std::memcpy(copy.get(), data, size);
    if (CorrelatorBlockInput::Relocate(copy.get(), size) == nullptr) {
        return 0;
    }
    BlockCheckEnvironment environment;
    environment.Blob = ConfigBlobRange(copy.get(), size);
    CheckCorrelatorBlock(copy.get(), size, environment);
    return 0;
}
