// UTF-8 <-> UTF-16 without the C library: the agent runs under whatever locale it was started
// with (often plain "C"), and text from the kernel and the cloud is UTF-8 regardless.
//
// Both directions keep counting after the caller's buffer is full, so one routine serves size
// queries and conversions. Runs of ASCII, by far the most common input (paths, command lines),
// are moved sixteen bytes or eight units at a time.

#include "Rtl.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `in` is not plain nonzero ASCII.
inline unsigned Utf8SpecialMask(const uint8_t *in)
{
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    unsigned high = unsigned(_mm_movemask_epi8(bytes));
    unsigned zero = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    return high | zero;
}

inline void WidenAscii16(const uint8_t *in, WCHAR *out)
{
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpackhi_epi8(bytes, zero));
}

// Bit 2i (and 2i+1) set when unit i of the 8 at `in` is not plain nonzero ASCII.
inline unsigned Utf16SpecialMask(const WCHAR *in)
{
    __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i zero = _mm_setzero_si128();
    __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(short(0xFF80))), zero);
    __m128i nul = _mm_cmpeq_epi16(units, zero);
    return (~unsigned(_mm_movemask_epi8(ascii)) | unsigned(_mm_movemask_epi8(nul))) & 0xFFFFu;
}

inline void NarrowAscii8(const WCHAR *in, char *out)
{
    __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(units, units));
}
#else
inline unsigned Utf8SpecialMask(const uint8_t *in)
{
    unsigned mask = 0;
    for (unsigned i = 0; i < 16; i++) {
        mask |= unsigned(in[i] == 0 || in[i] >= 0x80) << i;
    }
    return mask;
}

inline void WidenAscii16(const uint8_t *in, WCHAR *out)
{
    for (unsigned i = 0; i < 16; i++) {
        out[i] = in[i];
    }
}

inline unsigned Utf16SpecialMask(const WCHAR *in)
{
    unsigned mask = 0;
    for (unsigned i = 0; i < 8; i++) {
        mask |= unsigned(in[i] == 0 || in[i] >= 0x80) * (3u << (2 * i));
    }
    return mask;
}

inline void NarrowAscii8(const WCHAR *in, char *out)
{
    for (unsigned i = 0; i < 8; i++) {
        out[i] = char(in[i]);
    }
}
#endif

// Widens the N (8 or 4) bytes at `in` when all are plain nonzero ASCII; false, storing nothing,
// when one is not. Short texts and the tails of long ones go this way.
template <unsigned N> inline bool WidenAsciiWord(const uint8_t *in, WCHAR *out)
{
    using Word = std::conditional_t<N == 8, uint64_t, uint32_t>;
    constexpr Word ONES = Word(0x0101010101010101ull);
    constexpr Word HIGH = Word(0x8080808080808080ull);
    Word word;
    std::memcpy(&word, in, N);
    // A high bit set, or a zero byte (the borrow of the subtraction reaches its high bit).
    if (((word | ((word - ONES) & ~word)) & HIGH) != 0) {
        return false;
    }
    for (unsigned k = 0; k < N; k++) {
        out[k] = in[k];
    }
    return true;
}

struct DecodeResult {
    size_t units;   // produced, or needed when the buffer ran out
    bool malformed; // stopped at an invalid or truncated sequence
};

