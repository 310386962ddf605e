// The formatter of the string format enhancer: its configuration block and the check of it, and
// the two passes that count and then build the text from the input values. Both passes convert
// each item through one function, so the size counted is the size built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ConfigBlockCheck.h"
#include "RtlTypes.h"
#include "UnalignedFields.h"

inline constexpr uint32_t STRING_FORMAT_MAX_ITEMS = 10;
inline constexpr uint16_t STRING_FORMAT_MAX_FIELD_ID = 1841;
// The longest text built, in characters: one less than a counted string holds.
inline constexpr uint32_t STRING_FORMAT_MAX_CHARACTERS = 32766;

enum StringFormatConversion : uint8_t {
    FORMAT_DECIMAL = 0,
    FORMAT_HEX_LOWER = 1,
    FORMAT_HEX_UPPER = 2,
    FORMAT_CHARACTER = 3,
    FORMAT_STRING = 4,
    FORMAT_POINTER = 5,
    FORMAT_ADDRESS = 6,
};

// Alignment (bits 0-1): 2 left-aligned with spaces after, 3 right-aligned with "0"s before, 0 or 1
// right-aligned with spaces before.
enum StringFormatAlignment : uint8_t {
    FORMAT_LEFT = 2,
    FORMAT_ZEROS = 3,
};

#pragma pack(push, 1)
struct StringFormatItem {
    uint8_t Alignment;
    uint8_t Conversion;
    Le16 MinimumWidth;
    Le16 MaximumWidth; // 0: no limit
    Le16 FieldType;
    Le16 FieldId;
    Le16 TextLength; // bytes of UTF-16 after the item's value
    ConfigPointer<WCHAR> Text;
};
struct StringFormatConfig {
    uint8_t Version; // 1
    uint8_t Unused;
    Le16 OutputFieldId;
    Le16 ItemCount;
    Le16 PrefixLength;
    ConfigPointer<WCHAR> Prefix;
    ConfigPointer<StringFormatItem> Items;
};
#pragma pack(pop)
static_assert(sizeof(StringFormatItem) == 20 && sizeof(StringFormatConfig) == 24);

// The refusals of a block (each 0xE0000002 with its line): size and version, the output field
// (1 to 1841, and a counted string on the bus), the item count, each item's widths, conversion
// and FieldType (which must be the type the bus gives its field, since the value is read by it),
// and the prefix, items and texts inside the configuration.
STATUS CheckStringFormatBlock(const void *config, size_t size, const BlockCheckEnvironment &environment);

// The input values, one per item, as IEvent::GetFieldPointer hands them out; base sizes of the
// numeric items' types.
struct StringFormatInputs {
    const void *Values[STRING_FORMAT_MAX_ITEMS];
    uint8_t Sizes[STRING_FORMAT_MAX_ITEMS];
};

// The text's size in bytes. 0xC0000023 ("Formatted string larger than UNICODE_STRING size.") past
// 32,766 characters; an address that cannot be converted: its failure.
STATUS CalculateOutputStringSize(const StringFormatConfig *config, const StringFormatInputs &inputs,
                                 uint32_t *bytes);
// Appends the text to the output, whose buffer holds the size the first pass counted.
STATUS BuildFormattedString(const StringFormatConfig *config, UNICODE_STRING *output,
                            const StringFormatInputs &inputs);
