/*
 * Reads JSON inputs and prepares them for the compiler, and turns single JSON values into checked
 * numbers, text and bytes. Inputs come in through ReadJsonFile, MergeSources joins them into one
 * object, and SubstituteSettings then replaces the placeholders, so settings from one input reach
 * the others. The value readers are called on demand afterwards; their what argument names the
 * place in the source for the ConfigError they throw. Nothing here keeps state between calls.
 */
#include "ConfigSource.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {
// Parses decimal or "0x" hex digits wholly; false on anything else or on overflow.
bool ParseDigits(const std::string &text, uint64_t *value)
{
    // A bare "0x" is not taken as hex and fails later at the x, so the test for missing digits
    // below only catches empty text.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (start == text.size()) {
        return false;
    }
    uint64_t result = 0;
    uint64_t base = hex ? 16 : 10;
    for (size_t i = start; i < text.size(); i++) {
        char c = text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = uint64_t(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = uint64_t(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = uint64_t(c - 'A' + 10);
        } else {
            return false;
        }
        // Tested before multiplying, since unsigned arithmetic would wrap silently:
        // 18446744073709551615 passes and 18446744073709551616 fails on its last digit.
        if (result > (UINT64_MAX - digit) / base) {
            return false;
        }
        result = result * base + digit;
    }
    *value = result;
    return true;
}

bool IsOneOf(const std::string &key, std::initializer_list<const char *> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&](const char *k) { return key == k; });
}

// Rebuilds a JSON value with placeholders replaced at any depth. Object keys are left as they are,
// and numbers, booleans and null pass through.
Json Substitute(const Json &value, const Json &settings)
{
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // A string that is one placeholder and nothing else takes the setting with its JSON type,
        // so "${port}" with port 443 becomes the number 443. Strings with a second "${" go to the
        // loop below, which always gives text.
        if (text.size() > 3 && text.rfind("${", 0) == 0 && text.back() == '}' &&
            text.find("${", 2) == std::string::npos) {
            std::string name = text.substr(2, text.size() - 3);
            if (!settings.contains(name)) {
                throw ConfigError("unknown setting " + name);
            }
            return settings[name];
        }
        size_t at;
        // The search starts again from the front after each replacement, so placeholders inside an
        // inserted value are expanded too.
        while ((at = text.find("${")) != std::string::npos) {
            size_t end = text.find('}', at);
            if (end == std::string::npos) {
                throw ConfigError("unterminated setting in \"" + text + "\"");
            }
            std::string name = text.substr(at + 2, end - at - 2);
            if (!settings.contains(name)) {
                throw ConfigError("unknown setting " + name);
            }
            const Json &setting = settings[name];
            text.replace(at, end - at + 1, setting.is_string() ? setting.get<std::string>() : setting.dump());
        }
        return text;
    }
    if (value.is_array() || value.is_object()) {
        Json result = value;
        for (auto &item : result.items()) {
            item.value() = Substitute(item.value(), settings);
        }
        return result;
    }
    return value;
}
} // namespace

// The limit itself is allowed. 443, "443" and "0x1BB" all read as 443, while negative and
// fractional numbers, even 1.0, are refused.
uint64_t ReadNumber(const Json &value, uint64_t limit, const std::string &what)
{
    uint64_t result = 0;
    bool ok = false;
    if (value.is_number_unsigned()) {
        result = value.get<uint64_t>();
        ok = true;
    } else if (value.is_number_integer()) {
        ok = value.get<int64_t>() >= 0;
        result = uint64_t(value.get<int64_t>());
    } else if (value.is_string()) {
        ok = ParseDigits(value.get<std::string>(), &result);
    }
    if (!ok) {
        throw ConfigError(what + ": not an unsigned number: " + value.dump());
    }
    if (result > limit) {
        throw ConfigError(what + ": " + value.dump() + " is above " + std::to_string(limit));
    }
    return result;
}

// In a string, the minus sign may precede decimal or hex digits. Unsigned values above INT64_MAX
// keep their bit pattern, so "0xFFFFFFFFFFFFFFFF" reads as -1.
int64_t ReadSigned(const Json &value, const std::string &what)
{
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<int64_t>();
    }
    if (value.is_string() && value.get<std::string>().rfind('-', 0) == 0) {
        // The limit is one above INT64_MAX to admit the lowest value: 0 minus 2^63 is again 2^63
        // in unsigned arithmetic, which converts to INT64_MIN.
        uint64_t magnitude = ReadNumber(value.get<std::string>().substr(1), uint64_t(INT64_MAX) + 1, what);
        return int64_t(0 - magnitude);
    }
    return int64_t(ReadNumber(value, UINT64_MAX, what));
}

// Returns a reference into object, which must outlive its use. A value that is not an object is
// reported as lacking the key.
const Json &Member(const Json &object, const char *key, const std::string &what)
{
    if (!object.is_object() || !object.contains(key)) {
        throw ConfigError(what + ": missing \"" + key + "\"");
    }
    return object[key];
}

// The fallback applies only to a missing key and is not held against the limit; a key set to null
// throws.
uint64_t ReadMember(const Json &object, const char *key, uint64_t limit, uint64_t fallback,
                    const std::string &what)
{
    if (!object.contains(key)) {
        return fallback;
    }
    return ReadNumber(object[key], limit, what + "." + key);
}

