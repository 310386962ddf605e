// Event bodies as the test cloud reads and writes them: protobuf messages taken apart and built
// with libprotobuf's generic field set, since the field numbers come from the agent's
// configuration rather than from a schema.
#pragma once

#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestCloud {

using Fields = google::protobuf::UnknownFieldSet;

// False when the bytes are not a well-formed protobuf message.
bool DecodeBody(const std::string &body, Fields *fields);
std::string EncodeBody(const Fields &fields);

// Bytes as lower-case hex.
std::string HexOf(const void *data, size_t size);
std::string HexOf(const std::string &bytes);

// The whole text as an unsigned number no larger than limit: hex after 0x, else in the base (10
// or 16); no sign, blank or trailing character.
bool ReadNumber(const std::string &text, int base, uint64_t limit, uint64_t *value);

// Fields as words of text, NUMBER:TYPE:VALUE, the form the test-cloud program takes and prints:
//   varint, fixed64, fixed32   an unsigned number, decimal or 0x-hex (a varint may be negative:
//                              its 64-bit two's complement travels)
//   bytes                      length-delimited, the bytes in hex (even length, may be empty)
//   text                       length-delimited, the word's own characters (no blanks)
// A repeated field is one word per value, in order.
//
// Adds the field a word names; false (and nothing added) for a malformed word, a field number
// outside 1 to 2^29 - 1 or a value that does not fit its type.
bool AddFieldWord(const std::string &word, Fields *fields);
// One word per field in order; length-delimited values are printed as bytes.
std::vector<std::string> FieldWords(const Fields &fields);

// The first occurrence of a field, when it has that wire type.
std::optional<uint64_t> VarintField(const Fields &fields, int number);
std::optional<uint64_t> Fixed64Field(const Fields &fields, int number);
std::optional<std::string> BytesField(const Fields &fields, int number);

} // namespace TestCloud
