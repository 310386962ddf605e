// Guest-side probe of KernelModuleArchive in the real kernel: reads the archive for the running
// kernel with the agent's own reader and inserts one module of it the way the loader does.
//
//   km_archive_probe ARCHIVE SLOT [--without-fixups]
//
// SLOT is 0 (pinned), 1 (serviceable) or 2 (containment). --without-fixups reads a copy of the
// archive whose records name no fix-ups, as if the packer had left them out. Prints the status
// (after the release the version magic now carries) and exits 0 when the insert succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "KernelModuleLoader.h"
#include "KernelModulesTable.h"

namespace {

// A memory copy of the archive with every record's fix-up ranges set to [0, 0).
int WithoutFixups(int archive)
{
    struct stat info;
    if (fstat(archive, &info) != 0) {
        return -1;
    }
    std::vector<uint8_t> bytes(size_t(info.st_size));
    if (pread(archive, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()) || bytes.size() < 30) {
        return -1;
    }
    const unsigned records = bytes[2] | bytes[3] << 8;
    size_t at = bytes[10] | bytes[11] << 8 | bytes[12] << 16 | size_t(bytes[13]) << 24;
    for (unsigned i = 0; i < records; i++) {
        for (int text = 0; text < 2 && at < bytes.size(); text++) {
            at += 1 + bytes[at];
        }
        if (at + 24 > bytes.size()) {
            return -1;
        }
        std::memset(bytes.data() + at + 6, 0, 12);
        at += 24;
    }
    int copy = memfd_create("archive", MFD_CLOEXEC);
    if (copy < 0 || write(copy, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        return -1;
    }
    return copy;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: km_archive_probe ARCHIVE SLOT [--without-fixups]\n");
        return 2;
    }
    int archive = open(argv[1], O_RDONLY | O_CLOEXEC);
    const unsigned slot = unsigned(std::atoi(argv[2]));
    if (archive < 0 || slot >= KM_SLOT_COUNT) {
        std::fprintf(stderr, "km_archive_probe: cannot open %s or bad slot\n", argv[1]);
        return 2;
    }
    if (argc > 3 && std::strcmp(argv[3], "--without-fixups") == 0) {
        archive = WithoutFixups(archive);
        if (archive < 0) {
            std::fprintf(stderr, "km_archive_probe: cannot copy the archive\n");
            return 2;
        }
    }
    struct utsname name;
    uname(&name);
    KernelModuleImage images[KM_SLOT_COUNT];
    STATUS status = TryFindModulesIn(archive, name.release, name.version, images);
    if (QV_SUCCESS(status)) {
        // The release the reader wrote into the version magic.
        static constexpr char key[] = "vermagic=";
        const void *at = memmem(images[slot].Image, images[slot].Size, key, sizeof(key) - 1);
        if (at != nullptr) {
            const char *text = static_cast<const char *>(at) + sizeof(key) - 1;
            std::printf("vermagic %.*s\n", int(std::strcspn(text, " ")), text);
        }
        status = InsertModule(images[slot].Image, images[slot].Size);
        FreeKernelModuleImages(images);
    }
    std::printf("status 0x%08X\n", unsigned(status));
    return QV_SUCCESS(status) ? 0 : 1;
}
