// Any 8192 bytes as a settings store file: validation never crashes, and an image that
// validates reads back what its records hold and stays valid when a value is stored into it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SimpleStoreLayout.h"
#include "Trace.h"

namespace {

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Every used record's name leads to the first record of that name, whose data is in bounds.
void CheckLookups(const uint8_t *image)
{
    for (size_t n = 1; n <= SIMPLE_STORE_RECORD_COUNT; n++) {
        const uint8_t *record = StoreRecord(image, n);
        size_t nameLength = ReadLe16(record + RECORD_NAME_LENGTH);
        if (nameLength == 0) {
            continue;
        }
        size_t found = FindStoreRecord(image, record + RECORD_NAME, nameLength);
        Check(found != 0 && found <= n);
        Check(StoreRecordHasName(StoreRecord(image, found), record + RECORD_NAME, nameLength));
        Check(ReadLe16(StoreRecord(image, found) + RECORD_DATA_LENGTH) <= SIMPLE_STORE_DATA_BYTES);
    }
}

// Stores a value under a name taken from the input and reads it back.
void CheckStore(const uint8_t *image, const uint8_t *data, size_t size)
{
    uint8_t copy[SIMPLE_STORE_SIZE];
    std::memcpy(copy, image, sizeof(copy));
    size_t nameLength = size > 0 ? (data[0] % (SIMPLE_STORE_NAME_BYTES / 2 + 1)) * 2 : 0;
    if (nameLength + 1 > size) {
        return;
    }
    const uint8_t *name = data + 1;
    const uint8_t *value = name + nameLength;
    size_t valueLength = size - 1 - nameLength;
    valueLength = valueLength > SIMPLE_STORE_DATA_BYTES ? SIMPLE_STORE_DATA_BYTES : valueLength;
    size_t n = FindStoreRecordForSet(copy, name, nameLength);
    if (n == 0) {
        // Only a store without a free record and without that name refuses.
        for (size_t i = 1; i <= SIMPLE_STORE_RECORD_COUNT; i++) {
            Check(ReadLe16(StoreRecord(copy, i) + RECORD_NAME_LENGTH) != 0);
        }
        Check(FindStoreRecord(copy, name, nameLength) == 0);
        return;
    }
    WriteStoreRecord(copy, n, name, nameLength, value, valueLength);
    Check(ValidateSimpleStore(copy));
    Check(FindStoreRecord(copy, name, nameLength) == n);
    const uint8_t *record = StoreRecord(copy, n);
    Check(ReadLe16(record + RECORD_DATA_LENGTH) == valueLength);
    Check(valueLength == 0 || std::memcmp(record + RECORD_DATA, value, valueLength) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_TraceLevel.store(TRACE_NONE);
    uint8_t image[SIMPLE_STORE_SIZE] = {};
    std::memcpy(image, data, size < sizeof(image) ? size : sizeof(image));
    if (!ValidateSimpleStore(image)) {
        return 0;
    }
    CheckLookups(image);
    if (size > sizeof(image)) {
        CheckStore(image, data + sizeof(image), size - sizeof(image));
    }
    return 0;
}
