// The flat JSON object writer. Keys and values come from outside (metadata answers, container
// facts), so every quote, backslash and control byte is escaped: no text can close a string
// early, add a member or end the object.
#include "Json.h"

#include "SafeInt.h"
#include "Trace.h"

namespace {

// Bytes the escaped form of one byte takes.
uint32_t EscapedSize(uint8_t c)
{
    // These sizes must match the branches of WriteQuoted byte for byte, since that function writes
    // with no bound of its own. If an escape is added there and not here, PairSize promises too
    // little room and the copy runs past the buffer.
    if (c == '"' || c == '\\') {
        return 2;
    }
    return c < 0x20 ? 6 : 1;
}

// The escaped length of a text; STATUS_INTEGER_OVERFLOW when it does not fit 32 bits.
STATUS EscapedLength(const char *text, uint32_t length, uint32_t *escaped)
{
    // The sum is kept in 64 bits because a text of up to 2^32 - 1 bytes can grow sixfold, which no
    // longer fits 32 bits but stays far below 2^64. The range check can therefore wait until after
    // the loop.
    uint64_t total = 0;
    for (uint32_t i = 0; i < length; i++) {
        total += EscapedSize(uint8_t(text[i]));
    }
    if (total > UINT32_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "RtlULongAdd found overflow");
        *escaped = UINT32_MAX;
        return STATUS_INTEGER_OVERFLOW;
    }
    *escaped = uint32_t(total);
    return STATUS_SUCCESS;
}

STATUS AddLength(uint32_t a, uint32_t b, uint32_t *sum)
{
    STATUS status = RtlULongAdd(a, b, sum);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "RtlULongAdd found overflow");
    }
    return status;
}

// Space needed for one pair: both escaped texts, four quotes, the colon, a separator and the
// closing brace.
STATUS PairSize(const char *key, uint32_t keyLength, const char *value, uint32_t valueLength, uint32_t *size)
{
    uint32_t keySize, valueSize, both;
    STATUS status = EscapedLength(key, keyLength, &keySize);
    if (QV_SUCCESS(status)) {
        status = EscapedLength(value, valueLength, &valueSize);
    }
    if (QV_SUCCESS(status)) {
        status = AddLength(keySize, valueSize, &both);
    }
    if (QV_SUCCESS(status)) {
        // For the pair k and v this gives 1 + 1 + 7 = 9, while "k":"v" itself is 7 bytes. The
        // other two are kept for a comma and the closing brace, so the object can still be closed
        // after any pair that was accepted.
        status = AddLength(both, 7, size);
    }
    return status;
}

// Returns the position just after the closing quote, so calls can be chained. It does not check
// for room: the caller must have compared PairSize with the space left first.
char *WriteQuoted(char *out, const char *text, uint32_t length)
{
    static const char kHex[] = "0123456789abcdef";
    *out++ = '"';
    for (uint32_t i = 0; i < length; i++) {
        const auto c = uint8_t(text[i]);
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = char(c);
        } else if (c < 0x20) {
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        } else {
            *out++ = char(c);
        }
    }
    *out++ = '"';
    return out;
}

// Works on integers because pointer arithmetic that wraps is undefined, so a wrap could not be
// tested for afterwards.
bool AddressOverflows(const char *base, uint32_t offset, uint32_t size)
{
    uintptr_t end;
    return __builtin_add_overflow(uintptr_t(base), uintptr_t(offset), &end) ||
           __builtin_add_overflow(end, uintptr_t(size), &end);
}

} // namespace

STATUS JsonCreateObject(char *buffer, uint32_t *length, const char *const *keys, const uint32_t *keyLengths,
                        const char *const *values, const uint32_t *valueLengths, uint32_t count)
{
    if (buffer == nullptr || length == nullptr ||
        (count != 0 &&
         (keys == nullptr || keyLengths == nullptr || values == nullptr || valueLengths == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t capacity = *length;
    // The shortest result is {} and its zero byte, 3 bytes. A smaller buffer is left untouched and
    // *length keeps its value.
    if (capacity < 3) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "JSON: buffer too small");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (AddressOverflows(buffer, 0, capacity)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "JSON: writing buffer would overflow");
        return STATUS_INTEGER_OVERFLOW;
    }
    // From here on written stays at most capacity - 2, because each accepted pair leaves its brace
    // byte unused and the terminator is held back. The subtraction in the room check therefore
    // cannot wrap. With capacity 11 the first pair may need 11 - 1 - 1 = 9 bytes.
    uint32_t written = 0;
    buffer[written++] = '{';
    STATUS status = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; i++) {
        if (keyLengths[i] == 0) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "JSON: zero-length key");
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        uint32_t pairSize;
        status = PairSize(keys[i], keyLengths[i], values[i], valueLengths[i], &pairSize);
        if (QV_FAILED(status)) {
            break;
        }
        // One byte stays for the terminator.
        if (capacity - written - 1 < pairSize) {
            QV_TRACE(TRACE_WARNING, FAC_SHARED, "JSON: buffer too small, only wrote %d/%d entries", i, count);
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        if (AddressOverflows(buffer, written, pairSize)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "JSON: writing pair would overflow");
            status = STATUS_INTEGER_OVERFLOW;
            break;
        }
        char *out = buffer + written;
        if (i != 0) {
            *out++ = ',';
        }
        out = WriteQuoted(out, keys[i], keyLengths[i]);
        *out++ = ':';
        out = WriteQuoted(out, values[i], valueLengths[i]);
        written = uint32_t(out - buffer);
    }
    // After a failure the brace is left out, but the text is still terminated and *length still
    // set, so the caller can read the pairs that were finished.
    if (QV_SUCCESS(status)) {
        buffer[written++] = '}';
    }
    buffer[written] = '\0';
    *length = written;
    return status;
}
