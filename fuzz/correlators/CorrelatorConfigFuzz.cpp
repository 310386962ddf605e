// Input: a correlator configuration block followed by whatever its pointers lead to. Each pointer
// slot holds an offset into the input (0: null); the input is copied into a heap block of exactly
// its size, which is the configuration the check is given, so AddressSanitizer reports any access
// past it. Slots are relocated record by record where the record lies inside the input; a record
// outside keeps its raw offset, which the check must refuse without following it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "CorrelatorChecks.h"
#include "CorrelatorConfig.h"

namespace {
struct Input {
    uint8_t *Start;
    size_t Size;

    template <class T> bool Holds(const T *array, size_t count) const
    {
        const auto at = reinterpret_cast<uintptr_t>(array);
        const auto start = reinterpret_cast<uintptr_t>(Start);
        return count == 0 || (array != nullptr && at >= start && at - start <= Size &&
                              (Size - (at - start)) / sizeof(T) >= count);
    }
    // The slot's offset as a pointer into the input (null for 0); the array it names when it lies
    // inside the input, else null.
    template <class T> T *Relocate(ConfigPointer<T> *slot, size_t count) const
    {
        uint64_t offset = 0;
        std::memcpy(&offset, slot->Bytes, sizeof(offset));
        if (offset == 0 || offset >= Size) {
            return nullptr;
        }
        auto *array = reinterpret_cast<T *>(Start + offset);
        slot->Set(array);
        return Holds(array, count) ? array : nullptr;
    }
};

void RelocateIndex(const Input &input, IndexSpecification &index)
{
    input.Relocate(&index.IndexFieldIds, index.IndexFieldCount);
    input.Relocate(&index.DataFieldIds, index.DataFieldCount);
    input.Relocate(&index.Lookup.Dimensions, index.Lookup.DimensionCount);
    WildCardLookupSpecification *lookups = input.Relocate(&index.WildCardLookups, index.WildCardLookupCount);
    for (uint16_t i = 0; lookups != nullptr && i < index.WildCardLookupCount; i++) {
        input.Relocate(&lookups[i].Dimensions, lookups[i].DimensionCount);
    }
}

void RelocateRollup(const Input &input, RollupSpecification &rollup)
{
    input.Relocate(&rollup.DimensionRollups, rollup.DimensionRollupCount);
    input.Relocate(&rollup.FieldRollups, rollup.FieldRollupCount);
    input.Relocate(&rollup.CorrelatorRollups, rollup.CorrelatorRollupCount);
    ParameterRollupSpecification *parameters =
        input.Relocate(&rollup.ParameterRollups, rollup.ParameterRollupCount);
    for (uint16_t i = 0; parameters != nullptr && i < rollup.ParameterRollupCount; i++) {
        RollupValue *values = input.Relocate(&parameters[i].Values, parameters[i].ValueCount);
        for (uint16_t v = 0; values != nullptr && v < parameters[i].ValueCount; v++) {
            input.Relocate(&values[v].Data, values[v].Length);
        }
    }
}

void RelocateContainer(const Input &input, ContainerSpecification &container)
{
    IndexSpecification *indexes =
        input.Relocate(&container.IndexSpecifications, container.IndexSpecificationCount);
    for (uint16_t i = 0; indexes != nullptr && i < container.IndexSpecificationCount; i++) {
        RelocateIndex(input, indexes[i]);
    }
    input.Relocate(&container.TransitionMatrix, size_t(container.StateCount) * container.ColumnCount);
    ActionList *lists = input.Relocate(&container.ActionLists, container.ActionListCount);
    for (uint16_t i = 0; lists != nullptr && i < container.ActionListCount; i++) {
        input.Relocate(&lists[i].Actions, lists[i].ActionCount);
    }
    RollupSpecification *rollups = input.Relocate(&container.Rollups, container.RollupCount);
    for (uint16_t i = 0; rollups != nullptr && i < container.RollupCount; i++) {
        RelocateRollup(input, rollups[i]);
    }
    input.Relocate(&container.Timers, container.TimerCount);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(CorrelatorConfig)) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), data, size);
    Input input = {copy.get(), size};
    auto *config = reinterpret_cast<CorrelatorConfig *>(copy.get());
    // A slot reached twice already holds an address, which is no offset into the input: it stays.
    ContainerSpecification *containers = input.Relocate(&config->Specifications, config->SpecificationCount);
    for (uint16_t i = 0; containers != nullptr && i < config->SpecificationCount; i++) {
        RelocateContainer(input, containers[i]);
    }
    BlockCheckEnvironment environment;
    environment.Blob = ConfigBlobRange(copy.get(), size);
    CheckCorrelatorBlock(copy.get(), size, environment);
    return 0;
}
