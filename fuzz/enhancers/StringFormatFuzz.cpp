// Input: a string format block followed by whatever its pointers lead to. Each pointer slot holds
// an offset into the input (0: null); the input is copied into a heap block of exactly its size,
// which is the configuration the check is given, so AddressSanitizer reports any access past it.
// Field ids map onto a fixed set of field types. A block the check accepts is formatted with a
// value of each item's type: the size the first pass counts must be the size the second builds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "EventManifestTypes.h"
#include "IEvent.h"
#include "StringFormatter.h"

namespace {

const uint16_t FIELD_TYPES[] = {1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 25, 0xA006, 0xC02A, 0xD01A, 0xD01F};
FIELD_DATA g_Fields[std::size(FIELD_TYPES)];

const FIELD_DATA *FieldData(uint32_t fieldId)
{
    if (fieldId == 0 || fieldId > STRING_FORMAT_MAX_FIELD_ID) {
        return nullptr;
    }
    FIELD_DATA &field = g_Fields[fieldId % std::size(FIELD_TYPES)];
    field.FieldType = FIELD_TYPES[fieldId % std::size(FIELD_TYPES)];
    return &field;
}

// The slot's offset as a pointer into the copy (null for 0).
template <class T> void Relocate(ConfigPointer<T> *slot, const uint8_t *base)
{
    uint64_t offset = 0;
    std::memcpy(&offset, slot->Bytes, sizeof(offset));
    slot->Set(offset == 0 ? nullptr
                          : reinterpret_cast<const T *>(reinterpret_cast<uintptr_t>(base) + offset));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(StringFormatConfig)) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), data, size);
    auto *config = reinterpret_cast<StringFormatConfig *>(copy.get());
    Relocate(&config->Prefix, copy.get());
    Relocate(&config->Items, copy.get());
    // Item slots are relocated where the items lie inside the input; the check refuses others.
    const uintptr_t items = reinterpret_cast<uintptr_t>(config->Items.Get());
    const uintptr_t start = reinterpret_cast<uintptr_t>(copy.get());
    const size_t count = config->ItemCount <= STRING_FORMAT_MAX_ITEMS ? size_t(config->ItemCount) : 0;
    if (items >= start && items - start <= size &&
        (size - (items - start)) / sizeof(StringFormatItem) >= count) {
        auto *item = reinterpret_cast<StringFormatItem *>(items);
        for (size_t i = 0; i < count; i++) {
            Relocate(&item[i].Text, copy.get());
        }
    }
    BlockCheckEnvironment environment;
    environment.Blob = ConfigBlobRange(copy.get(), size);
    environment.FieldData = FieldData;
    if (QV_FAILED(CheckStringFormatBlock(copy.get(), size, environment))) {
        return 0;
    }
    // A value of every kind, from the block's own bytes.
    uint64_t number = 0;
    std::memcpy(&number, data, sizeof(number));
    std::u16string text(size % 300, u'x');
    UNICODE_STRING string = {USHORT(text.size() * 2), USHORT(text.size() * 2), text.data()};
    uint8_t address[16] = {};
    std::memcpy(address, data + 8, sizeof(address));
    FieldBuffer address6 = {sizeof(address), address};
    StringFormatInputs inputs = {};
    for (size_t i = 0; i < config->ItemCount; i++) {
        const StringFormatItem &item = config->Items.Get()[i];
        inputs.Sizes[i] = 8;
        inputs.Values[i] = &number;
        if (item.Conversion == FORMAT_STRING) {
            inputs.Values[i] = &string;
        } else if (item.Conversion == FORMAT_ADDRESS && item.FieldType != 25) {
            inputs.Values[i] = &address6;
        } else if (item.FieldType == 11) {
            inputs.Sizes[i] = 2;
        }
    }
    uint32_t bytes = 0;
    if (QV_FAILED(CalculateOutputStringSize(config, inputs, &bytes))) {
        return 0;
    }
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[bytes / 2 + 1]);
    UNICODE_STRING output = {0, USHORT(bytes + 2), buffer.get()};
    if (QV_FAILED(BuildFormattedString(config, &output, inputs)) || output.Length != bytes) {
        std::abort();
    }
    return 0;
}
