// The cloud link's packet layouts and the checks of what the cloud sends, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BootId.h"
#include "CloudPackets.h"
#include "PrivateMounts.h"
#include "TraceLogCapture.h"

namespace {

std::vector<uint8_t> Bytes(const uint8_t *data, size_t size)
{
    return std::vector<uint8_t>(data, data + size);
}

// The four ids use separate value ranges, so a swapped, shifted or reordered byte shows up in the
// comparison.
TEST(CloudPackets, ConnectCarriesTheIdsAsStored)
{
    CloudIds ids;
    for (int i = 0; i < 16; i++) {
        ids.CustomerId[i] = uint8_t(0x10 + i);
        ids.HardwareId[i] = uint8_t(0x30 + i);
        ids.AgentId[i] = uint8_t(0x50 + i);
        ids.BootId[i] = uint8_t(0x70 + i);
    }
    uint8_t packet[CLOUD_CONNECT_SIZE];
    BuildConnectPacket(ids, packet);
    // The header is magic and type, version 1 and the total size: 8 bytes of header and four ids
    // of 16 make 72, or 0x48.
    std::vector<uint8_t> expected = {0x8F, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x48};
    for (int block : {0x10, 0x30, 0x50, 0x70}) {
        for (int i = 0; i < 16; i++) {
            expected.push_back(uint8_t(block + i));
        }
    }
    EXPECT_EQ(Bytes(packet, sizeof(packet)), expected);
}

// The size field counts the whole packet. An ack is 8 bytes of header and an 8-byte transaction
// id, 16 in all.
TEST(CloudPackets, AcksAndEventHeadersAreBigEndian)
{
    uint8_t ack[CLOUD_ACK_SIZE];
    BuildAckPacket(0x0102030405060708ull, ack);
    EXPECT_EQ(Bytes(ack, sizeof(ack)),
              (std::vector<uint8_t>{0x8F, 4, 0, 1, 0, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8}));
    uint8_t frame[CLOUD_EVENT_HEADER_SIZE];
    // A body of 300 bytes and the 20-byte event header give 320, written as 0x0140. The
    // transaction id goes in separately at bytes 8 to 15, and the last four bytes hold the event
    // id, so both calls are needed to complete the header.
    WriteEventHeader(frame, 300, 0x3080028E);
    WriteFrameTxId(frame, 0x130);
    EXPECT_EQ(Bytes(frame, sizeof(frame)),
              (std::vector<uint8_t>{0x8F, 3, 0, 1, 0,    0,    0x01, 0x40, 0,    0,
                                    0,    0, 0, 0, 0x01, 0x30, 0x30, 0x80, 0x02, 0x8E}));
}

struct HeaderCase {
    std::vector<uint8_t> header;
    STATUS status;
    const char *message;
};

// The row with type 2 and version 2 fixes the order: both are wrong, and the type is what gets
// reported. The size limits are tried at their edges: 65535 passes, while 15 and 65536 are
// refused.
TEST(CloudPackets, IncomingHeadersAreCheckedInOrder)
{
    TraceLogCapture trace(TRACE_DEBUG);
    for (const HeaderCase &row : {
             HeaderCase{{0x8F, 3, 0, 1, 0, 0, 0, 20}, STATUS_SUCCESS, nullptr},
             HeaderCase{{0x8F, 4, 0, 1, 0, 0, 0, 16}, STATUS_SUCCESS, nullptr},
             HeaderCase{{0x8F, 3, 0, 1, 0, 0, 0xFF, 0xFF}, STATUS_SUCCESS, nullptr},
             HeaderCase{{0x8F, 1, 0, 1, 0, 0, 0, 72}, STATUS_UNSUCCESSFUL, "Bad packet type: 8f01"},
             HeaderCase{{0x8F, 2, 0, 2, 0, 0, 0, 25}, STATUS_UNSUCCESSFUL, "Bad packet type: 8f02"},
             HeaderCase{{0x9F, 3, 0, 1, 0, 0, 0, 20}, STATUS_UNSUCCESSFUL, "Bad packet type: 9f03"},
             HeaderCase{{0x8F, 3, 0, 2, 0, 0, 0, 20}, STATUS_UNSUCCESSFUL, "Protocol version mismatch: 0002"},
             HeaderCase{{0x8F, 3, 0, 1, 0, 0, 0, 15}, STATUS_UNSUCCESSFUL, "Packet size is bad: 0000000f"},
             HeaderCase{{0x8F, 3, 0, 1, 0, 1, 0, 0}, STATUS_UNSUCCESSFUL, "Packet size is bad: 00010000"},
         }) {
        uint8_t header[CLOUD_HEADER_SIZE];
        std::memcpy(header, row.header.data(), sizeof(header));
        CloudPacketHeader parsed{};
        EXPECT_EQ(CheckIncomingHeader(header, &parsed), row.status);
        if (row.message != nullptr) {
            // One capture serves all rows, so a count of one works only because no two rows expect
            // the same message.
            EXPECT_EQ(trace.Count(row.message), 1u) << trace.Text();
        } else {
            EXPECT_EQ(parsed.Size, GetBigEndian32(header + 4));
        }
    }
    // The size for a given type is a second check: an ack must be exactly 16 bytes, an event at
    // least 20. An event of 16 would pass the header check above and is caught here.
    EXPECT_EQ(CheckIncomingSize({CLOUDPROTO_ACK, 17}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(trace.Count("Bad ACK packet size: 00000011 (wanted 00000010)"), 1u);
    EXPECT_EQ(CheckIncomingSize({CLOUDPROTO_EVENT, 16}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(trace.Count("Bad event packet size: 00000010 (wanted 00000014)"), 1u);
    EXPECT_EQ(CheckIncomingSize({CLOUDPROTO_EVENT, 20}), STATUS_SUCCESS);
}

// Magic and type are compared as one value, so a wrong type is also reported as bad magic. Version
// bytes 1, 0 are read as 0100 and refused, which shows that the field is big-endian.
TEST(CloudPackets, EstablishedIsCheckedByMagicVersionAndSizeField)
{
    TraceLogCapture trace(TRACE_DEBUG);
    struct Case {
        std::vector<uint8_t> header;
        const char *message;
    };
    for (const Case &row : {Case{{0x8F, 2, 0, 1, 0, 0, 0, 25}, nullptr},
                            Case{{0x8E, 2, 0, 1, 0, 0, 0, 25}, "Bad magic from cloud: 8e02"},
                            Case{{0x8F, 3, 0, 1, 0, 0, 0, 25}, "Bad magic from cloud: 8f03"},
                            Case{{0x8F, 2, 1, 0, 0, 0, 0, 25}, "Bad version from cloud: 0100"},
                            Case{{0x8F, 2, 0, 1, 0, 0, 0, 24}, "Bad size from cloud: 00000018"},
                            Case{{0x8F, 2, 0, 1, 0, 0, 0, 26}, "Bad size from cloud: 0000001a"}}) {
        uint8_t packet[CLOUD_ESTABLISHED_SIZE] = {};
        std::memcpy(packet, row.header.data(), 8);
        // Kind 7 is handed back without complaint: this check covers only the header, and judging
        // the kind is left to the handshake.
        packet[8] = 7;
        uint8_t kind = 0;
        EXPECT_EQ(CheckEstablished(packet, &kind),
                  row.message == nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        if (row.message != nullptr) {
            EXPECT_EQ(trace.Count(row.message), 1u) << trace.Text();
        } else {
            EXPECT_EQ(kind, 7);
        }
    }
}

// The first three groups of the text are stored little-endian and the rest in reading order:
// 28bb77ca becomes ca 77 bb 28 and 1234 becomes 34 12, while 9abc stays 9a bc.
TEST(BootId, TheKernelsTextInTheGuidLayoutOrTheTimeStampCounter)
{
    ASSERT_TRUE(PrivateMounts::MountTmpfsOnce({"/run"}));
    FILE *file = std::fopen("/run/boot_id", "w");
    std::fputs("28bb77ca-1234-5678-9abc-def012345678\n", file);
    std::fclose(file);
    uint8_t id[CLOUD_ID_SIZE];
    ReadBootId("/run/boot_id", id);
    EXPECT_EQ(Bytes(id, sizeof(id)), (std::vector<uint8_t>{0xca, 0x77, 0xbb, 0x28, 0x34, 0x12, 0x78, 0x56,
                                                           0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}));
    // The array still holds the id read before. The fallback must overwrite all of it: a counter
    // in the first 8 bytes and zeros in the other 8.
    ReadBootId("/run/no-such-boot-id", id);
    uint64_t counter;
    std::memcpy(&counter, id, sizeof(counter));
    EXPECT_NE(counter, 0u);
    EXPECT_EQ(Bytes(id + 8, 8), std::vector<uint8_t>(8, 0));

    InitializeBootId();
    uint8_t first[CLOUD_ID_SIZE], again[CLOUD_ID_SIZE], kernel[CLOUD_ID_SIZE];
    GetBootId(first);
    ReadBootId(KERNEL_BOOT_ID_PATH, kernel);
    EXPECT_EQ(Bytes(first, 16), Bytes(kernel, 16));
    // Initializing again must not change the id that GetBootId hands out.
    InitializeBootId();
    GetBootId(again);
    EXPECT_EQ(Bytes(first, 16), Bytes(again, 16));
}

} // namespace
