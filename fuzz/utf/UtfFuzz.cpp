// Arbitrary bytes through both converters, read once as UTF-8 and once as UTF-16. Neither may
// crash or write past its buffer; whatever decodes (up to an ill-formed sequence) must encode back
// to the bytes it came from, and size queries (byte by byte) must agree with the conversions (which
// widen ASCII runs whole).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Rtl.h"

namespace {
void Check(bool condition)
{
    if (!condition) {
        abort();
    }
}

// A buffer of exactly `bytes` in its own allocation, so the sanitizers see any overrun.
template <typename T> std::vector<T> ExactBuffer(size_t bytes)
{
    return std::vector<T>(bytes / sizeof(T));
}

void FuzzUtf8(const uint8_t *data, size_t size, size_t shortBy)
{
    const char *text = reinterpret_cast<const char *>(data);
    ULONG needed = 0;
    STATUS query = RtlUTF8ToUnicodeN(nullptr, 0, &needed, text, ULONG(size));

    auto units = ExactBuffer<WCHAR>(needed);
    ULONG produced = 0;
    STATUS status = RtlUTF8ToUnicodeN(units.data(), needed, &produced, text, ULONG(size));
    Check(status == query && produced == needed);

    // The same conversion into a buffer that is too small stores a prefix and reports the size.
    if (shortBy != 0 && needed > shortBy * 2) {
        auto small = ExactBuffer<WCHAR>(needed - shortBy * 2);
        ULONG smallSize = 0;
        STATUS smallStatus =
            RtlUTF8ToUnicodeN(small.data(), ULONG(small.size() * 2), &smallSize, text, ULONG(size));
        Check(smallSize == needed);
        Check(QV_SUCCESS(query) ? smallStatus == STATUS_BUFFER_TOO_SMALL : smallStatus == query);
        Check(memcmp(small.data(), units.data(), small.size() * 2) == 0);
    }
    if (status != STATUS_SUCCESS && status != STATUS_UNSUCCESSFUL) {
        return;
    }

    // Encoding the units gives back the input up to its first zero byte, or (ill-formed input)
    // the bytes before the sequence that stopped the decoder.
    const bool wellFormed = status == STATUS_SUCCESS;
    size_t textBytes = strnlen(text, size);
    size_t unitCount = produced / 2;
    if (unitCount != 0 && units[unitCount - 1] == 0) {
        unitCount--;
    }
    if (unitCount == 0) {
        Check(!wellFormed || textBytes == 0);
        return;
    }
    ULONG encodedSize = 0;
    Check(RtlUnicodeToUTF8N(nullptr, 0, &encodedSize, units.data(), ULONG(unitCount * 2)) == STATUS_SUCCESS);
    Check(wellFormed ? encodedSize == textBytes : encodedSize < textBytes);
    auto back = ExactBuffer<char>(encodedSize);
    ULONG backSize = 0;
    Check(RtlUnicodeToUTF8N(back.data(), encodedSize, &backSize, units.data(), ULONG(unitCount * 2)) ==
          STATUS_SUCCESS);
    Check(backSize == encodedSize && memcmp(back.data(), text, encodedSize) == 0);
}

void FuzzUtf16(const uint8_t *data, size_t size)
{
    std::vector<WCHAR> units(size / 2);
    memcpy(units.data(), data, units.size() * 2);
    ULONG textBytes = ULONG(units.size() * 2);
    ULONG needed = 0;
    STATUS query = RtlUnicodeToUTF8N(nullptr, 0, &needed, units.data(), textBytes);

    auto bytes = ExactBuffer<char>(needed);
    ULONG produced = 0;
    STATUS status = RtlUnicodeToUTF8N(bytes.data(), needed, &produced, units.data(), textBytes);
    Check(status == query && produced == needed);
    if (QV_FAILED(status)) {
        return;
    }

    // Valid input: decoding gives back the units up to the first zero unit.
    size_t unitCount = 0;
    while (unitCount < units.size() && units[unitCount] != 0) {
        unitCount++;
    }
    if (produced == 0) {
        Check(unitCount == 0);
        return;
    }
    ULONG decodedSize = 0;
    Check(RtlUTF8ToUnicodeN(nullptr, 0, &decodedSize, bytes.data(), produced) == STATUS_SUCCESS);
    Check(decodedSize == unitCount * 2);
    auto back = ExactBuffer<WCHAR>(decodedSize);
    ULONG backSize = 0;
    Check(RtlUTF8ToUnicodeN(back.data(), decodedSize, &backSize, bytes.data(), produced) == STATUS_SUCCESS);
    Check(backSize == decodedSize && memcmp(back.data(), units.data(), backSize) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how far short of the needed size the short-buffer run falls.
    size_t shortBy = data[0] % 8;
    FuzzUtf8(data + 1, size - 1, shortBy);
    FuzzUtf16(data + 1, size - 1);
    return 0;
}
