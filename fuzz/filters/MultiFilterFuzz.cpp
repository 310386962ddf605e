// Input: a multi-filter block followed by what its records lead to, pointers as offsets into the
// input. The check runs bounded by the input; a block it accepts is evaluated with every value
// obtained as the filter obtains it, on an event without fields and without a model or correlators,
// so constants and DFAs are read and matched for real.
#include <array>
#include <memory>

#include "FuzzRelocate.h"
#include "IEvent.h"
#include "MultiFilter.h"
#include "MultiFilterValues.h"

namespace {

class NoFields : public Implements<IEvent> {
public:
    NoFields() : ObjectBase(nullptr) {}
    uint32_t GetEventId() override { return 0x30000001; }
    const void *GetFieldPointer(uint32_t) override { return nullptr; }
    STATUS Marshal() override { return STATUS_SUCCESS; }
    bool IsPopulated() override { return false; }
};

void RelocateEntry(const FuzzCopy &copy, MfValueEntry *entry, int depth);

void RelocateRecordPointers(const FuzzCopy &copy, MfValueEntry *entry, uint8_t *record, int depth)
{
    switch (entry->Source) {
    case MF_SOURCE_SM_QUERY:
        if (copy.Holds(record, sizeof(MfSmQueryRecord))) {
            RelocateEntry(copy, &reinterpret_cast<MfSmQueryRecord *>(record)->Key, depth + 1);
        }
        break;
    case MF_SOURCE_LITERAL:
        copy.Relocate(&reinterpret_cast<MfLiteralRecord *>(record)->Data);
        break;
    case MF_SOURCE_INLINE_DFA:
        copy.Relocate(&reinterpret_cast<MfInlineDfaRecord *>(record)->Dfa);
        break;
    case MF_SOURCE_CHANNEL_DFA: {
        auto *fallback =
            const_cast<uint8_t *>(copy.Relocate(&reinterpret_cast<MfChannelDfaRecord *>(record)->Default));
        if (fallback != nullptr && copy.Holds(fallback, sizeof(MfInlineDfaRecord))) {
            copy.Relocate(&reinterpret_cast<MfInlineDfaRecord *>(fallback)->Dfa);
        }
        break;
    }
    case MF_SOURCE_CM_QUERY: {
        auto *query = reinterpret_cast<MfCmQueryRecord *>(record);
        if (!copy.Holds(query, sizeof(*query))) {
            break;
        }
        auto *parameters =
            reinterpret_cast<MfValueEntry *>(const_cast<uint8_t *>(copy.Relocate(&query->Parameters)));
        for (uint32_t i = 0; parameters != nullptr && i < query->ParameterCount &&
                             copy.Holds(&parameters[i], sizeof(MfValueEntry));
             i++) {
            RelocateEntry(copy, &parameters[i], depth + 1);
        }
        break;
    }
    default:
        break;
    }
}

void RelocateEntry(const FuzzCopy &copy, MfValueEntry *entry, int depth)
{
    auto *record = const_cast<uint8_t *>(copy.Relocate(&entry->Record));
    // Records are relocated once: a second visit would read a pointer as an offset.
    if (record == nullptr || depth > 2 || !copy.Holds(record, sizeof(MfCmQueryRecord))) {
        return;
    }
    RelocateRecordPointers(copy, entry, record, depth);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < MfConfigSize(1)) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    std::memcpy(bytes.get(), data, size);
    const FuzzCopy copy{bytes.get(), size};
    auto *config = reinterpret_cast<MfConfig *>(bytes.get());
    for (uint32_t i = 0; i < config->ValueCount && i < MF_MAX_VALUE_COUNT &&
                         copy.Holds(&config->Values[i], sizeof(MfValueEntry));
         i++) {
        RelocateEntry(copy, &config->Values[i], 0);
    }
    BlockCheckEnvironment environment;
    environment.Blob = ConfigBlobRange(bytes.get(), size);
    if (QV_FAILED(CheckMultiFilterConfig(bytes.get(), size, environment))) {
        return 0;
    }
    NoFields event;
    DispatchContext dispatch{nullptr, nullptr};
    const MfEvaluation evaluation{nullptr, nullptr, &dispatch, &event};
    std::array<MfValue, MF_MAX_VALUE_COUNT> values;
    for (uint32_t i = 0; i < config->ValueCount; i++) {
        const MfValueEntry &entry = config->Values[i];
        if (entry.Source == MF_SOURCE_FIELD || entry.Source == MF_SOURCE_FIELD_AS_STRING ||
            entry.Source == MF_SOURCE_CM_QUERY || entry.Source == MF_SOURCE_SM_QUERY) {
            // These need a bus, a model or correlators: absent here.
            values[i] = MfValue{};
            values[i].Status = STATUS_NOT_FOUND;
            continue;
        }
        MfExtractData(evaluation, entry, &values[i]);
    }
    uint8_t result = 0;
    MfEvaluateFilterOperation(config->Operation, values.data(), config->ValueCount, &result);
    for (uint32_t i = 0; i < config->ValueCount; i++) {
        MfReleaseValue(&values[i]);
    }
    return 0;
}
