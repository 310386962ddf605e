/*
 * Converts event bodies between three forms: wire bytes, a generic protobuf field set, and
 * NUMBER:TYPE:VALUE words. Words are parsed one at a time into a field set that EncodeBody then
 * serializes; in the other direction DecodeBody fills a field set that FieldWords prints or the
 * typed getters query. No schema is involved, so a field is known only by its number and wire
 * type. The functions keep no state between calls.
 */
#include "EventBody.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace TestCloud {

using google::protobuf::UnknownField;

bool DecodeBody(const std::string &body, Fields *fields)
{
    fields->Clear();
    return fields->ParseFromString(body);
}

std::string EncodeBody(const Fields &fields)
{
    std::string body;
    fields.SerializeToString(&body);
    return body;
}

namespace {
// The first field with the number decides: if its wire type differs the result is null, even when
// a later occurrence has the wanted type. The pointer refers into the field set and lasts only as
// long as that is left unchanged.
const UnknownField *Find(const Fields &fields, int number, UnknownField::Type type)
{
    for (int i = 0; i < fields.field_count(); i++) {
        const UnknownField &field = fields.field(i);
        if (field.number() == number) {
            return field.type() == type ? &field : nullptr;
        }
    }
    return nullptr;
}
} // namespace

// An absent field and one of another wire type both come back empty, here and in the two getters
// below. With 4:varint:0 the result holds 0, which is not the same as empty.
std::optional<uint64_t> VarintField(const Fields &fields, int number)
{
    const UnknownField *field = Find(fields, number, UnknownField::TYPE_VARINT);
    return field != nullptr ? std::optional<uint64_t>(field->varint()) : std::nullopt;
}

std::optional<uint64_t> Fixed64Field(const Fields &fields, int number)
{
    const UnknownField *field = Find(fields, number, UnknownField::TYPE_FIXED64);
    return field != nullptr ? std::optional<uint64_t>(field->fixed64()) : std::nullopt;
}

std::optional<std::string> BytesField(const Fields &fields, int number)
{
    const UnknownField *field = Find(fields, number, UnknownField::TYPE_LENGTH_DELIMITED);
    return field != nullptr ? std::optional<std::string>(field->length_delimited()) : std::nullopt;
}

namespace {
// 536870911, which fits an int, so the casts of checked field numbers below lose nothing.
constexpr uint64_t MAX_FIELD_NUMBER = (uint64_t(1) << 29) - 1;

// Turns pairs of digits into bytes; empty text gives empty bytes. On failure the output may hold
// the pairs read so far, so callers must use it only after true.
bool ReadHex(const std::string &text, std::string *bytes)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // Checked before std::stoi, which would accept a sign or a blank and throw on text without
        // digits. The uint8_t cast matters because isxdigit is undefined for negative char values.
        if (!std::isxdigit(uint8_t(text[i])) || !std::isxdigit(uint8_t(text[i + 1]))) {
            return false;
        }
        bytes->push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}
} // namespace

std::string HexOf(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::string text;
    for (size_t i = 0; i < size; i++) {
        // High half first: the byte 0xAF gives 10 and 15, so "af".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string HexOf(const std::string &bytes)
{
    return HexOf(bytes.data(), bytes.size());
}

bool ReadNumber(const std::string &text, int base, uint64_t limit, uint64_t *value)
{
    // Needs a character after the prefix, so a bare "0x" is not taken as prefixed; it fails
    // further down, where strtoull stops at the x.
    bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    base = prefixed ? 16 : base;
    // strtoull would skip leading blanks and accept a sign, so the first character has to be a
    // digit of the base.
    if (digits.empty() ||
        !(base == 16 ? std::isxdigit(uint8_t(digits[0])) : std::isdigit(uint8_t(digits[0])))) {
        return false;
    }
    // strtoull reports overflow through errno but does not reset it on success, so an older error
    // would otherwise be taken for this one.
    errno = 0;
    char *end = nullptr;
    unsigned long long number = std::strtoull(digits.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || number > limit) {
        return false;
    }
    *value = number;
    return true;
}

// Splits at the first two colons only, so a text value may contain more of them. "337:fixed64:43"
// has them at 3 and 11, giving number 337, type "fixed64" and value "43". Each branch adds its
// field as the last step, after its checks, which leaves the set untouched on failure.
bool AddFieldWord(const std::string &word, Fields *fields)
{
    size_t first = word.find(':');
    size_t second = first == std::string::npos ? first : word.find(':', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    uint64_t number = 0;
    if (!ReadNumber(word.substr(0, first), 10, MAX_FIELD_NUMBER, &number) || number == 0) {
        return false;
    }
    const std::string type = word.substr(first + 1, second - first - 1);
    const std::string value = word.substr(second + 1);
    uint64_t scalar = 0;
    std::string bytes;
    if (type == "varint") {
        // A negative value travels as its 64-bit two's complement, as int64 fields do.
        bool negative = !value.empty() && value[0] == '-';
        // The magnitude of a negative value may reach 2^63, one more than INT64_MAX, so that the
        // smallest int64 fits.
        if (!ReadNumber(negative ? value.substr(1) : value, 10,
                        negative ? uint64_t(INT64_MAX) + 1 : UINT64_MAX, &scalar)) {
            return false;
        }
        // Unsigned subtraction wraps: "-5" becomes 2^64 - 5, or 18446744073709551611.
        fields->AddVarint(int(number), negative ? 0 - scalar : scalar);
    } else if (type == "fixed64") {
        if (!ReadNumber(value, 10, UINT64_MAX, &scalar)) {
            return false;
        }
        fields->AddFixed64(int(number), scalar);
    } else if (type == "fixed32") {
        if (!ReadNumber(value, 10, UINT32_MAX, &scalar)) {
            return false;
        }
        fields->AddFixed32(int(number), uint32_t(scalar));
    } else if (type == "bytes") {
        if (!ReadHex(value, &bytes)) {
            return false;
        }
        fields->AddLengthDelimited(int(number), bytes);
    } else if (type == "text") {
        fields->AddLengthDelimited(int(number), value);
    } else {
        return false;
    }
    return true;
}

// Gives exactly one word per field, so word i belongs to field i; the test-cloud program relies on
// this when it adds the quoted text. The words do not keep how a field was entered: 600:text:abcd
// prints as 600:bytes:61626364, and a varint entered as negative prints as its large unsigned
// value.
std::vector<std::string> FieldWords(const Fields &fields)
{
    std::vector<std::string> words;
    for (int i = 0; i < fields.field_count(); i++) {
        const UnknownField &field = fields.field(i);
        std::string word = std::to_string(field.number()) + ":";
        switch (field.type()) {
        case UnknownField::TYPE_VARINT:
            word += "varint:" + std::to_string(field.varint());
            break;
        case UnknownField::TYPE_FIXED64:
            word += "fixed64:" + std::to_string(field.fixed64());
            break;
        case UnknownField::TYPE_FIXED32:
            word += "fixed32:" + std::to_string(field.fixed32());
            break;
        case UnknownField::TYPE_LENGTH_DELIMITED:
            word += "bytes:" + HexOf(field.length_delimited());
            break;
        case UnknownField::TYPE_GROUP:
            // A group's content is not printed; the word only marks its place.
            word += "group:";
            break;
        }
        words.push_back(word);
    }
    return words;
}

} // namespace TestCloud
