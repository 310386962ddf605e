// What the event records share about field values: the kind of value a FieldType stands for, how
// a stored value looks, the reference a stored tag collection holds, and how raw bytes become a
// value of the field's type.
#pragma once

#include <cstdint>

#include "EventManifest.h"
#include "IEvent.h"
#include "IEventBus.h"
#include "Status.h"

enum class FieldKind {
    String,     // UNICODE_STRING with a private, terminated copy of the characters
    Buffer,     // FieldBuffer with a private copy of the bytes
    Collection, // a collection type; only FIELD_TYPE_TAG_COLLECTION can be stored
    Scalar,     // the value bytes in place, at most 8
};

constexpr FieldKind KindOfFieldType(uint16_t fieldType)
{
    if ((fieldType & FIELD_TYPE_STRING) != 0) {
        return FieldKind::String;
    }
    if ((fieldType & FIELD_TYPE_BUFFER) != 0 || fieldType == FIELD_TYPE_BUFFER_16) {
        return FieldKind::Buffer;
    }
    if ((fieldType & FIELD_TYPE_COLLECTION) != 0) {
        return FieldKind::Collection;
    }
    return FieldKind::Scalar;
}

inline constexpr uint32_t MAX_SCALAR_FIELD_SIZE = 8;

// A stored value; GetFieldPointer hands out its address.
union FieldValue {
    uint8_t Scalar[MAX_SCALAR_FIELD_SIZE];
    UNICODE_STRING String;
    FieldBuffer Buffer;
    ITagCollection *Tags;
};

// A stored tag collection holds one reference; null stays null.
ITagCollection *ReferenceTagCollection(ITagCollection *tags);
void ReleaseTagCollection(ITagCollection *tags);

// Where the value that raw bytes stand for is built.
struct RawFieldValue {
    UNICODE_STRING String;
    FieldBuffer Buffer;
    FieldValue Scalar;
};

// The value that raw bytes stand for, as the field's type wants it (*value points into *raw): a
// string type's characters become a counted string (the empty one for size 0), a buffer's bytes a
// FieldBuffer ({0, null} for size 0), and a scalar or tag collection takes the type's size: the low
// bytes of wider data, shorter data widened with zeros, so nothing past the data is read. A field
// the bus has no type for: "Couldn't get field data." and 0xC0000001; a string of more than 0xFFFF
// bytes: the caller's stringTooLong message (given the size) and 0xC0000001; bytes for a type
// without a size: 0xC000000D.
STATUS MakeRawFieldValue(IEventBus *bus, uint32_t fieldId, const void *data, uint32_t size,
                         const char *stringTooLong, RawFieldValue *raw, const void **value);
