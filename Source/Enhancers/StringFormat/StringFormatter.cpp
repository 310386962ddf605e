/*
 * Turns event field values into one text as a configuration block lays it out: a prefix, then for
 * each item its converted value, padded or cut to a width, and the item's trailing text.
 * CheckStringFormatBlock has to accept a block first, because the later passes index the arrays
 * and read values by its count, types and conversions without testing them again.
 * CalculateOutputStringSize then gives the bytes needed, and BuildFormattedString appends into a
 * buffer of at least that size. Both passes must get the same block and inputs, since their
 * agreement rests on sharing ConvertItem and Width. Nothing is kept between calls.
 */
#include "StringFormatter.h"

#include <cstring>

#include "AddressText.h"
#include "EventManifest.h"
#include "IEvent.h"
#include "Rtl.h"
#include "Trace.h"

namespace {

constexpr uint16_t FIELD_TYPE_IPV4 = 25;
constexpr uint16_t FIELD_TYPE_IPV6 = 0xD01A;
// Numeric and character conversions refuse types above this before GetBaseFieldTypeSize is asked
// about them.
constexpr uint16_t LAST_BASE_TYPE = 50;
// A converted value fits 92 bytes: a 64-bit number in decimal, an IPv6 address.
constexpr size_t WORK_CHARACTERS = 46;
// Sixteen digits hold any 64-bit number, so this serves both as the fixed width of a pointer and
// as the size of WriteHex's scratch array.
constexpr uint32_t POINTER_DIGITS = 16;

// ConvertItem reads eight bytes for a pointer whatever size it is given, so a type admitted here
// must have values at least that wide.
bool IsPointerType(uint16_t type)
{
    return type == 2 || type == 10 || type == 5;
}

// An item's value as text: in the work buffer, or a string field's own text.
struct ItemText {
    // No terminator is kept here; Length alone says how many characters count.
    WCHAR Work[WORK_CHARACTERS];
    // Points into Work of this same object or into the input string's memory. A copied ItemText
    // would still point at the first one's Work, and the input must stay alive while the text is
    // used.
    const WCHAR *Text;
    uint32_t Length; // characters
};

// Copies the value into the low bytes of a zeroed 64-bit number, so it needs no alignment and
// relies on little-endian order. The value is zero-extended: four bytes of 0xFF give 4294967295,
// not -1. The size must not exceed 8, or the copy runs past the number.
uint64_t NumberOf(const void *value, uint8_t size)
{
    uint64_t number = 0;
    std::memcpy(&number, value, size);
    return number;
}

// Hexadecimal digits of the number, at least `digits` of them.
uint32_t WriteHex(WCHAR *out, uint64_t number, uint32_t digits, bool upper)
{
    const char *alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    WCHAR reversed[POINTER_DIGITS];
    uint32_t count = 0;
    // Digits come out lowest first. Running the body before the test gives zero one digit, and the
    // count test adds leading zeros: 0xFF with 16 digits becomes fourteen zeros and FF. A request
    // above 16 digits would overrun the scratch array.
    do {
        reversed[count++] = WCHAR(alphabet[number & 0xF]);
        number >>= 4;
    } while (number != 0 || count < digits);
    for (uint32_t i = 0; i < count; i++) {
        out[i] = reversed[count - 1 - i];
    }
    return count;
}

// The field type alone picks the address form; whatever is not IPv4 is read as a FieldBuffer. On
// failure Length is left unset, so the caller must drop the text.
STATUS ConvertAddress(const StringFormatItem &item, const void *value, ItemText *text)
{
    UNICODE_STRING work = {0, USHORT(sizeof(text->Work)), text->Work};
    if (item.FieldType == FIELD_TYPE_IPV4) {
        // The address goes in as a 32-bit number with the first octet on top: 0xC0A80001 becomes
        // 192.168.0.1.
        STATUS status = QvIpv4AddressToUnicodeString(uint32_t(NumberOf(value, IPV4_ADDRESS_BYTES)), &work);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to convert IPv4 Address to UNICODE_STRING: %!STATUS!",
                     status);
            return status;
        }
    } else {
        const auto *buffer = static_cast<const FieldBuffer *>(value);
        const IpAddr address = {buffer->Length, buffer->Data};
        STATUS status = QvIpv6AddressToUnicodeString(&address, &work);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to convert IPv6 Address to UNICODE_STRING: %!STATUS!",
                     status);
            return status;
        }
    }
    text->Length = work.Length / sizeof(WCHAR);
    return STATUS_SUCCESS;
}

