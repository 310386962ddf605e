// Guest-side driver of the kernel module loader in the real kernel, over the agent's own code:
//
//   km_archive_probe insert ARCHIVE SLOT [--without-fixups]
//       reads ARCHIVE for the running kernel and inserts one module of it the way the loader
//       does. SLOT is 0 (pinned), 1 (serviceable) or 2 (containment). --without-fixups reads a
//       copy of the archive whose records name no fix-ups, as if the packer had left them out.
//       Prints the release the version magic now carries ("vermagic ...") first.
//   km_archive_probe load          LoadModules from the installed archive
//   km_archive_probe remove [--all] RemoveModules (every release's pinned module with --all)
//   km_archive_probe store HEX     writes the containment rule store from a rules buffer in hex
//                                  (an empty HEX deletes the store)
//
// Each prints "status 0x........" and exits 0 when the call succeeded.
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
#include "NetContainStore.h"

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

STATUS Insert(int argc, char **argv)
{
    int archive = argc > 2 ? open(argv[2], O_RDONLY | O_CLOEXEC) : -1;
    const unsigned slot = argc > 3 ? unsigned(std::atoi(argv[3])) : KM_SLOT_COUNT;
    if (archive < 0 || slot >= KM_SLOT_COUNT) {
        std::fprintf(stderr, "km_archive_probe: cannot open the archive or bad slot\n");
        return STATUS_INVALID_PARAMETER;
    }
    if (argc > 4 && std::strcmp(argv[4], "--without-fixups") == 0) {
        archive = WithoutFixups(archive);
        if (archive < 0) {
            std::fprintf(stderr, "km_archive_probe: cannot copy the archive\n");
            return STATUS_INVALID_PARAMETER;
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
    close(archive);
    return status;
}

STATUS Store(const char *hex)
{
    const size_t length = std::strlen(hex) / 2;
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) {
        const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        bytes[i] = uint8_t(std::strtoul(pair, nullptr, 16));
    }
    const STATUS status = StoreNetworkContainRules(bytes.data(), uint32_t(length));
    // An empty buffer deletes the store, which is what was asked for.
    return length == 0 && status == STATUS_INVALID_PARAMETER ? STATUS_SUCCESS : status;
}

} // namespace

int main(int argc, char **argv)
{
    const char *command = argc > 1 ? argv[1] : "";
    STATUS status;
    if (std::strcmp(command, "insert") == 0) {
        status = Insert(argc, argv);
    } else if (std::strcmp(command, "load") == 0) {
        status = LoadModules();
    } else if (std::strcmp(command, "remove") == 0) {
        status = RemoveModules(argc > 2 && std::strcmp(argv[2], "--all") == 0);
    } else if (std::strcmp(command, "store") == 0) {
        status = Store(argc > 2 ? argv[2] : "");
    } else {
        std::fprintf(stderr, "usage: km_archive_probe insert ARCHIVE SLOT [--without-fixups] | load | "
                             "remove [--all] | store HEX\n");
        return 2;
    }
    std::printf("status 0x%08X\n", unsigned(status));
    return QV_SUCCESS(status) ? 0 : 1;
}
