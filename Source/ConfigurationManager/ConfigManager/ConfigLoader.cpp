// The loader thread: configurations queued by LoadConfigurationFromFile are loaded one after the
// other off the caller's thread; only the latest request not yet taken survives. The
// configuration-mode switch falls back to the embedded configuration, the only one this platform
// has.
#include <cstring>

#include "ConfigBlob.h"
#include "ConfigValidate.h"
#include "ConfigurationManagerObject.h"
#include "IEvent.h"
#include "Rtl.h"
#include "Trace.h"

namespace {
// Values of the event's location field: HandleConfigModeSwitch refuses 1 and goes on with 2.
constexpr uint32_t CONFIG_LOCATION_EMBEDDED = 1;
constexpr uint32_t CONFIG_LOCATION_FILE = 2;

// Both fields of the switch are 16-bit values.
bool ReadField(IEvent *event, uint32_t fieldId, uint32_t *value)
{
    const void *field = event->GetFieldPointer(fieldId);
    if (field == nullptr) {
        return false;
    }
    uint16_t word = 0;
    // Copies exactly two bytes, whatever the field's alignment, and the value is then widened to
    // 32 bits. On failure the caller's value is left as it was.
    std::memcpy(&word, field, sizeof(word));
    *value = word;
    return true;
}
} // namespace

// The caller holds m_LoaderLock exclusively. Having nothing pending is fine, and the name is reset
// so that it cannot be freed twice.
void ConfigurationManager::FreePendingLocked()
{
    if (m_PendingBlob != nullptr) {
        FreePool(m_PendingBlob, CONFIG_BLOB_POOL_TAG);
        m_PendingBlob = nullptr;
        m_PendingSize = 0;
    }
    RtlFreeUnicodeString(&m_PendingName);
    m_PendingName = UNICODE_STRING{};
}

// Never opens the path: the blob is always the embedded configuration, and the path only travels
// along as the location's name. Success means that the request is queued, not that it has been
// loaded.
STATUS ConfigurationManager::LoadConfigurationFromFile(PCUNICODE_STRING path)
{
    QV_TRACE(TRACE_INFO, FAC_CONFIGURATION, "LoadConfigurationFromFile: starting");
    QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "LoadConfigurationFromFile: attempting ConfigZero");
    void *blob = nullptr;
    // Read before the lock is taken, so the loader is not held up and a failed read leaves an
    // earlier pending request in place.
    STATUS status = ReadEmbeddedConfig(CONFIG_ZERO_INDEX, &blob);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't read ConfigZero: %!STATUS!", status);
        ErrorLog("LoadConfigurationFromFile: Couldn't read ConfigZero: %x", unsigned(status));
        return status;
    }
    UNICODE_STRING name{};
    QvAcquireRwLockExclusive(&m_LoaderLock);
    if (m_Exiting) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Got a config load when we're exiting.");
        ErrorLog("LoadConfigurationFromFile: Got a config load when we're exiting.");
        status = STATUS_UNSUCCESSFUL;
    } else if (path != nullptr && path->Length != 0) {
        // The loader uses the name after the caller has returned, hence the copy. For a null or
        // empty path the buffer stays null, by which RunLoader recognizes a request without a
        // name.
        status = RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, path, &name);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't duplicate config path: %!STATUS!", status);
            ErrorLog("LoadConfigurationFromFile; Couldn't duplicate config path: %x", unsigned(status));
        }
    }
    // A running loader needs no start: it looks for a pending blob under this same lock before it
    // clears m_LoaderRunning.
    if (QV_SUCCESS(status) && !m_LoaderRunning) {
        if (m_LoaderStarted) {
            // A loader that has finished must still be joined before m_Loader is reused. Waiting
            // with the lock held cannot deadlock, since that thread gave up the lock for the last
            // time after clearing m_LoaderRunning.
            QvWaitForThread(&m_Loader, nullptr);
            m_LoaderStarted = false;
        }
        // The new thread blocks on m_LoaderLock until the request is stored below; otherwise it
        // would find nothing pending and exit.
        STATUS started = QvCreateThread(&m_Loader, nullptr, LoaderThread, this);
        if (QV_FAILED(started)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't create config loader thread: %x", started);
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't create ConfigLoader thread:%!STATUS!",
                     started);
            ErrorLog("LoadNewConfigurationFromFile: Couldn't create ConfigLoader thread: 0x%X",
                     unsigned(started));
            status = STATUS_UNSUCCESSFUL;
        } else {
            m_LoaderStarted = true;
            m_LoaderRunning = true;
        }
    }
    // Only this call's own copies are freed, and a request queued earlier stays pending.
    if (QV_FAILED(status)) {
        QvReleaseRwLock(&m_LoaderLock);
        RtlFreeUnicodeString(&name);
        FreePool(blob, CONFIG_BLOB_POOL_TAG);
        return status;
    }
    // Drops a request the loader has not taken yet. If A is being loaded while B waits, a call for
    // C frees B, and C follows A.
    FreePendingLocked();
    m_PendingBlob = blob;
    m_PendingSize = GetConfigHeader(blob)->TotalSize;
    // The buffer now belongs to m_PendingName, so the local name must not be freed.
    m_PendingName = name;
    QV_TRACE(TRACE_INFO, FAC_CONFIGURATION,
             "LoadNewConfigurationFromFile: setting NewConfig to be activated with size %d",
             int(m_PendingSize));
    QvReleaseRwLock(&m_LoaderLock);
    return STATUS_SUCCESS;
}

