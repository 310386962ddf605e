// Input: u16 blob length, the blob, then string data: one byte giving the number of strings
// (1-3) and one length byte per string, then the bytes the strings are cut from. The blob is
// validated; a blob that passes is run through every entry point, each buffer held in an
// exactly-sized heap block so the sanitizers see any stray access.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Dfa.h"

namespace {

// Allocates no spare room beyond rounding up to a whole T, so a read past the data leaves the heap
// block. Zero bytes still give a non-null, zero-length array, and the copy is skipped.
template <class T> std::unique_ptr<T[]> Copy(const uint8_t *data, size_t bytes)
{
    std::unique_ptr<T[]> out(new T[bytes / sizeof(T) + (bytes % sizeof(T) != 0)]);
    if (bytes) {
        std::memcpy(out.get(), data, bytes);
    }
    return out;
}

// One string held twice: all its bytes for the UTF-8 and binary entry points, and its whole 16-bit
// units for the UTF-16 ones. An odd length of 7 keeps 7 bytes but only 3 units.
struct Piece {
    std::unique_ptr<uint8_t[]> bytes;
    std::unique_ptr<WCHAR[]> units;
    ULONG length;
};

// The match results are ignored, since only the memory accesses matter here. The piece list must
// not be empty, because its first string is also matched alone.
void RunAll(const DfaHeader *dfa, const uint8_t *text, size_t textSize, std::vector<Piece> &pieces)
{
    constexpr size_t captureCount = 10;
    std::unique_ptr<DfaCapture[]> captures(new DfaCapture[captureCount]);
    const ULONG captureBytes = ULONG(captureCount * sizeof(DfaCapture));
    UCHAR matched;
    ULONGLONG result;

    auto utf8 = Copy<char>(text, textSize);
    DfaFindMatchUtf8(ULONG(textSize), utf8.get(), dfa, &matched, &result, captures.get(), captureBytes);
    auto utf16 = Copy<WCHAR>(text, textSize & ~size_t(1));
    DfaFindMatchLargeString(ULONG(textSize & ~size_t(1)), utf16.get(), dfa, &matched, &result, captures.get(),
                            captureBytes);

    std::vector<UNICODE_STRING> unicode;
    std::vector<DfaLargeString> large;
    std::vector<DfaUtf8String> utf8s;
    std::vector<DfaByteString> binary;
    for (Piece &p : pieces) {
        const ULONG evenBytes = p.length & ~ULONG(1);
        unicode.push_back({USHORT(evenBytes), USHORT(evenBytes), p.units.get()});
        large.push_back({evenBytes, 0, p.units.get()});
        utf8s.push_back({p.length, 0, reinterpret_cast<const char *>(p.bytes.get())});
        binary.push_back({p.length, 0, p.bytes.get()});
    }
    // Pointers are taken only once the descriptor vectors are complete, as a later push_back could
    // move the elements.
    std::vector<const UNICODE_STRING *> unicodeList;
    std::vector<const DfaLargeString *> largeList;
    std::vector<const DfaUtf8String *> utf8List;
    std::vector<const DfaByteString *> binaryList;
    for (size_t i = 0; i < pieces.size(); i++) {
        unicodeList.push_back(&unicode[i]);
        largeList.push_back(&large[i]);
        utf8List.push_back(&utf8s[i]);
        binaryList.push_back(&binary[i]);
    }
    const USHORT count = USHORT(pieces.size());
    DfaFindMatchMultipleStrings(unicodeList.data(), count, dfa, &matched, &result);
    DfaFindMatchString(unicodeList[0], dfa, &matched, &result, captures.get(), captureBytes);
    DfaFindMatchMultipleLargeStrings(largeList.data(), count, dfa, &matched, &result, captures.get(),
                                     captureBytes);
    DfaFindMatchMultipleUtf8(utf8List.data(), count, dfa, &matched, &result, captures.get(), captureBytes);
    DfaFindMatchLargeStringsBinary(binaryList.data(), count, dfa, &matched, &result, captures.get(),
                                   captureBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The little-endian length is clamped to what follows it: a length of 0xFFFF in a 10-byte
    // input gives an 8-byte blob.
    size_t blobSize = std::min<size_t>(size_t(data[0] | data[1] << 8), size - 2);
    auto blob = Copy<uint8_t>(data + 2, blobSize);
    const DfaHeader *dfa = reinterpret_cast<const DfaHeader *>(blob.get());
    if (DfaValidateConfig(dfa, blobSize, 0, 9) < 0) {
        return 0;
    }
    const uint8_t *rest = data + 2 + blobSize;
    size_t restSize = size - 2 - blobSize;

    // The count stays 1 to 3 (a byte of 5 gives 3), and input ending at the blob still yields one
    // empty string.
    size_t count = restSize ? 1 + rest[0] % 3 : 1;
    size_t header = std::min(restSize, 1 + count);
    const uint8_t *text = rest + header;
    size_t textSize = restSize - header;
    std::vector<Piece> pieces;
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        // A missing length byte means the header took all the remaining input, so textSize is 0
        // and the string is empty.
        size_t want = 1 + i < header ? rest[1 + i] : textSize;
        // Strings are cut one after another and shortened at the end of the text: lengths 200 and
        // 100 over 250 bytes give 200 and 50.
        size_t length = std::min(want, textSize - used);
        pieces.push_back({Copy<uint8_t>(text + used, length), Copy<WCHAR>(text + used, length & ~size_t(1)),
                          ULONG(length)});
        used += length;
    }
    RunAll(dfa, text, textSize, pieces);
    return 0;
}
