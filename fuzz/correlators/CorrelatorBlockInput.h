// A correlator configuration block read from fuzzer input: the block followed by whatever its
// pointers lead to. Each pointer slot holds an offset into the input (0: null); slots are relocated
// record by record where the record lies inside the input; a record outside keeps its raw offset,
// which the block's check must refuse without following it.
#pragma once

#include <cstdint>
#include <cstring>

#include "CorrelatorConfig.h"

namespace CorrelatorBlockInput {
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

inline void RelocateIndex(const Input &input, IndexSpecification &index)
{
    input.Relocate(&index.IndexFieldIds, index.IndexFieldCount);
    input.Relocate(&index.DataFieldIds, index.DataFieldCount);
    input.Relocate(&index.Lookup.Dimensions, index.Lookup.DimensionCount);
    WildCardLookupSpecification *lookups = input.Relocate(&index.WildCardLookups, index.WildCardLookupCount);
    for (uint16_t i = 0; lookups != nullptr && i < index.WildCardLookupCount; i++) {
        input.Relocate(&lookups[i].Dimensions, lookups[i].DimensionCount);
    }
}

inline void RelocateRollup(const Input &input, RollupSpecification &rollup)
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

inline void RelocateContainer(const Input &input, ContainerSpecification &container)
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

// The block at the start of the input, relocated; null when the input is shorter than its header.
// A slot reached twice already holds an address, which is no offset into the input: it stays.
inline CorrelatorConfig *Relocate(uint8_t *start, size_t size)
{
    if (size < sizeof(CorrelatorConfig)) {
        return nullptr;
    }
    Input input = {start, size};
    auto *config = reinterpret_cast<CorrelatorConfig *>(start);
    ContainerSpecification *containers = input.Relocate(&config->Specifications, config->SpecificationCount);
    for (uint16_t i = 0; containers != nullptr && i < config->SpecificationCount; i++) {
        RelocateContainer(input, containers[i]);
    }
    return config;
}
} // namespace CorrelatorBlockInput