// The one conversion both passes use.
STATUS ConvertItem(const StringFormatItem &item, const void *value, uint8_t size, ItemText *text)
{
    // The conversions write into Work; the string case below is the one that points Text
    // elsewhere.
    text->Text = text->Work;
    switch (item.Conversion) {
    case FORMAT_DECIMAL: {
        UNICODE_STRING work = {0, USHORT(sizeof(text->Work)), text->Work};
        // The number is unsigned, so the longest result is 20 digits and fits Work. Length is set
        // even when the call fails, which is harmless only because callers look at the status
        // first.
        STATUS status = RtlInt64ToUnicodeString(NumberOf(value, size), 10, &work);
        text->Length = work.Length / sizeof(WCHAR);
        return status;
    }
    case FORMAT_HEX_LOWER:
    case FORMAT_HEX_UPPER:
        text->Length = WriteHex(text->Work, NumberOf(value, size), 1, item.Conversion == FORMAT_HEX_UPPER);
        return STATUS_SUCCESS;
    case FORMAT_CHARACTER:
        // Keeps the low 16 bits as one UTF-16 unit: 0x41 gives "A", and 0 gives a NUL that still
        // counts as one character.
        text->Work[0] = WCHAR(NumberOf(value, size));
        text->Length = 1;
        return STATUS_SUCCESS;
    case FORMAT_STRING: {
        // The characters are not copied: a field's string may be far longer than Work.
        const auto *string = static_cast<const UNICODE_STRING *>(value);
        text->Text = string->Buffer;
        text->Length = string->Length / sizeof(WCHAR);
        return STATUS_SUCCESS;
    }
    case FORMAT_POINTER:
        // The size argument is ignored here; a pointer is read as eight bytes and shown with all
        // sixteen digits.
        text->Length = WriteHex(text->Work, NumberOf(value, sizeof(uint64_t)), POINTER_DIGITS, true);
        return STATUS_SUCCESS;
    // FORMAT_ADDRESS arrives here, and the block check keeps undefined conversions out.
    default:
        return ConvertAddress(item, value, text);
    }
}

// The characters an item takes: cut to its maximum width, else padded to its minimum.
uint32_t Width(const StringFormatItem &item, uint32_t length)
{
    // With a maximum of 3, six characters take 3; with a minimum of 5, two characters take 5.
    // CheckItem refuses a maximum below the minimum, so a cut text never falls short of the
    // minimum.
    const uint32_t maximum = item.MaximumWidth;
    if (maximum != 0 && length > maximum) {
        return maximum;
    }
    return length >= uint32_t(item.MinimumWidth) ? length : uint32_t(item.MinimumWidth);
}

// A text of the block as a counted string of whole characters.
UNICODE_STRING BlockText(const ConfigPointer<WCHAR> &text, uint16_t bytes)
{
    // An odd last byte is dropped, as the division in the counting pass drops it: 5 bytes count as
    // two characters and are appended as 4 bytes.
    const USHORT whole = USHORT(bytes & ~1u);
    return UNICODE_STRING{whole, whole, const_cast<WCHAR *>(text.Get())};
}

// RtlAppendUnicodeStringToString refuses a text that does not fit in what is left of the output,
// and the failure is traced here so that callers just pass it on.
STATUS Append(UNICODE_STRING *output, const UNICODE_STRING &text)
{
    STATUS status = RtlAppendUnicodeStringToString(output, &text);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to append string: %!STATUS!", status);
    }
    return status;
}

