/*
 * Turns a configuration block into a yes or no for each event. PrepareSetConfiguration checks the
 * block, keeps a pointer to it and, if its last value is a channel DFA, registers for that
 * channel; ReceiveInterface supplies the model that queries need. Evaluate fills one value per
 * entry, runs the block's operation on them and releases them. Channel files arrive separately
 * through ProcessingChannelFile, which builds a new pattern set and swaps it in. The lock guards
 * the pattern set between those two paths and exists only for a filter with a channel source.
 */
#include "MultiFilter.h"

#include <array>
#include <cstddef>
#include <utility>

#include "ComponentFactory.h"
#include "FilterValues.h"
#include "HostServices.h"
#include "MultiFilterValues.h"
#include "Pool.h"
#include "StringDfaUtils.h"
#include "Trace.h"

namespace {

constexpr uint32_t MF_FILE_POOL_TAG = PoolTag("MfCh");
// Content formats a channel's pattern set may come in, and the DFA versions taken, best first.
constexpr uint16_t DFA_CONTENT_STRING_DFA_SET_OLD = 3;
constexpr std::array<uint32_t, 3> ACCEPTED_DFA_VERSIONS = {5, 4, 3};

// Needs a ValueCount of at least 1; with 0 the index would be -1.
const MfValueEntry &LastValue(const MfConfig &config)
{
    return config.Values[config.ValueCount - 1];
}

// A channel DFA is looked for in the last entry only: with two values, that is Values[1].
bool HasChannelSource(const MfConfig &config)
{
    return LastValue(config).Source == MF_SOURCE_CHANNEL_DFA;
}

} // namespace

MultiFilter::~MultiFilter()
{
    // Done before the pattern set is freed, since the registered channel is what fills it.
    UnregisterChannel();
    if (m_Model != nullptr) {
        m_Model->Release();
    }
    MfFreePatternSet(&m_Patterns);
}

// Undoes RegisterChannel in reverse order. Each step checks its own member and resets it, so this
// works after a registration that stopped halfway and does nothing when called again.
void MultiFilter::UnregisterChannel()
{
    if (m_Registration != nullptr) {
        m_Registry->UnregisterChannelNotification(m_Registration);
        m_Registration = nullptr;
    }
    if (m_Registry != nullptr) {
        m_Registry->Release();
        m_Registry = nullptr;
    }
    if (m_HasLock) {
        QvDestroyRwLock(&m_Lock);
        m_HasLock = false;
    }
}

STATUS MultiFilter::RegisterChannel(ComponentContext *context, uint32_t channel)
{
    // The lock comes before the registration because a file may be delivered during it, and
    // ProcessingChannelFile drops files while m_HasLock is false.
    QvInitializeRwLock(&m_Lock);
    m_HasLock = true;
    STATUS status = HostServices::CreateInstance(context, CLSID_ChannelProcessor, IID_ChannelNotificationReg,
                                                 reinterpret_cast<void **>(&m_Registry));
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Couldn't get ChannelNotificationReg interface: %!STATUS!",
                 status);
    } else if (QV_FAILED(status = m_Registry->RegisterChannelNotification(channel, this, &m_Registration))) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Couldn't register channel notification! %!STATUS!", status);
    }
    if (QV_FAILED(status)) {
        UnregisterChannel();
    }
    return status;
}

