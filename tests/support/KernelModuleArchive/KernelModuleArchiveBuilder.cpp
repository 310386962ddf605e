/*
 * Serialises an Archive into little-endian bytes for tests. The table positions are worked out
 * first from the sizes of the releases, images, fix-ups and signatures; then header, records and
 * tables are appended in that same order. Image and signature bytes gather in a separate payload
 * that goes in last. No offset is patched afterwards, so each size formula must match what the
 * append loops write.
 */
#include "KernelModuleArchiveBuilder.h"

#include <cstring>

namespace KernelModuleArchiveBuilder {

namespace {

void Put16(Bytes &to, uint16_t value)
{
    to.push_back(uint8_t(value));
    to.push_back(uint8_t(value >> 8));
}

void Put32(Bytes &to, uint32_t value)
{
    Put16(to, uint16_t(value));
    Put16(to, uint16_t(value >> 16));
}

// The length takes one byte, so text must be at most 255 bytes to read back whole.
void PutCounted(Bytes &to, const std::string &text)
{
    to.push_back(uint8_t(text.size()));
    to.insert(to.end(), text.begin(), text.end());
}

size_t RecordsSize(const std::vector<Release> &releases, size_t count)
{
    size_t size = 0;
    for (size_t i = 0; i < count; i++) {
        // Two length bytes, both texts and twelve u16 values (3 image, 6 fix-up, 3 signature):
        // name "abc" with an empty version takes 2 + 3 + 0 + 24 = 29 bytes.
        size += 2 + releases[i].Name.size() + releases[i].Version.size() + 24;
    }
    return size;
}

} // namespace

// Needs index below Releases.size(). For a first release "abc" with an empty version it gives 30 +
// 0 + 2 + 3 = 35.
size_t Archive::BlockOffset(size_t index) const
{
    return 30 + RecordsSize(Releases, index) + 2 + Releases[index].Name.size() +
           Releases[index].Version.size();
}

Bytes Archive::Build() const
{
    const size_t records = 30;
    const size_t imageTable = records + RecordsSize(Releases, Releases.size());
    const size_t fixupTable = imageTable + 8 * Images.size();
    const size_t vermagicTable = fixupTable + 8 * Fixups.size();
    const size_t signatureTable = vermagicTable + 4 * Images.size();
    // File offset at which the payload will start, right behind the 6-byte signature entries.
    size_t data = signatureTable + 6 * Signatures.size();

    Bytes file;
    Put16(file, Version);
    Put16(file, ReleaseCount.value_or(uint16_t(Releases.size())));
    Put16(file, ImageCount.value_or(uint16_t(Images.size())));
    Put16(file, FixupCount.value_or(uint16_t(Fixups.size())));
    Put16(file, SignatureCount.value_or(uint16_t(Signatures.size())));
    for (size_t offset : {records, imageTable, fixupTable, vermagicTable, signatureTable}) {
        Put32(file, uint32_t(offset));
    }
    for (const Release &release : Releases) {
        PutCounted(file, release.Name);
        PutCounted(file, release.Version);
        for (uint16_t index : release.Image) {
            Put16(file, index);
        }
        for (size_t slot = 0; slot < 3; slot++) {
            Put16(file, release.FixupBegin[slot]);
            Put16(file, release.FixupEnd[slot]);
        }
        for (uint16_t index : release.Signature) {
            Put16(file, index);
        }
    }
    Bytes payload;
    for (const Image &image : Images) {
        // Taken before the insert, so it is where this image will begin: with data at 100 and a
        // first image of 16 bytes, the second gets 116.
        Put32(file, uint32_t(data + payload.size()));
        Put32(file, uint32_t(image.Data.size()));
        payload.insert(payload.end(), image.Data.begin(), image.Data.end());
    }
    for (const Fixup &fixup : Fixups) {
        Put32(file, fixup.Offset);
        Put32(file, fixup.Value);
    }
    for (const Image &image : Images) {
        Put32(file, image.Vermagic);
    }
    for (const Bytes &signature : Signatures) {
        // Signatures continue in the payload behind the last image.
        Put32(file, uint32_t(data + payload.size()));
        Put16(file, uint16_t(signature.size()));
        payload.insert(payload.end(), signature.begin(), signature.end());
    }
    file.insert(file.end(), payload.begin(), payload.end());
    if (TruncateTo < file.size()) {
        file.resize(TruncateTo);
    }
    return file;
}

// The text and its terminator must fit: at + vermagic.size() + 1 may not exceed size.
Image MakeImage(size_t size, uint8_t seed, const std::string &vermagic, uint32_t at)
{
    Image image;
    image.Data.resize(size);
    for (size_t i = 0; i < size; i++) {
        image.Data[i] = uint8_t(seed + i * 13);
    }
    if (!vermagic.empty()) {
        std::memcpy(image.Data.data() + at, vermagic.c_str(), vermagic.size() + 1);
        image.Vermagic = at;
    }
    return image;
}

std::string StringAt(const Bytes &image, size_t at)
{
    return std::string(reinterpret_cast<const char *>(image.data() + at));
}

} // namespace KernelModuleArchiveBuilder
