// kmpack: builds KernelModuleArchive from the kernel modules built for each kernel.
//
//   kmpack --output FILE (--kernel RELEASE PINNED.ko SERVICEABLE.ko CONTAINMENT.ko)...
//
// One release record per kernel, named as `uname -r` names it, matching any kernel version; the
// images carry the marked version magic and zeroed symbol checksums with their fix-ups; no
// signatures.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KernelModuleArchiveBuilder.h"
#include "ModulePrep.h"

namespace {

bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

int Usage()
{
    std::fprintf(
        stderr,
        "usage: kmpack --output FILE (--kernel RELEASE PINNED.ko SERVICEABLE.ko CONTAINMENT.ko)...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string output;
    KernelModuleArchiveBuilder::Archive archive;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
            output = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--kernel") != 0 || i + 4 >= argc) {
            return Usage();
        }
        KernelModuleArchiveBuilder::Release release;
        release.Name = argv[++i];
        if (release.Name.empty() || release.Name.size() > 255) {
            std::fprintf(stderr, "kmpack: bad kernel release '%s'\n", release.Name.c_str());
            return 1;
        }
        for (size_t slot = 0; slot < 3; slot++) {
            const std::string path = argv[++i];
            std::vector<uint8_t> file;
            PreparedModule module;
            std::string error;
            if (!ReadFile(path, &file)) {
                std::fprintf(stderr, "kmpack: cannot read %s\n", path.c_str());
                return 1;
            }
            if (!PrepareModule(file, &module, &error)) {
                std::fprintf(stderr, "kmpack: %s: %s\n", path.c_str(), error.c_str());
                return 1;
            }
            release.Image[slot] = uint16_t(archive.Images.size());
            archive.Images.push_back(std::move(module.Image));
            release.FixupBegin[slot] = uint16_t(archive.Fixups.size());
            archive.Fixups.insert(archive.Fixups.end(), module.Fixups.begin(), module.Fixups.end());
            release.FixupEnd[slot] = uint16_t(archive.Fixups.size());
            // An empty range is written as [0, 0): the loader reads it as no fix-ups.
            if (release.FixupBegin[slot] == release.FixupEnd[slot]) {
                release.FixupBegin[slot] = release.FixupEnd[slot] = 0;
            }
        }
        archive.Releases.push_back(release);
    }
    if (output.empty() || archive.Releases.empty()) {
        return Usage();
    }
    if (archive.Images.size() > 0xFFFF || archive.Fixups.size() > 0xFFFF) {
        std::fprintf(stderr, "kmpack: too many images or fix-ups for the archive's 16-bit counts\n");
        return 1;
    }
    const std::vector<uint8_t> bytes = archive.Build();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "kmpack: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
