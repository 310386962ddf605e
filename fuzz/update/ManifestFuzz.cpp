// Input: a manifest's bytes, in a block of exactly that size. Whatever either check accepts must
// be safe to read whole: every byte a record references is touched (so a reference outside the
// block is caught), and a version-1 manifest the check accepts must convert into one the
// version-2 check accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Manifest.h"

namespace {
uint32_t TouchRecords(const Manifest &manifest)
{
    uint32_t sum = 0;
    for (uint32_t n = 0; n < ManifestFileCount(manifest); n++) {
        const ManifestFileRecord record = ReadManifestFileRecord(manifest, n);
        for (const ManifestBytes &bytes : record.References) {
            for (uint16_t i = 0; i < bytes.Length; i++) {
                sum += bytes.Data[i];
            }
        }
    }
    return sum;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MANIFEST_MAX_FILE_SIZE) {
        return 0;
    }
    std::vector<uint8_t> copy(data, data + size);
    const uint32_t length = uint32_t(size);
    volatile uint32_t sink = 0;
    if (QV_SUCCESS(ValidateManifestV2(copy.data(), length))) {
        sink = sink + TouchRecords(Manifest{copy.data(), length});
    }
    if (QV_SUCCESS(ValidateManifestV1(copy.data(), length))) {
        Manifest converted{};
        if (QV_FAILED(ConvertManifestV1ToV2(copy.data(), length, &converted))) {
            std::abort();
        }
        if (QV_FAILED(ValidateManifestV2(converted.Data, converted.Size))) {
            std::abort();
        }
        sink = sink + TouchRecords(converted);
        FreeManifest(&converted);
    }
    return 0;
}