std::string ReadText(const Json &value, const std::string &what)
{
    if (!value.is_string()) {
        throw ConfigError(what + ": not a string: " + value.dump());
    }
    return value.get<std::string>();
}

// Stops misspelt keys from being silently ignored. Allowed keys need not be present; callers use
// Member for the required ones.
void AllowOnly(const Json &object, std::initializer_list<const char *> allowed, const std::string &what)
{
    if (!object.is_object()) {
        throw ConfigError(what + ": not an object: " + object.dump());
    }
    for (const auto &item : object.items()) {
        if (!IsOneOf(item.key(), allowed)) {
            throw ConfigError(what + ": unknown key \"" + item.key() + "\"");
        }
    }
}

// "fields" and "events" are appended in input order, the named tables are joined with no name
// given twice, and other keys may come from one input only.
Json MergeSources(const std::vector<Json> &inputs)
{
    Json merged = Json::object();
    for (const Json &input : inputs) {
        if (!input.is_object()) {
            throw ConfigError("an input file is not a JSON object");
        }
        for (const auto &item : input.items()) {
            const std::string &key = item.key();
            if (IsOneOf(key, {"fields", "events"})) {
                Json &list = merged[key];
                if (list.is_null()) {
                    list = Json::array();
                }
                for (const Json &element : item.value()) {
                    list.push_back(element);
                }
            } else if (IsOneOf(key, {"classes", "settings", "blockLayouts", "records"})) {
                Json &joined = merged[key];
                for (const auto &member : item.value().items()) {
                    if (joined.contains(member.key())) {
                        throw ConfigError(key + ": \"" + member.key() + "\" is given twice");
                    }
                    joined[member.key()] = member.value();
                }
            } else if (merged.contains(key)) {
                throw ConfigError("\"" + key + "\" is given by two inputs");
            } else {
                merged[key] = item.value();
            }
        }
    }
    return merged;
}

// Overrides win over settings of the same name and may add new ones. The settings are copied out
// before they are erased, so the result has no "settings" key.
Json SubstituteSettings(const Json &source, const Json &overrides)
{
    Json settings = source.contains("settings") ? source["settings"] : Json::object();
    for (const auto &item : overrides.items()) {
        settings[item.key()] = item.value();
    }
    Json result = source;
    result.erase("settings");
    return Substitute(result, settings);
}

// Each 16-bit unit is written low byte first, with no byte order mark or terminator. Empty text
// gives no bytes.
std::vector<uint8_t> Utf16Bytes(const std::string &text, const std::string &what)
{
    std::vector<uint8_t> bytes;
    auto put = [&bytes](uint32_t unit) {
        bytes.push_back(uint8_t(unit));
        bytes.push_back(uint8_t(unit >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        auto lead = uint8_t(text[i]);
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
        if (length == 0 || i + length > text.size()) {
            throw ConfigError(what + ": not UTF-8 text");
        }
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; k++) {
            auto next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                throw ConfigError(what + ": not UTF-8 text");
            }
            code = code << 6 | (next & 0x3F);
        }
        // Surrogate code points are refused because, written as single units, they would read as
        // halves of a pair.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw ConfigError(what + ": not UTF-8 text");
        }
        // U+1F600 leaves 0xF600 after the subtraction; its upper bits give 0xD83D and its lower
        // ten 0xDE00, stored as 3D D8 00 DE.
        if (code >= 0x10000) {
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            put(code);
        }
        i += length;
    }
    return bytes;
}

// Spaces and colons are dropped before pairing, so "AB:CD" and "ab cd" give the same two bytes. A
// "0x" prefix is refused.
std::vector<uint8_t> HexBytes(const std::string &text, const std::string &what)
{
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ':') {
            digits.push_back(c);
        }
    }
    if (digits.size() % 2 != 0) {
        throw ConfigError(what + ": odd number of hex digits");
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint64_t value;
        if (!ParseDigits("0x" + digits.substr(i, 2), &value)) {
            throw ConfigError(what + ": not hex: " + text);
        }
        bytes.push_back(uint8_t(value));
    }
    return bytes;
}

// Takes the text with or without braces. 00112233-4455-6677-8899-aabbccddeeff becomes 33 22 11 00
// 55 44 77 66 88 99 aa bb cc dd ee ff.
std::vector<uint8_t> GuidBytes(const std::string &text, const std::string &what)
{
    std::string body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
    }
    if (body.size() != 36 || body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-') {
        throw ConfigError(what + ": not a GUID: " + text);
    }
    std::vector<uint8_t> parts = HexBytes(body.substr(0, 8) + body.substr(9, 4) + body.substr(14, 4) +
                                              body.substr(19, 4) + body.substr(24, 12),
                                          what);
    // Data1, Data2 and Data3 are stored little-endian, Data4 as written.
    static constexpr uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = parts.at(ORDER[i]);
    }
    return bytes;
}

std::vector<uint8_t> ReadFileBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ConfigError("cannot read " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Parse errors are rethrown as ConfigError with the path, so callers see bad JSON and unreadable
// files as one type.
Json ReadJsonFile(const std::string &path)
{
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception &error) {
        throw ConfigError(path + ": " + error.what());
    }
}