void ConfigurationManager::LoaderThread(void *argument)
{
    static_cast<ConfigurationManager *>(argument)->RunLoader();
}

// Handles one request per pass. The lock is held for each loop test and dropped during the load;
// m_Exiting ends the loop after the load in progress and leaves a newer request pending.
void ConfigurationManager::RunLoader()
{
    QvAcquireRwLockExclusive(&m_LoaderLock);
    while (!m_Exiting && m_PendingBlob != nullptr) {
        void *blob = m_PendingBlob;
        UNICODE_STRING name = m_PendingName;
        // Clearing the fields makes the loader the owner, so a new request arriving during the
        // load cannot free this blob or name.
        m_PendingBlob = nullptr;
        m_PendingSize = 0;
        m_PendingName = UNICODE_STRING{};
        QvReleaseRwLock(&m_LoaderLock);

        ANSI_STRING printable{};
        STATUS status = STATUS_SUCCESS;
        // The 8-bit copy serves the trace only, and a failed conversion does not stop the load.
        if (name.Buffer != nullptr) {
            status = RtlUnicodeStringToAnsiString(&printable, &name, true);
            if (QV_FAILED(status)) {
                QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Could not convert to ansi string %!STATUS!",
                         status);
            }
        }
        QV_TRACE(TRACE_INFO, FAC_CONFIGURATION, "ConfigLoader: attempt to load %s",
                 printable.Buffer != nullptr ? printable.Buffer : "<null>");
        RtlFreeAnsiString(&printable);

        // The blob is given away here on success and on failure alike, whereas the name is still
        // freed at the end of the pass.
        status = LoadNewConfiguration(blob, &name);
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "LoadNewConfiguration failed: %!STATUS!", status);
            ErrorLog("ConfigLoader: LoadNewConfiguration failed: %x", unsigned(status));
            // Only a named request falls back, and the fallback has no name. If that fails too, it
            // is not queued again, so the loop cannot retry forever.
            if (name.Buffer != nullptr) {
                ErrorLog("ConfigLoader: attempting zero config");
                // m_LoaderRunning is still true, so this call only queues the request and does not
                // try to join the thread it runs on. The next pass picks it up.
                STATUS zero = LoadConfigurationFromFile(nullptr);
                if (QV_FAILED(zero)) {
                    QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Zero config load failed: %!STATUS!", zero);
                    ErrorLog("ConfigLoader: zero config load failed: %x", unsigned(zero));
                }
            }
        } else if (name.Buffer != nullptr) {
            // Remembering where the configuration came from is not supported on this platform.
            QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't save pathname of config: %!STATUS!",
                     STATUS_NOT_IMPLEMENTED);
            ErrorLog("ConfigLoader: Couldn't save pathname of config: %x", unsigned(STATUS_NOT_IMPLEMENTED));
        }

        QvAcquireRwLockExclusive(&m_LoaderLock);
        RtlFreeUnicodeString(&name);
        if (!m_Exiting && m_PendingBlob != nullptr) {
            QV_TRACE(TRACE_INFO, FAC_CONFIGURATION,
                     "ConfigLoader: new config arrived, restarting config load");
        }
    }
    // Cleared under the same hold of the lock as the loop test that found no work, so no request
    // can slip in between; a later caller sees false and starts a new thread.
    m_LoaderRunning = false;
    QvReleaseRwLock(&m_LoaderLock);
}

// Only location 2 with index 0 gets through to a load. Location 1, or location 2 with index 1,
// gives STATUS_NOT_SUPPORTED; location 3 or a missing field gives STATUS_INVALID_PARAMETER.
STATUS ConfigurationManager::HandleConfigModeSwitch(IEvent *event)
{
    uint32_t location = 0;
    uint32_t index = 0;
    if (!ReadField(event, FIELD_ID_CONFIG_LOCATION, &location)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "ConfigLocation field not present");
        return STATUS_INVALID_PARAMETER;
    }
    if (!ReadField(event, FIELD_ID_CONFIG_INDEX, &index)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "ConfigIndex field not present");
        return STATUS_INVALID_PARAMETER;
    }
    if (location == CONFIG_LOCATION_EMBEDDED) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Can't switch to embedded config");
        return STATUS_NOT_SUPPORTED;
    }
    if (location != CONFIG_LOCATION_FILE) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Unknown config location: %d", int(location));
        return STATUS_INVALID_PARAMETER;
    }
    if (index != 0) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Bad config index: %d", int(index));
        return STATUS_NOT_SUPPORTED;
    }
    // This platform keeps no full configuration file: asking for its name always fails.
    STATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't get config filename: %!STATUS!", status);
    QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Failed starting full config, try ConfigZero: %!STATUS!",
             status);
    // Success here only says that the load was queued; a later failure appears in the loader's
    // traces and error log, not in this status.
    status = LoadConfigurationFromFile(nullptr);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_CONFIGURATION, "Couldn't load ConfigZero: %!STATUS!", status);
    }
    return status;
}
