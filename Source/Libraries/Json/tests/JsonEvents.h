// Recording what JsonParse reports, so tests compare whole event lists.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Json.h"

// Owns copies of the key and string, so events stay valid after the parsed text is gone. HasString
// tells an empty string value from a value that has no string.
struct JsonEvent {
    uint32_t Kind;
    std::string Key;
    std::string String; // the raw text for kind 2
    int64_t Value;
    bool HasString;

    bool operator==(const JsonEvent &other) const
    {
        return Kind == other.Kind && Key == other.Key && String == other.String && Value == other.Value &&
               HasString == other.HasString;
    }
};

// Lets GoogleTest print readable events when two lists differ.
inline std::ostream &operator<<(std::ostream &out, const JsonEvent &event)
{
    out << "{" << event.Kind << " key=" << event.Key;
    if (event.HasString) {
        out << " string=" << event.String;
    }
    return out << " value=" << event.Value << "}";
}

// Shorthands for expected events; a key of nullptr stands for "<keyless>".
inline JsonEvent Ev(uint32_t kind, const char *key = nullptr, int64_t value = 0)
{
    return {kind, key != nullptr ? key : JSON_KEYLESS, "", value, false};
}
inline JsonEvent Str(const char *key, const std::string &text)
{
    return {JSON_KIND_STRING, key != nullptr ? key : JSON_KEYLESS, text, 0, true};
}

struct JsonParseResult {
    STATUS Status;
    std::vector<JsonEvent> Events;
};

inline void RecordJsonEvent(void *context, uint32_t kind, const char *key, int32_t keyLength,
                            const char *string, int32_t stringLength, int64_t value)
{
    auto *events = static_cast<std::vector<JsonEvent> *>(context);
    const bool hasString = string != nullptr;
    // The lengths must be given because neither text is terminated where it ends.
    events->push_back({kind, std::string(key, size_t(keyLength)),
                       hasString ? std::string(string, size_t(stringLength)) : std::string(), value,
                       hasString});
    // Checks the rule that a missing string comes with length -1. The mark spoils the key, so the
    // mismatch appears when the event lists are compared.
    if (!hasString && stringLength != -1) {
        events->back().Key += "<bad string length>";
    }
}

// Parses a copy of the text (zero-terminated at its length).
inline JsonParseResult ParseJson(const std::string &text)
{
    JsonParseResult result{};
    std::string copy = text;
    // c_str() supplies the terminator JsonParse insists on, and size() counts zero bytes inside
    // the text. The copy ends with this function, which is fine because the events hold their own
    // strings.
    result.Status = JsonParse(copy.c_str(), uint32_t(copy.size()), RecordJsonEvent, &result.Events);
    return result;
}
