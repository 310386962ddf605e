// The input steppers: how a run reads one symbol from a string, forwards or backwards, for each
// pairing of data representation (UTF-16, UTF-8, bytes) and input kind (UTF-16 code units,
// Unicode code points, bytes). Positions are offsets in the data's own units (UTF-16 units or
// bytes); forwards a read leaves the position just past the symbol, backwards at its start.
// Malformed data never fails: it yields U+FFFD for one unit.
#pragma once

#include <cstdint>

#include "Dfa.h"

namespace DfaStep {

inline constexpr uint32_t Replacement = 0xFFFD;

inline bool IsHighSurrogate(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsLowSurrogate(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}
inline uint32_t CombineSurrogates(uint32_t high, uint32_t low)
{
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// Masked so that an overlong four-byte sequence (below U+10000) still yields two surrogates.
inline uint32_t HighSurrogateOf(uint32_t cp)
{
    return 0xD800 | (((cp - 0x10000) >> 10) & 0x3FF);
}
inline uint32_t LowSurrogateOf(uint32_t cp)
{
    return 0xDC00 | (cp & 0x3FF);
}

inline bool IsContinuation(uint8_t b)
{
    return (b & 0xC0) == 0x80;
}

// Bytes a lead byte announces (0 for a byte that cannot lead a sequence).
inline uint32_t SequenceLength(uint8_t lead)
{
    if (lead >= 0xC0 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// The sequence of length n at d (lead then n - 1 continuation bytes, already checked) as a code
// point. Only the value bits are taken: overlong forms and surrogates pass as they are.
inline uint32_t DecodeSequence(const uint8_t *d, uint32_t n)
{
    static constexpr uint8_t leadMask[5] = {0, 0, 0x1F, 0x0F, 0x07};
    uint32_t cp = d[0] & leadMask[n];
    for (uint32_t k = 1; k < n; k++) {
        cp = cp << 6 | (d[k] & 0x3F);
    }
    return cp;
}

// A four-byte sequence led by F4 must stay at or below U+10FFFF.
inline bool SecondByteFits(uint8_t lead, uint8_t second)
{
    return lead != 0xF4 || second < 0x90;
}

// The code point starting at d[pos]; n receives the bytes it takes.
inline uint32_t DecodeUtf8Forward(const uint8_t *d, uint32_t length, uint32_t pos, uint32_t &n)
{
    uint8_t lead = d[pos];
    n = 1;
    if (lead < 0x80) {
        return lead;
    }
    uint32_t need = SequenceLength(lead);
    if (need == 0 || length - pos < need) {
        return Replacement;
    }
    for (uint32_t k = 1; k < need; k++) {
        if (!IsContinuation(d[pos + k])) {
            return Replacement;
        }
    }
    if (!SecondByteFits(lead, d[pos + 1])) {
        return Replacement;
    }
    n = need;
    return DecodeSequence(d + pos, need);
}

// The code point ending just before d[pos], recognised from its last byte; n receives its bytes.
inline uint32_t DecodeUtf8Backward(const uint8_t *d, uint32_t pos, uint32_t &n)
{
    uint8_t last = d[pos - 1];
    n = 1;
    if (last < 0x80) {
        return last;
    }
    if (!IsContinuation(last)) {
        return Replacement;
    }
    for (uint32_t k = 2; k <= 4 && k <= pos; k++) {
        uint8_t lead = d[pos - k];
        if (IsContinuation(lead)) {
            continue;
        }
        if (SequenceLength(lead) == k && SecondByteFits(lead, d[pos - k + 1])) {
            n = k;
            return DecodeSequence(d + pos - k, k);
        }
        break;
    }
    return Replacement;
}

// Data read one unit per symbol, as it stands.
template <class DataUnit, DfaInputKind InputKind> struct WholeUnits {
    using Unit = DataUnit;
    static constexpr DfaInputKind Kind = InputKind;
    uint32_t Forward(const Unit *d, uint32_t, uint32_t &pos) { return d[pos++]; }
    uint32_t Backward(const Unit *d, uint32_t &pos) { return d[--pos]; }
};

// UTF-16 data read as code units (input kind UTF-16).
using Utf16Units = WholeUnits<WCHAR, DfaStepInputUtf16>;

// UTF-16 data read as code points: a well-formed surrogate pair is one symbol, a lone surrogate
// is its own.
struct Utf16CodePoints {
    using Unit = WCHAR;
    static constexpr DfaInputKind Kind = DfaStepInputUnicode;
    uint32_t Forward(const Unit *d, uint32_t length, uint32_t &pos)
    {
        uint32_t u = d[pos++];
        if (IsHighSurrogate(u) && pos < length && IsLowSurrogate(d[pos])) {
            return CombineSurrogates(u, d[pos++]);
        }
        return u;
    }
    uint32_t Backward(const Unit *d, uint32_t &pos)
    {
        uint32_t u = d[--pos];
        if (IsLowSurrogate(u) && pos > 0 && IsHighSurrogate(d[pos - 1])) {
            pos--;
            return CombineSurrogates(d[pos], u);
        }
        return u;
    }
};

// UTF-8 data read as code points.
struct Utf8CodePoints {
    using Unit = uint8_t;
    static constexpr DfaInputKind Kind = DfaStepInputUnicode;
    uint32_t Forward(const Unit *d, uint32_t length, uint32_t &pos)
    {
        uint32_t n;
        uint32_t cp = DecodeUtf8Forward(d, length, pos, n);
        pos += n;
        return cp;
    }
    uint32_t Backward(const Unit *d, uint32_t &pos)
    {
        uint32_t n;
        uint32_t cp = DecodeUtf8Backward(d, pos, n);
        pos -= n;
        return cp;
    }
};

// UTF-8 data read as UTF-16 code units: a four-byte sequence gives its two surrogates, each
// covering two of its bytes, in reading order.
struct Utf8Units {
    using Unit = uint8_t;
    static constexpr DfaInputKind Kind = DfaStepInputUtf16;
    uint32_t pending = 0;
    uint32_t Forward(const Unit *d, uint32_t length, uint32_t &pos)
    {
        uint32_t n;
        uint32_t cp =
            NextUnit(n, true, [&](uint32_t &bytes) { return DecodeUtf8Forward(d, length, pos, bytes); });
        pos += n;
        return cp;
    }
    uint32_t Backward(const Unit *d, uint32_t &pos)
    {
        uint32_t n;
        uint32_t cp = NextUnit(n, false, [&](uint32_t &bytes) { return DecodeUtf8Backward(d, pos, bytes); });
        pos -= n;
        return cp;
    }

private:
    // The surrogate held back by the previous read, or the next code point through decode; of a
    // four-byte sequence the surrogate met first in the reading direction is returned and the
    // other held back. n receives the bytes the returned unit covers.
    template <class Decode> uint32_t NextUnit(uint32_t &n, bool forwards, Decode decode)
    {
        uint32_t cp = pending;
        if (pending != 0) {
            pending = 0;
            n = 2;
        } else {
            cp = decode(n);
            if (n == 4) {
                pending = forwards ? LowSurrogateOf(cp) : HighSurrogateOf(cp);
                cp = forwards ? HighSurrogateOf(cp) : LowSurrogateOf(cp);
                n = 2;
            }
        }
        return cp;
    }
};

// Byte strings read as bytes.
using Bytes = WholeUnits<uint8_t, DfaStepInputBinary>;

} // namespace DfaStep
