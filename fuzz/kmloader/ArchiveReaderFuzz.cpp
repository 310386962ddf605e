// KernelModuleArchive files: any content, read from an in-memory file for the release the seeds
// carry; an accepted archive's images are handed out whole and freed.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "KernelModulesTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int s_File = [] {
        int file = memfd_create("KernelModuleArchive", MFD_CLOEXEC);
        if (file < 0) {
            std::abort();
        }
        return file;
    }();
    if (ftruncate(s_File, 0) != 0 || pwrite(s_File, data, size, 0) != ssize_t(size)) {
        std::abort();
    }
    KernelModuleImage images[KM_SLOT_COUNT];
    if (QV_SUCCESS(TryFindModulesIn(s_File, "6.1.0-58-amd64", "#1 SMP", images))) {
        for (const KernelModuleImage &image : images) {
            if (image.Image == nullptr) {
                std::abort();
            }
            // Touch both ends of a non-empty image: the size handed out must be the buffer's.
            if (image.Size != 0) {
                volatile uint8_t ends = image.Image[0] ^ image.Image[image.Size - 1];
                (void)ends;
            }
        }
        FreeKernelModuleImages(images);
    }
    return 0;
}
