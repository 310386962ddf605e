/*
 * Builds channel files in memory as byte vectors and makes damaged copies of finished ones. The
 * builders go through Layout: it starts with the fixed header, each append or reservation returns
 * the offset where the new bytes begin, and pointer slots are noted on the side. Offsets rather
 * than addresses are passed around, since the buffer can move as it grows. Finish writes the links
 * over the noted slots, so a slot's bytes must be laid out before it is marked.
 */
#include "ChannelFiles.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace ChannelFiles {

namespace {
constexpr uint16_t kTagValueType = 3;
constexpr uint32_t kListSize = 12;
// Records are packed: 2 + 8 + 2 + 8 = 20 bytes, so their pointer slots at 2 and 12 need not be
// aligned and are accessed with memcpy.
constexpr uint32_t kRecordSize = 20;
constexpr uint32_t kEntrySize = 12;

uint64_t ReadU64(const Bytes &file, uint32_t offset)
{
    uint64_t value = 0;
    std::memcpy(&value, file.data() + offset, sizeof(value));
    return value;
}

// One tag list: the list header, its records, their entries, values and hashes.
uint32_t AppendTagList(Layout &layout, const std::vector<TagRecord> &records)
{
    const uint32_t list = layout.Reserve(kListSize);
    layout.Put<uint32_t>(list, uint32_t(records.size()));
    // An empty list keeps its zeroed pointer bytes but marks no slot, so the chain passes over
    // them.
    if (records.empty()) {
        return list;
    }
    const uint32_t first = layout.Reserve(kRecordSize * records.size());
    layout.Pointer(list + 4, first);
    for (size_t i = 0; i < records.size(); i++) {
        const uint32_t record = first + uint32_t(i) * kRecordSize;
        const TagRecord &tags = records[i];
        layout.Put<uint16_t>(record, uint16_t(tags.Tags.size()));
        if (!tags.Tags.empty()) {
            const uint32_t entries = layout.Reserve(kEntrySize * tags.Tags.size());
            layout.Pointer(record + 2, entries);
            for (size_t t = 0; t < tags.Tags.size(); t++) {
                const uint32_t entry = entries + uint32_t(t) * kEntrySize;
                layout.Put<uint16_t>(entry, kTagValueType);
                layout.Put<uint16_t>(entry + 2, 8);
                layout.Pointer(entry + 4, layout.AppendValue(tags.Tags[t]));
            }
        }
        layout.Put<uint16_t>(record + 10, uint16_t(tags.Hash.size()));
        // Unlike a record without tags, one without a hash still has its slot in the chain, with
        // target 0.
        layout.Pointer(record + 12, tags.Hash.empty() ? 0 : layout.Append(tags.Hash));
    }
    return list;
}
} // namespace

Layout::Layout(const Header &header) : m_Bytes(kContentOffset, 0)
{
    // The widths written follow the types of the Header fields: 4, 2, 4, 2, 4 and 4 bytes fill
    // offsets 0 to 19 exactly.
    Put(0, header.Magic);
    Put(4, header.HeaderVersion);
    Put(6, header.Channel);
    Put(10, header.Format);
    Put(12, header.Start);
    Put(16, header.End);
}

uint32_t Layout::Append(const void *data, size_t size)
{
    const uint32_t offset = uint32_t(m_Bytes.size());
    const auto *bytes = static_cast<const uint8_t *>(data);
    m_Bytes.insert(m_Bytes.end(), bytes, bytes + size);
    return offset;
}

uint32_t Layout::Reserve(size_t size)
{
    const uint32_t offset = uint32_t(m_Bytes.size());
    m_Bytes.resize(m_Bytes.size() + size, 0);
    return offset;
}

void Layout::Pointer(uint32_t slot, uint32_t target)
{
    if (slot + 8 > m_Bytes.size()) {
        throw std::logic_error("pointer slot outside the laid-out file");
    }
    m_Slots.emplace_back(slot, target);
}

Bytes Layout::Finish() const
{
    Bytes file = m_Bytes;
    std::vector<std::pair<uint32_t, uint32_t>> slots = m_Slots;
    // Slots arrive in building order, nested ones before the roots, while distances need ascending
    // offsets. With one current record that has no tags and a 32-byte hash, and no obsolete ones,
    // the marks come as 40, 60, 20, 28; sorted, their distances are 8, 12, 20 and 0, and the link
    // at 20 is 0x0000000800000024.
    std::sort(slots.begin(), slots.end());
    for (size_t i = 0; i < slots.size(); i++) {
        // A slot marked twice would get distance 0 and end the chain early, so mark each one once.
        const uint64_t distance = i + 1 < slots.size() ? slots[i + 1].first - slots[i].first : 0;
        const uint64_t link = uint64_t(slots[i].second) | distance << 32;
        std::memcpy(file.data() + slots[i].first, &link, sizeof(link));
    }
    return file;
}

Bytes TagChannelFile(const Header &header, const std::vector<TagRecord> &current,
                     const std::vector<TagRecord> &obsolete)
{
    Header tagHeader = header;
    tagHeader.Format = kTagFormat;
    Layout layout(tagHeader);
    layout.Reserve(16); // the two roots
    layout.Pointer(20, AppendTagList(layout, current));
    layout.Pointer(28, AppendTagList(layout, obsolete));
    return layout.Finish();
}

Bytes PlainFile(const Header &header, const Bytes &content)
{
    Layout layout(header);
    layout.Append(content);
    return layout.Finish();
}

Bytes WhitelistFile(const std::vector<std::pair<std::string, uint8_t>> &networks, const Header &header)
{
    Layout layout(header);
    layout.AppendValue(uint32_t(networks.size()));
    for (const auto &[address, prefix] : networks) {
        const bool v6 = address.find(':') != std::string::npos;
        uint8_t bytes[16];
        if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) {
            throw std::invalid_argument("not an address: " + address);
        }
        layout.AppendValue(uint16_t(v6 ? 2 : 1));
        // The length counts the whole record: 2 + 2 + 4 + 1 = 9 for IPv4 and 2 + 2 + 16 + 1 = 21
        // for IPv6.
        layout.AppendValue(uint16_t(v6 ? 21 : 9));
        if (v6) {
            layout.Append(bytes, 16);
        } else {
            // The file holds an IPv4 address as a little-endian number.
            uint32_t number;
            std::memcpy(&number, bytes, 4);
            layout.AppendValue(ntohl(number));
        }
        layout.AppendValue(prefix);
    }
    return layout.Finish();
}

std::string FileName(uint32_t channel, uint32_t start, uint32_t end)
{
    char name[64];
    std::snprintf(name, sizeof(name), "C-%08u-%08u-%08u.sys", channel, start, end);
    return name;
}

std::string FileName(const Header &header)
{
    return FileName(header.Channel, header.Start, header.End);
}

Bytes Sha256(const Bytes &bytes)
{
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::string Hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

namespace Corrupt {
Bytes LinkTarget(const Bytes &file, uint32_t slot, uint32_t target)
{
    // The distance in the high half is kept, so a walk of the chain still reaches the later slots.
    // The slot's eight bytes must already exist, as they are read before Poke could grow the copy.
    const uint64_t link = ReadU64(file, slot);
    return Poke<uint64_t>(file, slot, (link & 0xFFFFFFFF00000000) | target);
}

Bytes LinkDistance(const Bytes &file, uint32_t slot, uint32_t distance)
{
    const uint64_t link = ReadU64(file, slot);
    return Poke<uint64_t>(file, slot, (link & 0xFFFFFFFF) | uint64_t(distance) << 32);
}
} // namespace Corrupt

} // namespace ChannelFiles
