/*
 * Checks an IP whitelist file in two passes before its contents are used. The total size is first
 * held against the bounds that the record count allows, then the records are walked one by one,
 * with every read paid for from a running count of bytes left. The walk must end exactly at the
 * end of the file. The first failure ends the check with its own status.
 */
#include "ValidateIpWhitelistChannelFileData.h"

#include <cstring>

#include "Trace.h"

// Compares before subtracting, because the unsigned difference would wrap to a huge count. On
// failure *remaining is left as it was.
STATUS AdjustBytesRemaining(uint64_t *remaining, uint64_t needed)
{
    if (*remaining < needed) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 "There are only %lld bytes remaining (%lld or more required)",
                 static_cast<long long>(*remaining), static_cast<long long>(needed));
        return STATUS_QV_WHITELIST_TRUNCATED;
    }
    *remaining -= needed;
    return STATUS_SUCCESS;
}

namespace {
// Bounds the size without reading a record, since a record takes 9 or 21 bytes. With a count of 2
// the file must have 42 to 66 bytes: 24 + 2 * 9 up to 24 + 2 * 21. A size within the bounds can
// still be wrong for the actual mix of records, which only the walk finds out.
STATUS CheckSizes(uint64_t size, uint32_t count)
{
    const unsigned long long header = IP_WHITELIST_HEADER_SIZE;
    if (size == header && count != 0) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            "Invalid record count for IP whitelist file.  Content size of %llu bytes indicates that there "
            "should be no records present, however, record count was %u.",
            static_cast<unsigned long long>(size), count);
        return STATUS_QV_WHITELIST_COUNT_WITHOUT_RECORDS;
    }
    if (size == header) {
        return STATUS_QV_WHITELIST_EMPTY;
    }
    // With the count capped at 4096, the largest file that can pass is 24 + 21 * 4096 = 86040
    // bytes.
    if (count > IP_WHITELIST_MAX_RECORDS) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            "Invalid record count for IP whitelist file.  Expected a value less than or equal to %u, actual "
            "value: %u.",
            IP_WHITELIST_MAX_RECORDS, count);
        return STATUS_QV_WHITELIST_TOO_MANY_RECORDS;
    }
    const unsigned long long largest = header + uint64_t(IP_WHITELIST_IPV6_RECORD_SIZE) * count;
    if (size > largest) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            "Invalid content size for IP whitelist file based on a record count of %u.  Expected a value "
            "less than or equal to %llu, actual value: %llu.",
            count, largest, static_cast<unsigned long long>(size));
        return STATUS_QV_WHITELIST_TOO_LARGE;
    }
    const unsigned long long smallest = header + uint64_t(IP_WHITELIST_IPV4_RECORD_SIZE) * count;
    if (size < smallest) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            "Invalid content size for IP whitelist file based on a record count of %u.  Expected a value "
            "greater than or equal to %llu, actual value: %llu.",
            count, smallest, static_cast<unsigned long long>(size));
        return STATUS_QV_WHITELIST_TRUNCATED;
    }
    return STATUS_SUCCESS;
}

