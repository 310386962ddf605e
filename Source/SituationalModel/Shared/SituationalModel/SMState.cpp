#include "SMState.h"

#include "SMMirror.h"
#include "Trace.h"

SMState::~SMState()
{
    Handles.Release();
    if (Storage != nullptr) {
        Storage->Release();
    }
    FreeSMTranslation(Translation);
}

STATUS SMState::InitializeRuntimeState(const BaseTypeSize &sizeOf)
{
    STATUS status = TranslateSMConfig(*Config, sizeOf, &Translation);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to translate SM configuration:%!STATUS!",
                 status);
        return status;
    }
    status = CreateStorageManager(&Translation->Definition, &Storage);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Cannot create Storage Manager: %!STATUS!.", status);
        return status;
    }
    status = Handles.Initialize(*Translation, Storage);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to initialize SM handle table:  %!STATUS!",
                 status);
    }
    return status;
}

STATUS SMState::Prepare(const SMConfig *config, uint32_t size, const BlobRange &blob,
                        const BaseTypeSize &sizeOf, SMCache &cache, SMState **state)
{
    *state = nullptr;
    STATUS status = ValidateSMConfig(config, size, blob);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to verify configuration:  %x", unsigned(status));
        return status;
    }
    auto *made = new SMState();
    if (made == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        made->Config = config;
        made->Size = size;
        status = made->InitializeRuntimeState(sizeOf);
    }
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to initialize SM state:  %!STATUS!", status);
        delete made;
        return status;
    }
    STATUS mirrored = MirrorTables(*made->Translation, made->Handles, cache);
    if (QV_FAILED(mirrored)) {
        QV_TRACE(TRACE_ERROR, FAC_SITUATIONAL_MODEL, "Failed to mirror persistent SM state:%!STATUS!",
                 mirrored);
    }
    *state = made;
    return STATUS_SUCCESS;
}
