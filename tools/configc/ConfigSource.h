// Reading the configuration compiler's JSON input: numbers written as decimals or "0x" strings,
// the merge of several input files, and the substitution of build settings.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// A fault of the input, with the place it was found.
class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const std::string &message) : std::runtime_error(message) {}
};

// An unsigned number no larger than limit: a JSON integer, or a string in decimal or "0x" hex.
uint64_t ReadNumber(const Json &value, uint64_t limit, const std::string &what);
// A signed 64-bit number (decimal, "0x" or "-" forms).
int64_t ReadSigned(const Json &value, const std::string &what);
// A member of an object; absent members give the fallback.
const Json &Member(const Json &object, const char *key, const std::string &what);
uint64_t ReadMember(const Json &object, const char *key, uint64_t limit, uint64_t fallback,
                    const std::string &what);
std::string ReadText(const Json &value, const std::string &what);
// Refuses members of object other than the allowed ones (catches misspelt keys).
void AllowOnly(const Json &object, std::initializer_list<const char *> allowed, const std::string &what);

// Merges input files into one source: the arrays "fields" and "events" are concatenated, the
// objects "classes", "settings", "blockLayouts" and "records" are joined (a repeated key is an
// error), and any other key may appear in one input only.
Json MergeSources(const std::vector<Json> &inputs);

// Replaces every string "${name}" by the setting's value and "${name}" inside longer strings by
// the setting's text, using source["settings"] overridden by the given settings.
Json SubstituteSettings(const Json &source, const Json &overrides);

// A whole file, and a file parsed as JSON (ConfigError when it cannot be read or parsed).
std::vector<uint8_t> ReadFileBytes(const std::string &path);
Json ReadJsonFile(const std::string &path);

// UTF-8 text as UTF-16LE bytes (no terminator).
std::vector<uint8_t> Utf16Bytes(const std::string &text, const std::string &what);
// Parses "{01234567-89ab-cdef-0123-456789abcdef}" (braces optional) into its 16 stored bytes.
std::vector<uint8_t> GuidBytes(const std::string &text, const std::string &what);
std::vector<uint8_t> HexBytes(const std::string &text, const std::string &what);