STATUS MultiFilter::PrepareSetConfiguration(const void *config, size_t size, ComponentContext *context,
                                            IEventBus *bus)
{
    // One object takes one block, so a second call is refused and the first block stays in force.
    if (m_Config != nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter already configured");
        return STATUS_INVALID_PARAMETER;
    }
    BlockCheckEnvironment environment;
    STATUS status = BlockCheckEnvironment::OfBus(bus, &environment);
    if (QV_SUCCESS(status)) {
        status = CheckMultiFilterConfig(config, size, environment);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    // Kept first: a registration may deliver the channel's current file at once.
    m_Config = static_cast<const MfConfig *>(config);
    if (HasChannelSource(*m_Config)) {
        const auto *record = reinterpret_cast<const MfChannelDfaRecord *>(LastValue(*m_Config).Record.Get());
        if (QV_FAILED(status = RegisterChannel(context, record->Channel))) {
            // Leaves the filter unconfigured, so Evaluate answers 0 and a later call may configure
            // it again.
            m_Config = nullptr;
        }
    }
    return status;
}

// Nothing is left to do here: PrepareSetConfiguration has already taken the block and registered.
STATUS MultiFilter::SetConfiguration(const void *, size_t, ComponentContext *)
{
    return STATUS_SUCCESS;
}

STATUS MultiFilter::AbortSetConfiguration()
{
    if (m_Model != nullptr) {
        m_Model->Release();
        // Null keeps the destructor from releasing the same reference again.
        m_Model = nullptr;
    }
    return STATUS_SUCCESS;
}

STATUS MultiFilter::ReceiveInterface(uint32_t classId, uint32_t interfaceId, void *pointer)
{
    if (classId != CLSID_SituationalModel || interfaceId != IID_ISituationalModelQuery ||
        pointer == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unexpected ClassId(%08x) or InterfaceId(%08x).", classId,
                 interfaceId);
        return STATUS_INVALID_PARAMETER;
    }
    auto *model = static_cast<ISituationalModelQuery *>(pointer);
    // Taken before the old reference is dropped, so receiving the same model twice can't destroy
    // it in between.
    model->AddRef();
    if (m_Model != nullptr) {
        m_Model->Release();
    }
    m_Model = model;
    return STATUS_SUCCESS;
}

uint8_t MultiFilter::Evaluate(DispatchContext *dispatch, IEvent *event)
{
    if (m_Config == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Filter not configured");
        return 0;
    }
    const MfConfig &config = *m_Config;
    if (m_HasLock) {
        // Held until the values are released, because a channel value points straight into
        // m_Patterns and a swap would free that memory.
        QvAcquireRwLockShared(&m_Lock);
    }
    const MfEvaluation evaluation{static_cast<ComponentContext *>(GetOwner()), m_Model, dispatch, event};
    // Only the values the block uses are made (each below or by MfExtractData): clearing all nine
    // on every evaluation was most of what a field comparison cost.
    alignas(MfValue) std::byte storage[sizeof(MfValue) * MF_MAX_VALUE_COUNT];
    MfValue *values = reinterpret_cast<MfValue *>(storage);
    // The storage holds MF_MAX_VALUE_COUNT values and the loop has no bound of its own, so it
    // relies on the checked block having no more than that.
    const uint32_t count = config.ValueCount;
    for (uint32_t i = 0; i < count; i++) {
        const MfValueEntry &entry = config.Values[i];
        // Until a first channel file is loaded Dfa is null, and the entry goes through
        // MfExtractData like the others.
        if (entry.Source == MF_SOURCE_CHANNEL_DFA && m_Patterns.Dfa != nullptr) {
            values[i] = MfValue{};
            values[i].Data = m_Patterns.Dfa;
            values[i].Length = values[i].Capacity = m_Patterns.DfaSize;
            values[i].Type = entry.Type;
            values[i].Source = entry.Source;
        } else {
            MfExtractData(evaluation, entry, &values[i]);
        }
    }
    uint8_t result = 0;
    STATUS status = MfEvaluateFilterOperation(config.Operation, values, count, &result);
    if (QV_FAILED(status)) {
        // These statuses mean that a value was simply not there, which is common for events, so
        // they aren't traced. They still count as failures.
        if (status != STATUS_NOT_FOUND && status != STATUS_QV_EMPTY_CELL &&
            status != STATUS_QV_FIELD_ABSENT) {
            QV_TRACE(
                TRACE_ERROR, FAC_FILTERS,
                "MfEvaluateFilterOperation failed: %!STATUS!, op = %x, event = %x, type0 = %d, type1 = %d",
                status, unsigned(config.Operation), event->GetEventId(), count > 0 ? int(values[0].Type) : 0,
                count > 1 ? int(values[1].Type) : 0);
        }
        result = 0;
    } else if ((config.Flags & MF_FLAG_NEGATE) != 0) {
        // Reached on success only. A negated comparison that is false gives 1, but one whose value
        // is missing stays at 0.
        result = !result;
    }
    for (uint32_t i = 0; i < count; i++) {
        MfReleaseValue(&values[i]);
    }
    if (m_HasLock) {
        QvReleaseRwLock(&m_Lock);
    }
    return result;
}