// The checks of one record whose type and size field were taken already; the rest of its
// fixed part is taken from *remaining here.
STATUS CheckRecord(const uint8_t *record, uint32_t number, uint64_t *remaining)
{
    const uint16_t type = WhitelistRecordType(record);
    const uint16_t size = WhitelistRecordSize(record);
    const bool v4 = type == IP_WHITELIST_RECORD_IPV4;
    if (!v4 && type != IP_WHITELIST_RECORD_IPV6) {
        QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY,
                 "Invalid record type for record %u in IP whitelist channel data file: %u.", number,
                 unsigned(type));
        return STATUS_QV_WHITELIST_RECORD_TYPE;
    }
    const unsigned expected = v4 ? IP_WHITELIST_IPV4_RECORD_SIZE : IP_WHITELIST_IPV6_RECORD_SIZE;
    // The size must match the type exactly, because the caller steps to the next record by this
    // field.
    if (size != expected) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            v4 ? "Invalid record size for IPv4 record %u in IP whitelist channel data file.  Expected: %u, "
                 "actual: %u."
               : "Invalid record size for IPv6 record %u in IP whitelist channel data file.  Expected: %u, "
                 "actual: %u.",
            number, expected, unsigned(size));
        return STATUS_QV_WHITELIST_RECORD_SIZE;
    }
    // The caller has already taken the 4 bytes of type and size, so 5 are left for IPv4 (address
    // and prefix length) and 17 for IPv6.
    STATUS status = AdjustBytesRemaining(remaining, expected - 4);
    if (QV_FAILED(status)) {
        return status;
    }
    // The prefix length is the record's last byte, at offset 8 or 20, and may be read only now
    // that the whole record is known to be present.
    const unsigned bits = record[expected - 1];
    const unsigned most = v4 ? 32 : 128;
    // A prefix length of 0 is refused, as it would cover every address of the family.
    if (bits < 1 || bits > most) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            v4 ? "Invalid bit count for IPv4 record %u in IP whitelist channel data file.  Expected a value "
                 "greater than or equal to %u and less than or equal to %u, actual value: %u."
               : "Invalid bit count for IPv6 record %u in IP whitelist channel data file.  Expected a value "
                 "greater than or equal to %u and less than or equal to %u, actual value: %u.",
            number, 1u, most, bits);
        return v4 ? STATUS_QV_WHITELIST_IPV4_BITS : STATUS_QV_WHITELIST_IPV6_BITS;
    }
    return STATUS_SUCCESS;
}
} // namespace

STATUS ValidateIpWhitelistChannelFileData(const void *data, size_t size)
{
    // Must come first: the count is read from bytes 20 to 23, and the size less the header is
    // computed without a further check.
    if (size < IP_WHITELIST_HEADER_SIZE) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            "Invalid content size for IP whitelist file.  Expected a value greater than or equal to %llu, "
            "actual value: %llu.",
            static_cast<unsigned long long>(IP_WHITELIST_HEADER_SIZE), static_cast<unsigned long long>(size));
        return STATUS_QV_WHITELIST_TOO_SMALL;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t count;
    std::memcpy(&count, bytes + IP_WHITELIST_COUNT_OFFSET, sizeof(count));
    STATUS status = CheckSizes(size, count);
    // Compared with STATUS_SUCCESS and not tested with QV_FAILED, so that the status for an empty
    // file is also returned from here instead of being replaced by success at the end.
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // A count of 0 with more than the header fails the largest-size check above.
    uint64_t remaining = size - IP_WHITELIST_HEADER_SIZE;
    // At the top of each round offset + remaining equals size, so the bytes taken from remaining
    // are the ones at offset.
    uint64_t offset = IP_WHITELIST_HEADER_SIZE;
    for (uint32_t number = 1; number <= count; number++) {
        // Pays for the type and size fields before CheckRecord reads them. With a count of 2 and
        // 45 bytes, an IPv6 record uses up all 21 bytes after the header and the second record
        // fails here.
        status = AdjustBytesRemaining(&remaining, 4);
        if (QV_SUCCESS(status)) {
            status = CheckRecord(bytes + offset, number, &remaining);
        }
        // The truncation message logged by AdjustBytesRemaining names no record, so the number is
        // added here; the other failures log it themselves.
        if (status == STATUS_QV_WHITELIST_TRUNCATED) {
            QV_TRACE(TRACE_ERROR, FAC_NETWORK_POLICY, "Error processing record %u out of %u.", number, count);
        }
        if (QV_FAILED(status)) {
            return status;
        }
        // Valid records are exactly as long as their size field says.
        offset += WhitelistRecordSize(bytes + offset);
    }
    // Catches bytes left over after the last record: two IPv4 records in a 50-byte file pass the
    // size bounds, but the walk ends at 42.
    if (offset != size) {
        QV_TRACE(
            TRACE_ERROR, FAC_NETWORK_POLICY,
            "Invalid content size for IP whitelist file.  Expected value: %llu, actual value: %llu.  (Record "
            "count: %u.)",
            static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size), count);
        return STATUS_QV_WHITELIST_SIZE_MISMATCH;
    }
    return STATUS_SUCCESS;
}
