// A module prepared by the packer and read back by the loader's archive reader is the original
// module for the running release: same checksums, same version magic options, every other byte
// kept.
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>
#include <sys/mman.h>
#include <unistd.h>

#include "KernelModulesTable.h"
#include "ModulePrep.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The lengths are passed explicitly because a string built from a plain literal would stop at its
// first NUL. "license=GPL" plus its NUL is 12 bytes, and the NUL that opens the last piece ends
// the version magic entry. The whole section comes to 89 bytes.
const std::string kModinfo = std::string("license=GPL\0", 12) +
                             "vermagic=6.1.0-7-amd64 SMP mod_unload modversions " +
                             std::string("\0name=tavrin_nf_netcontain\0", 27);

// A relocatable ELF object with .modinfo, __versions (two checksums) and the name table.
Bytes MakeModule()
{
    // The section headers refer to names by byte offset into this table: .modinfo at 1, __versions
    // at 10 and .shstrtab at 21. Renaming a section shifts the offsets after it.
    const std::string names = std::string("\0.modinfo\0__versions\0.shstrtab\0", 31);
    // Two 64-byte records, each an 8-byte checksum followed by a NUL-padded symbol name.
    Bytes versions(128, 0);
    const uint64_t crcs[2] = {0x11223344u, 0xCAFEF00Du};
    for (int i = 0; i < 2; i++) {
        std::memcpy(versions.data() + 64 * i, &crcs[i], 8);
        std::strcpy(reinterpret_cast<char *>(versions.data() + 64 * i + 8), i ? "printk" : "capable");
    }
    // Space for the ELF header is reserved first and filled in last, since the header needs the
    // offset of the section table, known only once everything else is appended.
    Bytes file(sizeof(Elf64_Ehdr), 0);
    // Returns the offset at which the data landed, which becomes the section's file offset.
    auto append = [&file](const void *data, size_t size) {
        const size_t at = file.size();
        file.insert(file.end(), static_cast<const uint8_t *>(data),
                    static_cast<const uint8_t *>(data) + size);
        return at;
    };
    const size_t modinfoAt = append(kModinfo.data(), kModinfo.size());
    const size_t versionsAt = append(versions.data(), versions.size());
    const size_t namesAt = append(names.data(), names.size());
    // Entry 0 stays all zero, as ELF requires of the first section header.
    Elf64_Shdr sections[4] = {};
    sections[1] = {1, SHT_PROGBITS, 0, 0, modinfoAt, kModinfo.size(), 0, 0, 1, 0};
    sections[2] = {10, SHT_PROGBITS, SHF_ALLOC, 0, versionsAt, versions.size(), 0, 0, 32, 0};
    sections[3] = {21, SHT_STRTAB, 0, 0, namesAt, names.size(), 0, 0, 1, 0};
    // The table sits at 312 (64 + 89 + 128 + 31) and ends the file; the truncation case below
    // relies on nothing following it.
    const size_t tableAt = append(sections, sizeof(sections));
    Elf64_Ehdr header = {};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_type = ET_REL;
    header.e_shoff = tableAt;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 4;
    header.e_shstrndx = 3;
    std::memcpy(file.data(), &header, sizeof(header));
    return file;
}

TEST(ModulePrep, PackedModuleReadsBackAsTheOriginalForTheRunningRelease)
{
    const Bytes original = MakeModule();
    PreparedModule prepared;
    std::string error;
    ASSERT_TRUE(PrepareModule(original, &prepared, &error)) << error;
    ASSERT_EQ(prepared.Fixups.size(), 2u);
    // The checksums are zero in the archived image.
    const size_t versionsAt = sizeof(Elf64_Ehdr) + kModinfo.size();
    // With .modinfo right behind the 64-byte header, __versions starts at 153, where the original
    // holds the first checksum, 0x11223344.
    EXPECT_EQ(Bytes(prepared.Image.Data.begin() + long(versionsAt),
                    prepared.Image.Data.begin() + long(versionsAt) + 8),
              Bytes(8, 0));

    KernelModuleArchiveBuilder::Archive archive;
    KernelModuleArchiveBuilder::Release release;
    release.Name = "6.12.118+deb12-amd64";
    release.Image = {0, 0, 0};
    // The bounds 0 and 2 span both fix-ups, and index 0 is the only image in the archive.
    release.FixupBegin = {0, 0, 0};
    release.FixupEnd = {2, 2, 2};
    archive.Releases = {release};
    archive.Images = {prepared.Image};
    archive.Fixups = prepared.Fixups;
    const Bytes bytes = archive.Build();
    const int file = memfd_create("archive", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    KernelModuleImage images[KM_SLOT_COUNT];
    ASSERT_EQ(TryFindModulesIn(file, "6.12.118+deb12-amd64", "#1 SMP", images), STATUS_SUCCESS);
    close(file);

    // Copied out before the images are freed; the remaining checks read only this copy.
    const Bytes loaded(images[0].Image, images[0].Image + images[0].Size);
    FreeKernelModuleImages(images);
    // The section table now sends .modinfo to the relocated copy; reading it there gives the
    // original entries with the running release in the version magic.
    Elf64_Ehdr header;
    std::memcpy(&header, loaded.data(), sizeof(header));
    Elf64_Shdr modinfo;
    std::memcpy(&modinfo, loaded.data() + header.e_shoff + sizeof(Elf64_Shdr), sizeof(modinfo));
    std::vector<std::string> entries;
    // Steps from one NUL-terminated entry to the next; empty strings, such as padding between
    // entries, are skipped.
    for (size_t at = modinfo.sh_offset; at < modinfo.sh_offset + modinfo.sh_size;) {
        const std::string entry(reinterpret_cast<const char *>(loaded.data() + at));
        if (!entry.empty()) {
            entries.push_back(entry);
        }
        at += entry.size() + 1;
    }
    // The order counts: the version magic now comes last, and its options keep their trailing
    // space.
    EXPECT_EQ(entries,
              (std::vector<std::string>{"license=GPL", "name=tavrin_nf_netcontain",
                                        "vermagic=6.12.118+deb12-amd64 SMP mod_unload modversions "}));
    // Everything before the relocated section is the original but the moved section's header.
    Bytes head(loaded.begin(), loaded.begin() + long(original.size()));
    // Comparing with the untouched original also proves that both checksums were written back and
    // that the old .modinfo bytes remain in place.
    Bytes expected = original;
    std::memcpy(expected.data() + header.e_shoff + sizeof(Elf64_Shdr), &modinfo, sizeof(modinfo));
    EXPECT_EQ(head, expected);
}

TEST(ModulePrep, RefusesFilesThatAreNoModules)
{
    Bytes module = MakeModule();
    // Each change breaks one thing in an otherwise valid module: the ELF magic, the end of the
    // section table, or the first letter of "vermagic", which follows the 12-byte license entry.
    const std::pair<const char *, std::function<void(Bytes &)>> cases[] = {
        {"not a 64-bit little-endian ELF file", [](Bytes &m) { m[0] = 'X'; }},
        {"bad section header table", [](Bytes &m) { m.resize(m.size() - 10); }},
        {"no version magic in .modinfo", [](Bytes &m) { m[sizeof(Elf64_Ehdr) + 12] = 'V'; }},
    };
    for (const auto &[message, change] : cases) {
        Bytes file = module;
        change(file);
        PreparedModule prepared;
        std::string error;
        EXPECT_FALSE(PrepareModule(file, &prepared, &error));
        EXPECT_EQ(error, message);
    }
}

} // namespace
