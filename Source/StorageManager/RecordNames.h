// The names the front end hands to its provider: a record's name is the text of its index value
// (each byte as two upper-case hex digits, separated by ":"), an attribute's name the text of its
// GUID in braces.
#pragma once

#include <cstdint>

#include "RtlTypes.h"
#include "StorageDefinitions.h"

// The text of an index value, in the holder's own buffer when it fits (so finding a record
// allocates nothing for common index sizes) and in a pool buffer otherwise.
class RecordName {
public:
    // The messages differ between writing a record and finding one.
    enum class Use { Write, Find };

    RecordName() = default;
    ~RecordName();
    RecordName(const RecordName &) = delete;
    RecordName &operator=(const RecordName &) = delete;

    STATUS Build(const RecordDescriptorEntry *index, Use use);
    PCUNICODE_STRING Get() const { return &m_Name; }

private:
    static constexpr uint32_t INLINE_BYTES = 256;
    UNICODE_STRING m_Name{};
    WCHAR *m_Allocated = nullptr;
    WCHAR m_Inline[INLINE_BYTES / sizeof(WCHAR)];
};

// The GUID texts of a record definition's attributes, made once per collection.
class AttributeNames {
public:
    AttributeNames() = default;
    ~AttributeNames();
    AttributeNames(const AttributeNames &) = delete;
    AttributeNames &operator=(const AttributeNames &) = delete;

    STATUS Build(const RecordDefinition *definition);
    PCUNICODE_STRING Get(uint32_t attribute) const { return &m_Names[attribute]; }

private:
    UNICODE_STRING *m_Names = nullptr;
};

// The attribute an index value is read under when its own attribute yields nothing.
PCUNICODE_STRING FixedIndexAttributeName();