// Decodes until the input is used up or a zero byte (stored and counted) ends it.
DecodeResult DecodeUtf8(const uint8_t *in, size_t size, WCHAR *out, size_t capacity)
{
    size_t i = 0;
    size_t count = 0;
    auto put = [&](WCHAR unit) {
        if (count < capacity) {
            out[count] = unit;
        }
        count++;
    };
    while (i < size) {
        if (size - i >= 16) {
            unsigned special = Utf8SpecialMask(in + i);
            if (special == 0) {
                if (count + 16 <= capacity) {
                    WidenAscii16(in + i, out + count);
                    count += 16;
                } else if (count < capacity) {
                    for (unsigned k = 0; k < 16; k++) {
                        put(in[i + k]);
                    }
                } else {
                    count += 16;
                }
                i += 16;
                continue;
            }
            for (unsigned k = unsigned(__builtin_ctz(special)); k > 0; k--) {
                put(in[i++]);
            }
        } else if (size - i >= 8 && count + 8 <= capacity && WidenAsciiWord<8>(in + i, out + count)) {
            i += 8;
            count += 8;
            continue;
        } else if (size - i >= 4 && count + 4 <= capacity && WidenAsciiWord<4>(in + i, out + count)) {
            i += 4;
            count += 4;
            continue;
        }
        uint8_t lead = in[i];
        if (lead < 0x80) {
            put(lead);
            i++;
            if (lead == 0) {
                break;
            }
            continue;
        }
        size_t length;
        uint32_t value;
        uint32_t minimum;
        if (lead >= 0xC0 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            return {count, true};
        }
        if (size - i < length) {
            return {count, true};
        }
        for (size_t k = 1; k < length; k++) {
            uint8_t next = in[i + k];
            if ((next & 0xC0) != 0x80) {
                return {count, true};
            }
            value = (value << 6) | (next & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return {count, true};
        }
        if (value >= 0x10000) {
            put(WCHAR(0xD800 | ((value - 0x10000) >> 10)));
            put(WCHAR(0xDC00 | (value & 0x3FF)));
        } else {
            put(WCHAR(value));
        }
        i += length;
    }
    return {count, false};
}

struct EncodeResult {
    size_t bytes;
    bool malformed;
    bool overflow; // a code point did not fit; counting went on
};

// Encodes up to the first zero unit or the end of the text.
EncodeResult EncodeUtf16(const WCHAR *in, size_t units, char *out, size_t capacity)
{
    size_t i = 0;
    size_t count = 0;
    bool storing = out != nullptr;
    auto room = [&](size_t need) {
        if (storing && count + need > capacity) {
            storing = false;
        }
        return storing;
    };
    while (i < units) {
        if (units - i >= 8) {
            unsigned special = Utf16SpecialMask(in + i);
            unsigned ascii = special == 0 ? 8 : unsigned(__builtin_ctz(special)) / 2;
            if (ascii == 8 && (!storing || count + 8 <= capacity)) {
                if (storing) {
                    NarrowAscii8(in + i, out + count);
                }
                count += 8;
                i += 8;
                continue;
            }
            // Unit by unit, so a buffer that ends inside the run still gets every unit that fits.
            for (unsigned k = ascii; k > 0; k--) {
                if (room(1)) {
                    out[count] = char(in[i]);
                }
                count++;
                i++;
            }
            if (ascii == 8) {
                continue;
            }
        }
        uint32_t value = in[i];
        if (value == 0) {
            break;
        }
        if (value >= 0xD800 && value <= 0xDFFF) {
            if (value >= 0xDC00 || i + 1 >= units || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                return {count, true, !storing && out != nullptr};
            }
            value = 0x10000 + ((value - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            i++;
        }
        i++;
        if (value < 0x80) {
            if (room(1)) {
                out[count] = char(value);
            }
            count += 1;
        } else if (value < 0x800) {
            if (room(2)) {
                out[count] = char(0xC0 | (value >> 6));
                out[count + 1] = char(0x80 | (value & 0x3F));
            }
            count += 2;
        } else if (value < 0x10000) {
            if (room(3)) {
                out[count] = char(0xE0 | (value >> 12));
                out[count + 1] = char(0x80 | ((value >> 6) & 0x3F));
                out[count + 2] = char(0x80 | (value & 0x3F));
            }
            count += 3;
        } else {
            if (room(4)) {
                out[count] = char(0xF0 | (value >> 18));
                out[count + 1] = char(0x80 | ((value >> 12) & 0x3F));
                out[count + 2] = char(0x80 | ((value >> 6) & 0x3F));
                out[count + 3] = char(0x80 | (value & 0x3F));
            }
            count += 4;
        }
    }
    return {count, false, !storing && out != nullptr};
}

// Sizes travel as 32-bit byte counts; a text that needs more is refused rather than wrapped.
bool StoreSize(size_t bytes, ULONG *outBytes)
{
    if (bytes > 0xFFFFFFFFu) {
        return false;
    }
    if (outBytes != nullptr) {
        *outBytes = ULONG(bytes);
    }
    return true;
}
} // namespace

STATUS RtlUTF8ToUnicodeN(WCHAR *buffer, ULONG bufferBytes, ULONG *outBytes, const char *utf8, ULONG utf8Bytes)
{
    if (buffer == nullptr && outBytes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (utf8 == nullptr) {
        return STATUS_INVALID_PARAMETER_4;
    }
    if (bufferBytes % sizeof(WCHAR) != 0) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (utf8Bytes == 0) {
        if (outBytes != nullptr) {
            *outBytes = 0;
        }
        return STATUS_SUCCESS;
    }
    size_t capacity = buffer != nullptr ? bufferBytes / sizeof(WCHAR) : 0;
    DecodeResult result = DecodeUtf8(reinterpret_cast<const uint8_t *>(utf8), utf8Bytes, buffer, capacity);
    if (result.units < capacity) {
        buffer[result.units] = 0;
    }
    if (!StoreSize(result.units * sizeof(WCHAR), outBytes)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (result.malformed) {
        return STATUS_UNSUCCESSFUL;
    }
    if (buffer != nullptr && result.units > capacity) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

STATUS RtlUnicodeToUTF8N(char *buffer, ULONG bufferBytes, ULONG *outBytes, const WCHAR *text, ULONG textBytes)
{
    if (buffer == nullptr && outBytes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (text == nullptr) {
        return STATUS_INVALID_PARAMETER_4;
    }
    if (textBytes % sizeof(WCHAR) != 0) {
        return STATUS_INVALID_PARAMETER_5;
    }
    if (textBytes == 0) {
        if (outBytes != nullptr) {
            *outBytes = 0;
        }
        return STATUS_SUCCESS;
    }
    EncodeResult result =
        EncodeUtf16(text, textBytes / sizeof(WCHAR), buffer, buffer != nullptr ? bufferBytes : 0);
    if (buffer != nullptr && !result.overflow && result.bytes < bufferBytes) {
        buffer[result.bytes] = 0;
    }
    if (!StoreSize(result.bytes, outBytes)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    if (result.malformed) {
        return STATUS_UNSUCCESSFUL;
    }
    if (result.overflow) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}
