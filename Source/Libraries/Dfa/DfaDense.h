// A single DFA's steps over string symbols laid out as one table, built once when a DFA is taken
// (a channel file, a configuration block): a row per state a run can reach, a column per symbol
// class that some entry names and one for every other class, each cell the step's outcome. A step
// then reads one cell instead of scanning the state's entry list; a run gives the same results
// with the table as without. Separators and states the table has no row for step from the entry
// lists as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Dfa.h"

// Tables larger than this are not built: their DFA runs from its entry lists.
inline constexpr size_t DFA_DENSE_MAX_BYTES = size_t(4) << 20;

struct DfaDenseTable {
    // A cell's outcome (bits 30-31). Moved: the next state's row, as the index of its first cell,
    // in bits 0-29. Program: the transition program's index in bits 0-15.
    enum Outcome : uint32_t { Moved = 0, Program = 1, Settled = 2, Died = 3 };
    static constexpr uint32_t NoRow = 0xFFFFFFFF;

    const DfaHeader *Dfa; // the DFA the table was built from
    uint32_t ColumnCount;
    uint32_t StateLimit; // RowOf covers the state numbers below it
    const uint32_t *Cells;
    const uint32_t *RowOf;   // a state's row (the index of its first cell), or NoRow
    const uint16_t *StateOf; // a row's state, by row number
    uint8_t ColumnOf[256];   // a symbol class's column

    uint32_t Row(uint16_t state) const { return state < StateLimit ? RowOf[state] : NoRow; }
    uint16_t State(uint32_t row) const { return StateOf[row / ColumnCount]; }
};

// The table of a single DFA that passed validation, in one pool block; null for a multi DFA, a
// table above DFA_DENSE_MAX_BYTES or when the pool refused it (logged).
DfaDenseTable *DfaBuildDenseTable(const DfaHeader *dfa);
void DfaFreeDenseTable(DfaDenseTable *table);