STATUS MfLoadPatternSet(const void *data, size_t size, MfPatternSet *set)
{
    *set = MfPatternSet{};
    // The upper limit keeps DfaSize, a 32-bit count, from being cut off.
    if (data == nullptr || size < sizeof(GENERIC_CHANNEL_FILE_HEADER) || size > UINT32_MAX) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Channel file of %Iu bytes refused.", size);
        return STATUS_QV_INVALID_CONTENT;
    }
    auto *copy = static_cast<uint8_t *>(AllocatePool(PagedPool, size, MF_FILE_POOL_TAG));
    if (copy == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Failed to allocate dynp data");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The fixup needs writable memory, and the set must outlive the caller's data, so all further
    // work is on the copy.
    std::memcpy(copy, data, size);
    uint16_t format = 0;
    std::memcpy(&format, copy + offsetof(GENERIC_CHANNEL_FILE_HEADER, ContentFormat), sizeof(format));
    const StringDfaSetEntry *entry = nullptr;
    if (format != DFA_CONTENT_STRING_DFA_SET_OLD && format != DFA_CONTENT_STRING_DFA_SET) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Unsupported format id %d.", int(format));
    } else if ((entry = FixupAndValidateStringDfaBlob(size, copy, uint32_t(ACCEPTED_DFA_VERSIONS.size()),
                                                      ACCEPTED_DFA_VERSIONS.data(), format)) == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Fixup and validation of DFA blob failed.");
    }
    // A wrong format and a failed validation both leave entry null and share this cleanup.
    if (entry == nullptr) {
        FreePool(copy, MF_FILE_POOL_TAG);
        return STATUS_QV_INVALID_CONTENT;
    }
    // The size runs to the end of the copy: in a 1000-byte file with its DFA at offset 100 it is
    // 900. The set now owns the copy.
    const DfaHeader *dfa = entry->Dfa.Get();
    *set = MfPatternSet{copy, dfa, uint32_t(copy + size - reinterpret_cast<const uint8_t *>(dfa))};
    return STATUS_SUCCESS;
}

// Frees only the file copy, since Dfa points into it. The reset makes a second call harmless.
void MfFreePatternSet(MfPatternSet *set)
{
    if (set->File != nullptr) {
        FreePool(set->File, MF_FILE_POOL_TAG);
    }
    *set = MfPatternSet{};
}

STATUS MultiFilter::ProcessingChannelFile(IEventBus *, uint32_t, const void *data, size_t size)
{
    if (!m_HasLock) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Operation not defined for non-dynamic channel");
        return STATUS_SUCCESS;
    }
    MfPatternSet loaded;
    // Loaded before the lock is taken, so evaluations don't wait for the validation, and a refused
    // file leaves the current set in use.
    STATUS status = MfLoadPatternSet(data, size, &loaded);
    if (QV_FAILED(status)) {
        return status;
    }
    if (m_Config == nullptr || !HasChannelSource(*m_Config)) {
        QV_TRACE(TRACE_ERROR, FAC_FILTERS, "Could not find Channel in expected position");
        MfFreePatternSet(&loaded);
        return STATUS_QV_INVALID_CONTENT;
    }
    QvAcquireRwLockExclusive(&m_Lock);
    std::swap(m_Patterns, loaded);
    QvReleaseRwLock(&m_Lock);
    // After the swap this holds the old set. Evaluations keep the shared lock while they use a
    // set, so none can still be reading this one.
    MfFreePatternSet(&loaded);
    return STATUS_SUCCESS;
}

STATUS MultiFilterFactory(ComponentContext *owner, IObject **object)
{
    return PlainFactory<MultiFilter>(owner, object);
}
