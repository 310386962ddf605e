// The streaming JSON reader: one pass over the text, no tree, no allocation, escapes left as
// written. Keys are only read outside arrays; the array flag is a single flag, so the reader
// serves the flat replies the agent reads (metadata services, the container engine).
#include "Json.h"

#include <cstring>

#include "Trace.h"

namespace {

bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Holds the state of one pass. m_At only moves forward and never beyond m_Length, so looking at
// m_Text[m_At] is valid even at the end of the text: it yields the terminator, which matches no
// token and makes the read fail.
class JsonReader {
public:
    JsonReader(const char *text, uint32_t length, JsonCallback callback, void *context)
        : m_Text(text), m_Length(length), m_Callback(callback), m_Context(context)
    {}

    // Each turn reads an optional key, one value, then the commas and closers behind it. An
    // opening bracket counts as a value of its own, so nesting needs no recursion. A text of
    // nothing but white space succeeds with no reports.
    STATUS Run()
    {
        for (;;) {
            SkipSpace();
            if (m_At == m_Length) {
                return m_FractionSeen ? STATUS_FRACTION_SEEN : STATUS_SUCCESS;
            }
            const char *key = JSON_KEYLESS;
            int32_t keyLength = JSON_KEYLESS_LENGTH;
            // Outside array mode a string in this place is a key and must be followed by a colon.
            // In array mode it is left for ReadValue, which reports it under the keyless name.
            if (m_Text[m_At] == '"' && !m_InArray) {
                uint32_t end;
                if (!ScanString(&end)) {
                    return Fail(end);
                }
                // The key is a slice between the quotes. In {"a":1} the opening quote is at 1 and
                // end is 3, so the key starts at offset 2 and has length 3 - 1 - 1 = 1.
                key = m_Text + m_At + 1;
                keyLength = int32_t(end - m_At - 1);
                m_At = end + 1;
                SkipSpace();
                if (m_Text[m_At] != ':') {
                    return Fail(m_At);
                }
                m_At++;
                SkipSpace();
            }
            if (!ReadValue(key, keyLength)) {
                return Fail(m_At);
            }
            // This also runs straight after an opening bracket, which is how {} and [] work: the
            // closer is consumed here and is never offered to ReadValue.
            SkipSeparatorsAndClosers();
        }
    }

private:
    void SkipSpace()
    {
        while (m_At < m_Length && IsJsonSpace(m_Text[m_At])) {
            m_At++;
        }
    }

    void Report(uint32_t kind, const char *key, int32_t keyLength, int64_t value)
    {
        m_Callback(m_Context, kind, key, keyLength, nullptr, -1, value);
    }

    // From the opening quote at m_At to the next unescaped quote; a backslash takes the next
    // character into the text, so a quote is escaped when an odd run of backslashes precedes it.
    // False with *end at the failing offset when the text ends first.
    bool ScanString(uint32_t *end) const
    {
        const uint32_t start = m_At + 1;
        uint32_t at = start;
        while (at < m_Length) {
            // The search is bounded by the length, not by a zero byte, so a zero inside a string
            // is ordinary text.
            const auto *quote = static_cast<const char *>(std::memchr(m_Text + at, '"', m_Length - at));
            if (quote == nullptr) {
                break;
            }
            const auto found = uint32_t(quote - m_Text);
            uint32_t backslashes = 0;
            // Counting stops at start, so nothing before the string's own text is taken into the
            // run. One backslash before the quote is odd and the search goes on; two are an
            // escaped backslash, so the quote ends the string.
            while (found - backslashes > start && m_Text[found - backslashes - 1] == '\\') {
                backslashes++;
            }
            if (backslashes % 2 == 0) {
                *end = found;
                return true;
            }
            at = found + 1;
        }
        *end = m_Length;
        return false;
    }

    // Moves m_At only on a match, so ReadValue can try one literal after another from the same
    // place. The length is compared first to keep memcmp inside the text.
    bool MatchLiteral(const char *literal, size_t size)
    {
        if (m_Length - m_At < size || std::memcmp(m_Text + m_At, literal, size) != 0) {
            return false;
        }
        m_At += uint32_t(size);
        return true;
    }

