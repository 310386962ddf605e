// The cloud link's configuration block: what is refused with which message, and that a taken
// block is copied whole, so the link does not depend on the blob afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CommsConfig.h"
#include "TraceLogCapture.h"

namespace {

// Builds blocks independently of the parser, field by field.
struct Blob {
    // Exactly the full block size, all zero, so a field that isn't set reads as 0: no flags, no
    // pins, null pointers.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(44, 0);

    // Copies byte by byte because the 64-bit pointers sit at offsets 14 and 26, which aren't
    // aligned. It returns the block so that calls can be chained, and doesn't check that the field
    // fits into the 44 bytes.
    template <class T> Blob &Put(size_t offset, T value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof(value));
        return *this;
    }
    // Stores only the address, so the string must outlive the parse. The length is given
    // separately so that a test can claim one that doesn't fit the string.
    Blob &Name(const std::u16string *name, uint16_t length)
    {
        Put<uint16_t>(12, length);
        return Put<uint64_t>(14, reinterpret_cast<uint64_t>(name != nullptr ? name->data() : nullptr));
    }
    // Count and table are independent, which allows a count of 2 with no table behind it.
    Blob &Pins(const std::vector<uint8_t> *entries, uint16_t count)
    {
        Put<uint16_t>(24, count);
        return Put<uint64_t>(26, reinterpret_cast<uint64_t>(entries != nullptr ? entries->data() : nullptr));
    }
};

// Packs the fields one by one into 2 + 2 + 2 + 8 = 14 bytes; a CertificatePin can't be copied
// whole, since the compiler pads its pointer to an aligned offset. The entry points into the
// caller's digest, which must stay alive and in place until the parse.
std::vector<uint8_t> PinEntry(uint16_t der, uint16_t chain, const std::vector<uint8_t> &digest)
{
    std::vector<uint8_t> entry(14);
    uint16_t digestLength = uint16_t(digest.size());
    uint64_t pointer = reinterpret_cast<uint64_t>(digest.data());
    std::memcpy(entry.data(), &der, 2);
    std::memcpy(entry.data() + 2, &chain, 2);
    std::memcpy(entry.data() + 4, &digestLength, 2);
    std::memcpy(entry.data() + 6, &pointer, 8);
    return entry;
}

const std::u16string kServer = u"cloud.example";

// The accepted block that the other cases spoil in one place: version 5, a kept value of 0x77, a
// name of 13 units or 26 bytes, port 443 and no pins.
Blob Valid()
{
    Blob blob;
    blob.Put<uint32_t>(0, 5)
        .Put<uint32_t>(8, 0x77)
        .Name(&kServer, uint16_t(kServer.size() * 2))
        .Put<uint16_t>(22, 443);
    return blob;
}

// Version and flags survive a cut to 43 bytes, so that block gets past the first size check and
// the version check and fails only on the full size. One of 11 bytes fails at once.
std::vector<uint8_t> Truncated(size_t size)
{
    std::vector<uint8_t> bytes = Valid().bytes;
    bytes.resize(size);
    return bytes;
}

struct RefusedCase {
    const char *name;
    std::vector<uint8_t> bytes;
    STATUS status;
    std::vector<std::string> messages;
};

// Blocks refused for size or version log one message; those refused for their content log the
// cause and then the status. The whole list is compared, so an extra or missing line fails too.
TEST(CommsConfig, RefusedBlocksAndTheirMessages)
{
    std::vector<uint8_t> noPins;
    for (const RefusedCase &row : {
             RefusedCase{"11 bytes", Truncated(11), STATUS_QV_UNSUPPORTED_CONTENT, {"Config too small: 0xb"}},
             RefusedCase{"version 4",
                         Valid().Put<uint32_t>(0, 4).bytes,
                         STATUS_QV_UNSUPPORTED_CONTENT,
                         {"Received CommsConfig version 4 which is incompatible"}},
             RefusedCase{
                 "43 bytes", Truncated(43), STATUS_QV_UNSUPPORTED_CONTENT, {"Config too small: 0x2b"}},
             RefusedCase{"empty name",
                         Valid().Name(&kServer, 0).bytes,
                         STATUS_QV_INVALID_CONTENT,
                         {"Config contained illegal value for TerminationServerName",
                          "Error parsing TS configuration: STATUS=0xE0000002"}},
             RefusedCase{"odd name",
                         Valid().Name(&kServer, 3).bytes,
                         STATUS_QV_INVALID_CONTENT,
                         {"Config contained illegal value for TerminationServerName",
                          "Error parsing TS configuration: STATUS=0xE0000002"}},
             RefusedCase{"name of 65534",
                         Valid().Name(&kServer, 65534).bytes,
                         STATUS_QV_INVALID_CONTENT,
                         {"Config contained illegal value for TerminationServerName",
                          "Error parsing TS configuration: STATUS=0xE0000002"}},
             RefusedCase{"no name",
                         Valid().Name(nullptr, 8).bytes,
                         STATUS_QV_INVALID_CONTENT,
                         {"Config contained illegal value for TerminationServerName",
                          "Error parsing TS configuration: STATUS=0xE0000002"}},
             RefusedCase{"no pin table",
                         Valid().Pins(nullptr, 2).bytes,
                         STATUS_QV_INVALID_CONTENT,
                         {"Config contained illegal pinned certificate table",
                          "Error parsing TS configuration: STATUS=0xE0000002"}},
         }) {
        SCOPED_TRACE(row.name);
        TraceLogCapture trace(TRACE_DEBUG);
        // Left uninitialized on purpose: the null checks below hold only if the parser empties the
        // result when it refuses a block.
        CommsConfig config;
        EXPECT_EQ(ParseCommsConfig(row.bytes.data(), row.bytes.size(), &config), row.status);
        EXPECT_EQ(trace.Messages(), row.messages);
        EXPECT_EQ(config.ServerName.Buffer, nullptr);
        EXPECT_EQ(config.Pins, nullptr);
    }
}

