/*
 * Interprets the store's image in memory: validates it, finds records by name and fills them in,
 * without touching the file or taking a lock. ValidateSimpleStore has to accept an image before
 * the other functions use it, because they rely on the stored lengths being in range. Searches
 * return a record number from 1 to 28, and 0 can mean "none" because that slot holds the version
 * word.
 */
#include "SimpleStoreLayout.h"

#include <cstring>

#include "Trace.h"

// Names are UTF-16, so an odd byte count cannot be one: 3 fails as odd, 24 as too long, while 0
// and 22 pass.
bool ValidateName(size_t length)
{
    if (length % 2 != 0 || length > SIMPLE_STORE_NAME_BYTES) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid name length:%d", int(length));
        return false;
    }
    return true;
}

namespace {

bool ValidateData(size_t length)
{
    if (length > SIMPLE_STORE_DATA_BYTES) {
        // Reported with the name check's text, as the store has always logged it.
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid name length:%d", int(length));
        return false;
    }
    return true;
}

} // namespace

// Needs all 8192 bytes to be readable. It checks the version and the lengths only; duplicate names
// and the 14 bytes behind record 28 are accepted as they are.
bool ValidateSimpleStore(const uint8_t *image)
{
    uint16_t version = ReadLe16(image);
    if (version != SIMPLE_STORE_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Version validation failed: %d", int(version));
        return false;
    }
    for (size_t n = 1; n <= SIMPLE_STORE_RECORD_COUNT; n++) {
        const uint8_t *record = StoreRecord(image, n);
        if (!ValidateName(ReadLe16(record + RECORD_NAME_LENGTH))) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "ValidateName failed");
            return false;
        }
        if (!ValidateData(ReadLe16(record + RECORD_DATA_LENGTH))) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "ValidateData failed");
            return false;
        }
    }
    return true;
}

bool StoreRecordHasName(const uint8_t *record, const void *name, size_t nameLength)
{
    // Comparing the lengths first keeps a prefix from matching: "TRAC" has 8 bytes, "TRACE" has
    // 10. With length 0 the name pointer is not read.
    return ReadLe16(record + RECORD_NAME_LENGTH) == nameLength &&
           (nameLength == 0 || std::memcmp(record + RECORD_NAME, name, nameLength) == 0);
}

size_t FindStoreRecord(const uint8_t *image, const void *name, size_t nameLength)
{
    for (size_t n = 1; n <= SIMPLE_STORE_RECORD_COUNT; n++) {
        if (StoreRecordHasName(StoreRecord(image, n), name, nameLength)) {
            return n;
        }
    }
    return 0;
}

size_t FindStoreRecordForSet(const uint8_t *image, const void *name, size_t nameLength)
{
    size_t firstFree = 0;
    for (size_t n = 1; n <= SIMPLE_STORE_RECORD_COUNT; n++) {
        const uint8_t *record = StoreRecord(image, n);
        if (StoreRecordHasName(record, name, nameLength)) {
            return n;
        }
        // Only remembers the free record and searches on, since the name may have its own record
        // further back. With record 1 free and "B" in record 2, setting "B" must return 2, or the
        // name would be stored twice.
        if (firstFree == 0 && ReadLe16(record + RECORD_NAME_LENGTH) == 0) {
            firstFree = n;
        }
    }
    return firstFree;
}

// Works on the image only; the caller writes it to the file. Both lengths must be checked
// beforehand, as nothing here bounds the copies.
void WriteStoreRecord(uint8_t *image, size_t n, const void *name, size_t nameLength, const void *data,
                      size_t dataLength)
{
    uint8_t *record = StoreRecord(image, n);
    if (!StoreRecordHasName(record, name, nameLength)) {
        WriteLe16(record + RECORD_NAME_LENGTH, uint16_t(nameLength));
        // Clears the full name field so that a shorter new name leaves no characters of an earlier
        // one behind it.
        std::memset(record + RECORD_NAME, 0, SIMPLE_STORE_NAME_BYTES);
        if (nameLength != 0) {
            std::memcpy(record + RECORD_NAME, name, nameLength);
        }
    }
    WriteLe16(record + RECORD_DATA_LENGTH, uint16_t(dataLength));
    if (dataLength != 0) {
        std::memcpy(record + RECORD_DATA, data, dataLength);
    }
}