    // A base-10 64-bit integer, then an optional fraction whose digits are dropped. On failure
    // m_At is left at the offending character.
    bool ReadNumber(const char *key, int32_t keyLength)
    {
        const bool negative = m_Text[m_At] == '-';
        if (negative) {
            m_At++;
        }
        if (!IsDigit(m_Text[m_At])) {
            return false;
        }
        // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
        const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
        uint64_t magnitude = 0;
        while (IsDigit(m_Text[m_At])) {
            uint64_t digit = uint64_t(m_Text[m_At] - '0');
            // Tests before multiplying, so magnitude never passes the limit. After
            // 922337203685477580, a digit 7 gives a bound of 922337203685477580 and is accepted; a
            // digit 8 gives 922337203685477579 and is refused, when the number is positive.
            if (magnitude > (limit - digit) / 10) {
                return false;
            }
            magnitude = magnitude * 10 + digit;
            m_At++;
        }
        // The negation is done unsigned because 2^63 has no positive int64_t form; converted, it
        // becomes INT64_MIN.
        const int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        if (m_Text[m_At] != '.') {
            Report(JSON_KIND_INTEGER, key, keyLength, value);
            return true;
        }
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "JSON: unsupported floating point number");
        Report(JSON_KIND_FRACTION, key, keyLength, value);
        // A fraction does not stop the parse. The flag stays set to the end and only changes the
        // status Run returns.
        m_FractionSeen = true;
        m_At++;
        while (IsDigit(m_Text[m_At])) {
            m_At++;
        }
        return true;
    }

    bool ReadValue(const char *key, int32_t keyLength)
    {
        const char c = m_Text[m_At];
        if (c == '"') {
            uint32_t end;
            if (!ScanString(&end)) {
                // Places the error at the end of the text, where the closing quote was still being
                // looked for.
                m_At = end;
                return false;
            }
            m_Callback(m_Context, JSON_KIND_STRING, key, keyLength, m_Text + m_At + 1,
                       int32_t(end - m_At - 1), 0);
            m_At = end + 1;
            return true;
        }
        if (c == '-' || IsDigit(c)) {
            return ReadNumber(key, keyLength);
        }
        if (c == '[' || c == '{') {
            const bool array = c == '[';
            Report(array ? JSON_KIND_ARRAY_START : JSON_KIND_OBJECT_START, key, keyLength, 0);
            // The new container simply replaces the mode: an object clears it so that its strings
            // are read as keys.
            m_InArray = array;
            m_At++;
            return true;
        }
        if (MatchLiteral("true", 4)) {
            Report(JSON_KIND_BOOLEAN, key, keyLength, 1);
            return true;
        }
        if (MatchLiteral("false", 5)) {
            Report(JSON_KIND_BOOLEAN, key, keyLength, 0);
            return true;
        }
        if (MatchLiteral("null", 4)) {
            Report(JSON_KIND_NULL, key, keyLength, 0);
            return true;
        }
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "JSON: unhandled character: %c", unsigned(uint8_t(c)));
        return false;
    }

    // Stops at the first character of the next key or value, or at the end of the text. Only ]
    // changes the mode; } leaves it as it is, which after an object means keys are still expected.
    void SkipSeparatorsAndClosers()
    {
        for (; m_At < m_Length; m_At++) {
            const char c = m_Text[m_At];
            if (c == ']') {
                Report(JSON_KIND_ARRAY_END, JSON_KEYLESS, JSON_KEYLESS_LENGTH, 0);
                m_InArray = false;
            } else if (c == '}') {
                Report(JSON_KIND_OBJECT_END, JSON_KEYLESS, JSON_KEYLESS_LENGTH, 0);
            } else if (c != ',' && !IsJsonSpace(c)) {
                return;
            }
        }
    }

    STATUS Fail(uint32_t offset)
    {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "JSON: parse error at offset: %u", offset);
        return STATUS_INVALID_PARAMETER;
    }

    // The text is borrowed, and reported keys and strings point into it, so a callback that wants
    // to keep them beyond the text's lifetime has to copy them.
    const char *const m_Text;
    const uint32_t m_Length;
    const JsonCallback m_Callback;
    void *const m_Context;
    uint32_t m_At = 0;
    bool m_InArray = false;
    bool m_FractionSeen = false;
};

} // namespace

STATUS JsonParse(const char *text, uint32_t length, JsonCallback callback, void *context)
{
    if (text == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid null Buffer");
        return STATUS_INVALID_PARAMETER;
    }
    // The length is checked before text[length] is read, so an oversized value is never used as an
    // index. The cap also keeps the casts of string lengths to int32_t in range.
    if (length > JSON_MAXIMUM_TEXT) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "JsonBuffer too long");
        return STATUS_INVALID_PARAMETER;
    }
    if (text[length] != '\0') {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Missing null termination");
        return STATUS_INVALID_PARAMETER;
    }
    if (callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return JsonReader(text, length, callback, context).Run();
}