// The item's text placed at the end of the output, cut or filled to its width.
STATUS Place(UNICODE_STRING *output, const StringFormatItem &item, const ItemText &text)
{
    const uint32_t width = Width(item, text.Length);
    // The sum is done in size_t, so it cannot wrap at 16 bits. It is tested before the first
    // write, which leaves the output untouched when the item does not fit.
    if (output->Length + sizeof(WCHAR) * size_t(width) > output->MaximumLength) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to append string: %!STATUS!", STATUS_BUFFER_TOO_SMALL);
        return STATUS_BUFFER_TOO_SMALL;
    }
    WCHAR *out = output->Buffer + output->Length / sizeof(WCHAR);
    const uint32_t used = text.Length < width ? text.Length : width;
    const uint32_t padding = width - used;
    // Only the low two bits choose the alignment. For "42" at width 5, used is 2 and padding is 3:
    // zeros give 00042, left alignment puts three spaces after, and the rest put three spaces
    // before.
    const uint8_t alignment = item.Alignment & 3;
    const uint32_t before = alignment == FORMAT_LEFT ? 0 : padding;
    const WCHAR fill = alignment == FORMAT_ZEROS ? u'0' : u' ';
    for (uint32_t i = 0; i < before; i++) {
        out[i] = fill;
    }
    // An empty string field may have a null buffer, which memcpy must not be given even for zero
    // bytes.
    if (used != 0) {
        std::memcpy(out + before, text.Text, sizeof(WCHAR) * used);
    }
    // Has something to fill only for left alignment; otherwise before and used already add up to
    // the width.
    for (uint32_t i = before + used; i < width; i++) {
        out[i] = u' ';
    }
    output->Length = USHORT(output->Length + sizeof(WCHAR) * width);
    return STATUS_SUCCESS;
}

STATUS RefuseBlock()
{
    return STATUS_QV_INVALID_CONTENT;
}

// Ties the conversion to the item's declared type, because ConvertItem later casts the value by
// conversion alone. A number accepted as a string would have its bytes taken for a length and a
// buffer pointer. CheckItem then ties the declared type to the real field.
STATUS CheckConversion(const StringFormatItem &item, int index)
{
    const uint16_t type = item.FieldType;
    switch (item.Conversion) {
    case FORMAT_POINTER:
        if (!IsPointerType(type)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d] is a pointer, but FieldType=%d isn't.", index,
                     int(type));
            return RefuseBlock();
        }
        return STATUS_SUCCESS;
    case FORMAT_ADDRESS:
        if (type != FIELD_TYPE_IPV4 && type != FIELD_TYPE_IPV6) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d] is IP(4|6)Address, but FieldType=%d isn't.",
                     index, int(type));
            return RefuseBlock();
        }
        return STATUS_SUCCESS;
    case FORMAT_STRING:
        // The string type is tested as a bit mask, not for equality, so several type values can
        // pass.
        if ((type & FIELD_TYPE_STRING) == 0) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d] is a string, but FieldType=%d isn't.", index,
                     int(type));
            return RefuseBlock();
        }
        return STATUS_SUCCESS;
    case FORMAT_DECIMAL:
    case FORMAT_HEX_LOWER:
    case FORMAT_HEX_UPPER:
    case FORMAT_CHARACTER:
        if (type <= LAST_BASE_TYPE) {
            // A type without a size would give NumberOf nothing to read, and the item would print
            // as 0.
            if (GetBaseFieldTypeSize(type) == 0) {
                QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d] FieldType=%d has no size; invalid.", index,
                         int(type));
                return RefuseBlock();
            }
            return STATUS_SUCCESS;
        }
        // A type above the base range joins the undefined conversions in the refusal below.
        break;
    default:
        break;
    }
    // Conversions without a definition are refused here, so none reaches the formatter.
    QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d] ConversionType=%d not valid on FieldType=%d.", index,
             int(item.Conversion), int(type));
    return RefuseBlock();
}

STATUS CheckItem(const StringFormatItem &item, int index, const BlockCheckEnvironment &environment)
{
    // Zero means no maximum, so 5 and 0 pass, as do equal widths, while a minimum of 5 with a
    // maximum of 4 is refused.
    if (item.MaximumWidth != 0 && item.MaximumWidth < item.MinimumWidth) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d].FieldLengthMax < Min (%u > %u).", index,
                 unsigned(item.MinimumWidth), unsigned(item.MaximumWidth));
        return RefuseBlock();
    }
    STATUS status = CheckConversion(item, index);
    if (QV_FAILED(status)) {
        return status;
    }
    // The value is read as the item's type says: it must be the field's type.
    const FIELD_DATA *field = environment.FieldData(item.FieldId);
    if (field == nullptr || field->FieldType != item.FieldType) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d] FieldType=%d is not the type of FieldId %u.", index,
                 int(item.FieldType), unsigned(item.FieldId));
        return RefuseBlock();
    }
    // The build pass reads this text straight through its pointer, so its range has to be settled
    // here.
    if (!environment.Blob.Holds(item.Text.Get(), item.TextLength)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "InputItem[%d] text lies outside its configuration.", index);
        return RefuseBlock();
    }
    return STATUS_SUCCESS;
}

} // namespace

