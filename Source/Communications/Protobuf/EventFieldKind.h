// How an event field's value is shaped, by its FieldType, for the protobuf encoding: what the
// event's GetFieldPointer hands out for it and which wire form carries it.
#pragma once

#include <cstdint>

#include "EventManifest.h"

enum class PbFieldKind {
    Scalar,        // 1, 2, 4 or 8 bytes in place; varint, fixed 64-bit or fixed 32-bit
    String,        // UNICODE_STRING; UTF-8, length-delimited
    LargeString,   // FieldBuffer over UTF-16 text (FIELD_TYPE_LARGE_STRING); UTF-8, length-delimited
    Buffer,        // FieldBuffer; raw bytes, length-delimited
    TagCollection, // ITagCollection *; one fixed 64-bit field per tag
    Collection,    // any other collection: no encoding
};

constexpr PbFieldKind PbKindOf(uint16_t fieldType)
{
    if (fieldType == FIELD_TYPE_TAG_COLLECTION) {
        return PbFieldKind::TagCollection;
    }
    if (fieldType & FIELD_TYPE_COLLECTION) {
        return PbFieldKind::Collection;
    }
    if (fieldType == FIELD_TYPE_LARGE_STRING) {
        return PbFieldKind::LargeString;
    }
    if (fieldType & FIELD_TYPE_STRING) {
        return PbFieldKind::String;
    }
    if ((fieldType & FIELD_TYPE_BUFFER) || fieldType == FIELD_TYPE_BUFFER_16) {
        return PbFieldKind::Buffer;
    }
    return PbFieldKind::Scalar;
}

// The wire type a field of this kind travels as, for the kinds tied to one.
constexpr bool PbWireFitsKind(PbFieldKind kind, uint32_t wireType)
{
    switch (kind) {
    case PbFieldKind::Scalar:
        return wireType == 0 || wireType == 1 || wireType == 5;
    case PbFieldKind::TagCollection:
        return wireType == 1;
    case PbFieldKind::Collection:
        return false;
    default:
        return wireType == 2;
    }
}