// With the keep flag, the first 12 bytes (version, flags and kept value) are a complete block.
// Without it, anything under 44 bytes is refused.
TEST(CommsConfig, KeepingTheEndpointTakesOnlyTheValue)
{
    std::vector<uint8_t> bytes = Valid().Put<uint32_t>(4, COMMS_CONFIG_KEEP_ENDPOINT).bytes;
    bytes.resize(12);
    CommsConfig config;
    ASSERT_EQ(ParseCommsConfig(bytes.data(), bytes.size(), &config), STATUS_SUCCESS);
    EXPECT_FALSE(config.HasEndpoint);
    EXPECT_EQ(config.KeptValue, 0x77u);
    EXPECT_EQ(config.ServerName.Buffer, nullptr);
}

TEST(CommsConfig, ATakenBlockIsCopied)
{
    std::u16string server = kServer;
    // The second digest has 20 bytes, which the parser accepts: it copies as many bytes as the
    // entry states and leaves the judgement to the pin check.
    std::vector<uint8_t> first(32, 0x11), second(20, 0x22);
    std::vector<uint8_t> entries = PinEntry(600, 1, first);
    std::vector<uint8_t> more = PinEntry(700, 2, second);
    // The table is one run of 14-byte entries. Appending may move the vector, so its address is
    // put into the block only afterwards.
    entries.insert(entries.end(), more.begin(), more.end());
    Blob blob = Valid();
    blob.Name(&server, uint16_t(server.size() * 2)).Pins(&entries, 2);
    CommsConfig config;
    ASSERT_EQ(ParseCommsConfig(blob.bytes.data(), blob.bytes.size(), &config), STATUS_SUCCESS);
    // Nothing of the block is used after the parse.
    server.assign(server.size(), u'x');
    std::fill(first.begin(), first.end(), 0);
    std::fill(second.begin(), second.end(), 0);
    std::fill(entries.begin(), entries.end(), 0);

    EXPECT_TRUE(config.HasEndpoint);
    EXPECT_EQ(std::u16string(config.ServerName.Buffer, config.ServerName.Length / 2), kServer);
    // The length leaves out the terminator, so the unit just past the 13 of the name must be zero.
    EXPECT_EQ(config.ServerName.Buffer[config.ServerName.Length / 2], 0);
    EXPECT_EQ(config.Port, 443);
    ASSERT_EQ(config.PinCount, 2);
    EXPECT_EQ(config.Pins[0].DerLength, 600);
    EXPECT_EQ(config.Pins[1].ChainLength, 2);
    // The source digests are zeroed by now, so finding 0x11 and 0x22 here proves that the digests
    // were copied and not just the pointers to them.
    EXPECT_EQ(
        std::vector<uint8_t>(config.Pins[0].Digest, config.Pins[0].Digest + config.Pins[0].DigestLength),
        std::vector<uint8_t>(32, 0x11));
    EXPECT_EQ(
        std::vector<uint8_t>(config.Pins[1].Digest, config.Pins[1].Digest + config.Pins[1].DigestLength),
        std::vector<uint8_t>(20, 0x22));
    FreeCommsConfig(&config);
    EXPECT_EQ(config.Pins, nullptr);
}

} // namespace