STATUS CheckStringFormatBlock(const void *config, size_t size, const BlockCheckEnvironment &environment)
{
    const auto *block = static_cast<const StringFormatConfig *>(config);
    // The order matters: the version may be read only once the pointer and the size are known to
    // cover the header.
    if (config == nullptr || size < sizeof(StringFormatConfig) || block->Version != 1) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ConfigSize %d is too small, or version unrecognized.", int(size));
        return RefuseBlock();
    }
    const uint16_t output = block->OutputFieldId;
    if (output == 0 || output > STRING_FORMAT_MAX_FIELD_ID) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "OutputFieldId(%u) is invalid.", unsigned(output));
        return RefuseBlock();
    }
    // The text is written as a counted string.
    const FIELD_DATA *outputField = environment.FieldData(output);
    if (outputField == nullptr || (outputField->FieldType & FIELD_TYPE_STRING) == 0) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "OutputFieldId(%u) is not a string field.", unsigned(output));
        return RefuseBlock();
    }
    // StringFormatInputs has this many slots, and both passes index it by item without a bound of
    // their own.
    if (block->ItemCount > STRING_FORMAT_MAX_ITEMS) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Too many items. %d > %d (max).", int(block->ItemCount),
                 int(STRING_FORMAT_MAX_ITEMS));
        return RefuseBlock();
    }
    // This has to come before the loop, which reads the items through the pointer tested here.
    if (!environment.Blob.Holds(block->Prefix.Get(), block->PrefixLength) ||
        !environment.Blob.Holds(block->Items.Get(), sizeof(StringFormatItem) * size_t(block->ItemCount))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "The prefix or the items lie outside the configuration.");
        return RefuseBlock();
    }
    for (int i = 0; i < int(block->ItemCount); i++) {
        STATUS status = CheckItem(block->Items.Get()[i], i, environment);
        if (QV_FAILED(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Converts each value just to learn its length and discards the text. The result is written only
// on success, so the caller must not use it after a failure.
STATUS CalculateOutputStringSize(const StringFormatConfig *config, const StringFormatInputs &inputs,
                                 uint32_t *bytes)
{
    uint64_t characters = uint64_t(config->PrefixLength) / sizeof(WCHAR);
    // The loop stops once the sum passes the limit, so later items are not converted and the size
    // failure is reported instead of theirs. The 64-bit sum has no chance to wrap.
    for (uint32_t i = 0; i < config->ItemCount && characters <= STRING_FORMAT_MAX_CHARACTERS; i++) {
        const StringFormatItem &item = config->Items.Get()[i];
        ItemText text;
        STATUS status = ConvertItem(item, inputs.Values[i], inputs.Sizes[i], &text);
        if (QV_FAILED(status)) {
            return status;
        }
        characters += Width(item, text.Length) + uint32_t(item.TextLength) / sizeof(WCHAR);
    }
    // 32,766 characters are 65,532 bytes, which leaves a counted string's 16-bit size room for one
    // more character.
    if (characters > STRING_FORMAT_MAX_CHARACTERS) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Formatted string larger than UNICODE_STRING size.");
        return STATUS_BUFFER_TOO_SMALL;
    }
    *bytes = uint32_t(characters * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Appends after whatever the output already holds and adds no terminator. A failure partway leaves
// the text written so far, so the output counts only if the status is a success.
STATUS BuildFormattedString(const StringFormatConfig *config, UNICODE_STRING *output,
                            const StringFormatInputs &inputs)
{
    STATUS status = Append(output, BlockText(config->Prefix, config->PrefixLength));
    // The status test also covers the prefix: if that did not fit, no item is converted.
    for (uint32_t i = 0; QV_SUCCESS(status) && i < config->ItemCount; i++) {
        const StringFormatItem &item = config->Items.Get()[i];
        ItemText text;
        status = ConvertItem(item, inputs.Values[i], inputs.Sizes[i], &text);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to convert item[%d] of type %d: %!STATUS!", int(i),
                     int(item.Conversion), status);
            return status;
        }
        status = Place(output, item, text);
        if (QV_SUCCESS(status)) {
            status = Append(output, BlockText(item.Text, item.TextLength));
        }
    }
    return status;
}
