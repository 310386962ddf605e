// Event bodies as the test cloud reads and writes them: protobuf messages taken apart and built
// with libprotobuf's generic field set, since the field numbers come from the agent's
// configuration rather than from a schema.
#pragma once

#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <optional>
#include <string>

namespace TestCloud {

using Fields = google::protobuf::UnknownFieldSet;

// False when the bytes are not a well-formed protobuf message.
bool DecodeBody(const std::string &body, Fields *fields);
// One line per field in protobuf's text form of unknown fields ("1: 150", "600: \"abc\"").
std::string BodyText(const std::string &body);
std::string EncodeBody(const Fields &fields);

// The first occurrence of a field, when it has that wire type.
std::optional<uint64_t> VarintField(const Fields &fields, int number);
std::optional<uint64_t> Fixed64Field(const Fields &fields, int number);
std::optional<std::string> BytesField(const Fields &fields, int number);

} // namespace TestCloud
