// Input: a configuration blob; the seeds are tool-built blobs whose model and enhancer blocks hold
// every kind of list. It is copied into a heap block of exactly its size so that AddressSanitizer
// reports any access past it. Once the reader accepts it, each model block goes through what
// preparing the model's configuration does, and each enhancer block through its checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ConfigBlob.h"
#include "ConfigValidate.h"
#include "EventManifest.h"
#include "ObjectIds.h"
#include "SMEnhancer.h"
#include "SMState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static SMCache cache;
    auto *blob = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(blob, data, size);
    }
    if (QV_SUCCESS(ValidateAndFixUpConfig(blob, size))) {
        const ConfigRoot &root = *GetConfigRoot(blob);
        const BlobRange range(blob, size);
        for (const ConfigComponentRecord &singleton : ConfigSingletons(root)) {
            std::span<const uint8_t> block = ComponentBlock(singleton);
            if (singleton.ClassId == CLSID_SituationalModel) {
                SMState *state = nullptr;
                (void)SMState::Prepare(
                    reinterpret_cast<const SMConfig *>(block.data()), uint32_t(block.size()), range,
                    [](uint16_t type) { return GetBaseFieldTypeSize(type); }, cache, &state);
                delete state;
            }
        }
        for (const ConfigComponentRecord &receiver : ConfigReceivers(root.Bus)) {
            std::span<const uint8_t> block = ComponentBlock(receiver);
            if (receiver.ClassId == CLSID_SMEnhancer &&
                QV_SUCCESS(CheckSMEnhancerConfig(block.data(), block.size()))) {
                (void)CheckSMEnhancerBounds(reinterpret_cast<const SMEnhancerConfig *>(block.data()),
                                            uint32_t(block.size()), range);
            }
        }
    }
    std::free(blob);
    return 0;
}
