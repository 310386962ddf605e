// Channel files for tests, written from the file layout alone: the 28-byte generic header, content
// laid out piece by piece with pointer slots linked into a fix-up chain from offset 20, the
// formats the tests need, their names and digests, and corrupters that damage one thing on purpose.
//
// A new content format is a builder over Layout: append the content's pieces, mark every pointer
// slot with Pointer, and Finish links the chain.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ChannelFiles {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kMagic = 0xAAAAAAAA;
inline constexpr uint16_t kTagFormat = 1;
// The format these builders give plain and whitelist files: any format but 1 is the consumer's.
inline constexpr uint16_t kPlainFormat = 2;
inline constexpr uint32_t kContentOffset = 20;
inline constexpr uint32_t kHeaderSize = 28;

struct Header {
    uint32_t Channel = 0;
    uint16_t Format = kPlainFormat;
    uint32_t Start = 0;
    uint32_t End = 1;
    uint32_t Magic = kMagic;
    uint16_t HeaderVersion = 1;
};

// A file under construction: the header's 20 bytes, then what is appended. Pointer slots are
// chained in the order of their offsets when the file is finished.
class Layout {
public:
    explicit Layout(const Header &header);

    // Appends the bytes (zeros with Reserve) and returns their offset.
    uint32_t Append(const void *data, size_t size);
    uint32_t Append(const Bytes &bytes) { return Append(bytes.data(), bytes.size()); }
    uint32_t Reserve(size_t size);
    template <class T> uint32_t AppendValue(const T &value) { return Append(&value, sizeof(value)); }
    template <class T> void Put(uint32_t offset, const T &value)
    {
        std::memcpy(m_Bytes.data() + offset, &value, sizeof(value));
    }
    // The eight bytes at slot point to target (0: null) once fixed up.
    void Pointer(uint32_t slot, uint32_t target);
    uint32_t Size() const { return uint32_t(m_Bytes.size()); }

    // The bytes with every slot holding its link: target offset low, distance to the next slot
    // high (0 in the last).
    Bytes Finish() const;

private:
    Bytes m_Bytes;
    std::vector<std::pair<uint32_t, uint32_t>> m_Slots; // slot, target
};

// A tag channel's record: the tags (8-byte values) and the file hash they belong to.
struct TagRecord {
    std::vector<uint64_t> Tags;
    Bytes Hash;
};

// Format 1: pointers at 20 and 28 to the current and obsolete lists {u32 count, pointer to
// 20-byte records {u16 tag count, pointer to 12-byte entries {u16 type 3, u16 length 8, pointer
// to the value}, u16 hash length, pointer to the hash}}.
Bytes TagChannelFile(const Header &header, const std::vector<TagRecord> &current,
                     const std::vector<TagRecord> &obsolete);
// A format without fix-ups: the content right after the 20-byte header.
Bytes PlainFile(const Header &header, const Bytes &content);
// The IP whitelist (channel 12): a u32 record count after the header, then IPv4 ("a.b.c.d") and
// IPv6 ("x::y") records with their prefix lengths.
Bytes WhitelistFile(const std::vector<std::pair<std::string, uint8_t>> &networks,
                    const Header &header = Header{12, kPlainFormat, 0, 1});

// "C-cccccccc-ssssssss-eeeeeeee.sys".
std::string FileName(uint32_t channel, uint32_t start, uint32_t end);
std::string FileName(const Header &header);
Bytes Sha256(const Bytes &bytes);
std::string Hex(const Bytes &bytes);

// Corrupters: a copy with one thing changed.
namespace Corrupt {
template <class T> Bytes Poke(Bytes file, uint32_t offset, T value)
{
    file.resize(std::max<size_t>(file.size(), offset + sizeof(value)));
    std::memcpy(file.data() + offset, &value, sizeof(value));
    return file;
}
inline Bytes Resized(Bytes file, size_t size)
{
    file.resize(size, 0);
    return file;
}
// The link stored at a slot (as Layout::Finish wrote it) with a new target or distance.
Bytes LinkTarget(const Bytes &file, uint32_t slot, uint32_t target);
Bytes LinkDistance(const Bytes &file, uint32_t slot, uint32_t distance);
} // namespace Corrupt

} // namespace ChannelFiles
