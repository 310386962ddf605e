/*
 * Walks the install directory once and deletes the entries that pass both a name filter and an age
 * test. IsSpared decides by name alone, before any path is built; CleanUpEntry then resolves the
 * name, reads the modification time and deletes. The name and path strings and the directory
 * handle are released whether or not a deletion worked. A later success does not reset result, so
 * the caller gets the status of the last failure.
 */
#include "CleanUpFiles.h"

#include "InstallPath.h"
#include "QvDirectory.h"
#include "QvFile.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "Trace.h"

namespace {

constexpr int64_t TIMESTAMP_UNITS_PER_SECOND = 10'000'000;

bool IsSpared(PCUNICODE_STRING name, PCUNICODE_STRING prefix, const UNICODE_STRING_LIST *exclusions)
{
    if (prefix != nullptr && !RtlPrefixUnicodeString(prefix, name, true)) {
        return true;
    }
    return exclusions != nullptr && UnicodeStringListContains(exclusions, name, true);
}

// Deletes one entry when old enough. A failed path build or time read ends the walk (returned
// as a failure with *endWalk set); a failed delete only sets the returned status.
STATUS CleanUpEntry(PCUNICODE_STRING name, Timestamp now, uint64_t minimumAgeSeconds, bool *endWalk)
{
    PUNICODE_STRING path = GetQvAbsolutePath(nullptr, name);
    if (path == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not get absolute file path");
        *endWalk = true;
        return STATUS_UNSUCCESSFUL;
    }
    Timestamp modified = 0;
    STATUS status = QvGetFileTimes(path, nullptr, &modified, nullptr);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not get file time: %!STATUS!", status);
        *endWalk = true;
    } else {
        // The division rounds down: a difference of 25,000,000 units is 2 seconds, enough for a
        // minimum of 2 but not of 3. Without the comparison a modification time after now would
        // wrap to a huge age and the file would be deleted as old.
        uint64_t ageSeconds = modified > now ? 0 : uint64_t(now - modified) / TIMESTAMP_UNITS_PER_SECOND;
        if (ageSeconds >= minimumAgeSeconds) {
            status = QvDeleteFile(path);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_SHARED, "Failed to delete '%wZ': %!STATUS!", path, status);
            }
        }
    }
    FreeAllocatedString(path);
    return status;
}

} // namespace

STATUS CleanUpVeldmarkFiles(PCUNICODE_STRING prefix, const UNICODE_STRING_LIST *exclusions,
                            uint64_t minimumAgeSeconds)
{
    PUNICODE_STRING root = GetQvAbsolutePath(nullptr, nullptr);
    if (root == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not retrieve Veldmark path");
        return STATUS_UNSUCCESSFUL;
    }
    QV_DIRECTORY_HANDLE directory = nullptr;
    STATUS status = QvOpenDirectory(root, &directory);
    FreeAllocatedString(root);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not open Veldmark directory: %!STATUS!", status);
        return status;
    }
    // One reading serves the whole walk, so a file modified while it runs is later than now and
    // gets age 0.
    Timestamp now = QvCurrentTime();
    STATUS result = STATUS_SUCCESS;
    for (;;) {
        PUNICODE_STRING name = nullptr;
        status = QvReadNextDirectoryEntry(directory, &name);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not query directory: %!STATUS!", status);
            result = status;
            break;
        }
        bool endWalk = false;
        if (!IsSpared(name, prefix, exclusions)) {
            status = CleanUpEntry(name, now, minimumAgeSeconds, &endWalk);
            if (QV_FAILED(status)) {
                result = status;
            }
        }
        FreeAllocatedString(name);
        if (endWalk) {
            break;
        }
    }
    QvCloseDirectory(directory);
    return result;
}
