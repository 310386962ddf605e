// Input: a sequence of operations on one PopulateEvent record over a small manifest with a field
// of every kind. Each operation is an opcode byte, a selector byte and a length-prefixed value;
// the value's bytes are copied into a heap block of exactly their size, so AddressSanitizer
// reports any read past them. Every stored value is then read back whole, and the record is
// released: nothing may be leaked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "EventRecordSource.h"
#include "ObjectLifetime.h"
#include "PopulateEvent.h"
#include "StandInBus.h"

namespace {
volatile uint64_t g_Sink;

constexpr uint32_t FIELDS[] = {F_TIME,      F_UPID,     F_UTID,    F_U32,       F_U16,
                               F_U8,        F_STRING,   F_BUFFER,  F_BUFFER_16, F_TAGS,
                               F_OTHER_SET, F_SIZELESS, F_UNTYPED, F_UNKNOWN,   0};
constexpr uint32_t EVENTS[] = {E_EVERY_KIND, E_HOOK, E_THREE, E_EMPTY, E_OPTIONAL, E_ODD, E_UNLISTED, 0};

StandInBus &Bus()
{
    static StandInBus *bus = new StandInBus(EventRecordTestSource());
    return *bus;
}

struct Input {
    const uint8_t *Data;
    size_t Size;

    uint8_t Byte() { return Size != 0 ? (--Size, *Data++) : 0; }
    // The next length-prefixed value, in a block of exactly its size (null for length 0).
    std::unique_ptr<uint8_t[]> Value(uint32_t *length)
    {
        *length = Byte();
        if (*length > Size) {
            *length = uint32_t(Size);
        }
        std::unique_ptr<uint8_t[]> value(*length != 0 ? new uint8_t[*length] : nullptr);
        if (*length != 0) {
            std::memcpy(value.get(), Data, *length);
        }
        Data += *length;
        Size -= *length;
        return value;
    }
};

// A value of the field's shape over the input bytes: a counted string or buffer over them, or the
// bytes themselves for a scalar (8 bytes are needed, as the record copies the type's size).
struct ShapedValue {
    UNICODE_STRING String{};
    FieldBuffer Buffer{};
    uint64_t Scalar = 0;
    ITagCollection *Tags = nullptr;

    // Raw bytes of a tag-collection field are a collection pointer: input bytes would be a wild
    // one, so the raw form gets a null collection (length bytes of it are read).
    const void *Raw(uint32_t fieldId, const uint8_t *bytes)
    {
        return fieldId == F_TAGS ? static_cast<const void *>(&Tags) : bytes;
    }

    const void *For(uint32_t fieldId, const uint8_t *bytes, uint32_t length)
    {
        switch (fieldId) {
        case F_STRING:
            String = UNICODE_STRING{USHORT(length), USHORT(length),
                                    reinterpret_cast<WCHAR *>(const_cast<uint8_t *>(bytes))};
            return &String;
        case F_BUFFER:
        case F_BUFFER_16:
            Buffer = FieldBuffer{length, bytes};
            return &Buffer;
        case F_TAGS:
            return &Tags;
        default:
            if (length == 0) {
                return nullptr;
            }
            std::memcpy(&Scalar, bytes, length < sizeof(Scalar) ? length : sizeof(Scalar));
            return &Scalar;
        }
    }
};

void Touch(IEvent *event)
{
    uint64_t sum = 0;
    for (uint32_t fieldId : FIELDS) {
        const auto *value = static_cast<const uint8_t *>(event->GetFieldPointer(fieldId));
        if (value == nullptr) {
            continue;
        }
        if (fieldId == F_STRING) {
            const auto *string = reinterpret_cast<const UNICODE_STRING *>(value);
            for (USHORT i = 0; i <= string->Length / 2; i++) {
                sum += string->Buffer[i];
            }
        } else if (fieldId == F_BUFFER || fieldId == F_BUFFER_16) {
            const auto *buffer = reinterpret_cast<const FieldBuffer *>(value);
            for (uint32_t i = 0; i < buffer->Length; i++) {
                sum += static_cast<const uint8_t *>(buffer->Data)[i];
            }
        } else {
            for (int i = 0; i < 8; i++) {
                sum += value[i];
            }
        }
    }
    g_Sink = sum;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StandInBus &bus = Bus(); // made once, before the live objects are counted
    int32_t liveBefore = GetLiveObjectCount();
    IObject *object = nullptr;
    if (QV_FAILED(PopulateEventFactory(nullptr, &object))) {
        return 0;
    }
    auto *record = dynamic_cast<PopulateEvent *>(object);
    IEvent *completed = nullptr;
    Input input{data, size};
    while (input.Size != 0) {
        uint8_t operation = input.Byte() % 6;
        uint8_t selector = input.Byte();
        uint32_t fieldId = FIELDS[selector % std::size(FIELDS)];
        uint32_t length = 0;
        std::unique_ptr<uint8_t[]> bytes = input.Value(&length);
        ShapedValue shaped;
        switch (operation) {
        case 0:
            record->SetEventType(EVENTS[selector % std::size(EVENTS)], &bus);
            break;
        case 1:
            record->SetFieldData(fieldId, shaped.For(fieldId, bytes.get(), length));
            break;
        case 2:
            record->SetFieldDataRaw(fieldId, shaped.Raw(fieldId, bytes.get()), length);
            break;
        case 3:
            record->EnhanceFieldData(&bus, fieldId, shaped.For(fieldId, bytes.get(), length));
            break;
        case 4:
            record->EnhanceFieldDataRaw(&bus, fieldId, shaped.Raw(fieldId, bytes.get()), length);
            break;
        case 5:
            if (completed == nullptr) {
                record->EventCompleted(&completed);
            }
            break;
        }
    }
    Touch(record);
    if (completed != nullptr) {
        completed->Release();
    }
    if (object->Release() != 0 || GetLiveObjectCount() != liveBefore) {
        std::abort();
    }
    return 0;
}
