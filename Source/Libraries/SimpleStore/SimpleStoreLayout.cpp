#include "SimpleStoreLayout.h"

#include "Trace.h"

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
        // The message names the name length although it reports the data length; tools that
        // read the trace file match this text.
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Invalid name length:%d", int(length));
        return false;
    }
    return true;
}

} // namespace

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
