// A KernelModuleArchive written from its layout (not from the reader), valid unless a test
// changes a field or sets an override. Layout: 30-byte header; release records (u8-counted name,
// u8-counted version, 24-byte block); image table {u32 offset, u32 size}; fix-up table
// {u32 offset, u32 value}; vermagic table {u32 per image}; signature table {u32 offset, u16 size};
// then the images and the signatures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KernelModuleArchiveBuilder {

using Bytes = std::vector<uint8_t>;

struct Release {
    std::string Name;
    std::string Version; // empty: any version
    std::array<uint16_t, 3> Image{0, 1, 2};
    std::array<uint16_t, 3> FixupBegin{0, 0, 0};
    std::array<uint16_t, 3> FixupEnd{0, 0, 0};
    std::array<uint16_t, 3> Signature{0, 0, 0};
};

struct Image {
    Bytes Data;
    uint32_t Vermagic = 0; // offset of the version magic in Data, 0: none
};

struct Fixup {
    uint32_t Offset;
    uint32_t Value;
};

struct Archive {
    uint16_t Version = 0x0500;
    std::vector<Release> Releases;
    std::vector<Image> Images;
    std::vector<Fixup> Fixups;
    std::vector<Bytes> Signatures;

    // Faults: counts that differ from the tables written, and a cut-off file.
    std::optional<uint16_t> ReleaseCount, ImageCount, FixupCount, SignatureCount;
    size_t TruncateTo = SIZE_MAX;

    Bytes Build() const;
    // Offset in the built file of the first byte of release record `index`'s 24-byte block.
    size_t BlockOffset(size_t index) const;
};

// A module image of `size` bytes of a recognisable pattern carrying `vermagic` (with its
// terminator) at `at`.
Image MakeImage(size_t size, uint8_t seed, const std::string &vermagic = {}, uint32_t at = 64);

// The text of a zero-terminated string at `at` in an image.
std::string StringAt(const Bytes &image, size_t at);

} // namespace KernelModuleArchiveBuilder
