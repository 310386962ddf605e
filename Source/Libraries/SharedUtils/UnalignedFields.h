// Integers and pointers as the configuration blob keeps them: its records sit at any offset, so
// their fields are bytes with no alignment of their own, read and written by copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the blob is read in place as little-endian");

#pragma pack(push, 1)

// An integer at any address. Records sit at any offset of the blob, so their integer fields are
// kept as bytes and read and written by copy: no reference to a misaligned integer can arise,
// however a field is passed on (comparisons, containers, test assertions).
template <typename T> struct Unaligned {
    uint8_t Bytes[sizeof(T)];

    Unaligned() = default;
    Unaligned(T value) { std::memcpy(Bytes, &value, sizeof(value)); }
    operator T() const
    {
        T value;
        std::memcpy(&value, Bytes, sizeof(value));
        return value;
    }
};
using Le16 = Unaligned<uint16_t>;
using Le32 = Unaligned<uint32_t>;
using Le64 = Unaligned<uint64_t>;

// A pointer slot. Kept as bytes so that it has no alignment of its own: records sit at any offset.
template <typename T> struct ConfigPointer {
    uint8_t Bytes[8];

    const T *Get() const
    {
        const T *pointer;
        std::memcpy(&pointer, Bytes, sizeof(pointer));
        return pointer;
    }
    void Set(const T *pointer) { std::memcpy(Bytes, &pointer, sizeof(pointer)); }
    // The count elements at the target, as a span (empty for a null pointer or count 0).
    std::span<const T> Span(size_t count) const
    {
        const T *items = Get();
        return items == nullptr ? std::span<const T>() : std::span<const T>(items, count);
    }
};

#pragma pack(pop)

static_assert(sizeof(ConfigPointer<int>) == 8 && alignof(ConfigPointer<int>) == 1);
static_assert(sizeof(Le64) == 8 && alignof(Le64) == 1 && std::is_trivially_copyable_v<Le64>);
