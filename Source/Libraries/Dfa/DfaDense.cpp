/*
 * Turns a single DFA's entry lists into a grid of 32-bit cells, one per reachable state and class
 * column. The build extracts the header, lets Reach number the states found from state 0, gives
 * each class that an entry names its own column, and takes the content of every cell from
 * DfaChoose. The scratch arrays of Reach are released on every return through PoolBlock, while the
 * finished table passes to the caller, who releases it with DfaFreeDenseTable. A null result
 * covers a DFA that does not qualify as well as a failed allocation.
 */
#include "DfaDense.h"

#include <algorithm>
#include <memory>
#include <new>

#include "DfaClassify.h"
#include "DfaMachine.h"
#include "Pool.h"
#include "Trace.h"

using namespace DfaFormat;

namespace {
constexpr uint32_t POOL_TAG_DFA_DENSE = PoolTag("DfaD");
// One slot for each 16-bit value, so a uint16_t state can index the scratch arrays without a range
// test.
constexpr uint32_t STATE_NUMBERS = 0x10000;

struct PoolFree {
    void operator()(void *block) const { FreePool(block, POOL_TAG_DFA_DENSE); }
};
template <class T> using PoolBlock = std::unique_ptr<T[], PoolFree>;

// The elements are raw pool memory with no constructor run, so they have to be written before they
// are read. A failed allocation gives an empty PoolBlock.
template <class T> PoolBlock<T> AllocateArray(size_t count)
{
    return PoolBlock<T>(static_cast<T *>(AllocatePool(PagedPool, count * sizeof(T), POOL_TAG_DFA_DENSE)));
}

// The state a transition program ends in when its instructions all run (as validation proved of
// the programs a run can reach), DeadTarget for one that stops the run.
uint16_t ProgramEnd(const DfaInfo &info, uint16_t index)
{
    // The index is widened to 32 bits so that counting past 65535 does not wrap to 0. Instruction
    // 5 starts at byte 15; if its bytes are 3, 0x12, 0x01, it is an OpEnd and the result is state
    // 0x0112.
    for (uint32_t i = index; info.Instructions != nullptr; i++) {
        const uint8_t *instruction = info.Instructions + InstructionSize * size_t(i);
        switch (instruction[0]) {
        case OpEnd:
            return uint16_t(instruction[1] | instruction[2] << 8);
        case OpCopyBank:
        case OpCaptureStart:
        case OpCaptureEnd:
        case OpSetBits16:
        case OpSetBits32:
        case OpSetBits48:
            continue;
        default:
            return DeadTarget;
        }
    }
    return DeadTarget;
}

// The states a run can reach from state 0, in the order found, each given the next row; and
// which classes the entries of their lists name.
class Reach {
public:
    // Has to succeed before Walk, which begins with the row that Add(0) creates here.
    bool Start()
    {
        m_RowOf = AllocateArray<uint16_t>(STATE_NUMBERS);
        m_Order = AllocateArray<uint16_t>(STATE_NUMBERS);
        if (m_RowOf == nullptr || m_Order == nullptr) {
            return false;
        }
        // Only the map needs a fill, since Add reads it to tell new states from known ones;
        // m_Order is read only below m_Rows.
        std::fill_n(m_RowOf.get(), STATE_NUMBERS, NoState);
        Add(0);
        return true;
    }

    // m_Order is both the result and the work queue: Add raises m_Rows while the loop runs, and
    // the walk ends because a state is added only once. If state 0 leads to 7 and then 3, rows 0,
    // 1 and 2 belong to states 0, 7 and 3.
    void Walk(const DfaInfo &info)
    {
        for (uint32_t row = 0; row < m_Rows; row++) {
            // Nothing but EntryLast ends this loop, so a list has to carry it.
            for (const uint8_t *at = DfaFirstEntry(info, m_Order[row]);; at += EntrySize) {
                const DfaEntry entry = DfaReadEntry(at);
                if ((entry.Flags & EntryAccept) == 0) {
                    // A default entry names no class, and the OR keeps it from clearing a class
                    // that an earlier entry named.
                    m_Named[entry.Class] = m_Named[entry.Class] || (entry.Flags & EntryDefault) == 0;
                    const uint16_t target =
                        (entry.Flags & EntryProgram) ? ProgramEnd(info, entry.Target) : entry.Target;
                    Add(target);
                }
                if (entry.Flags & EntryLast) {
                    break;
                }
            }
        }
    }

    uint32_t Rows() const { return m_Rows; }
    uint32_t StateLimit() const { return m_StateLimit; }
    uint16_t StateOf(uint32_t row) const { return m_Order[row]; }
    // The state's row number, or NoState.
    uint16_t RowOf(uint16_t state) const { return m_RowOf[state]; }
    static constexpr uint16_t NoState = 0xFFFF;
    bool Named(uint8_t symbolClass) const { return m_Named[symbolClass]; }

private:
    // Every state but DeadTarget fits a row number below NoState.
    void Add(uint16_t state)
    {
        if (state == DeadTarget || m_RowOf[state] != NoState) {
            return;
        }
        m_RowOf[state] = uint16_t(m_Rows);
        m_Order[m_Rows++] = state;
        m_StateLimit = std::max<uint32_t>(m_StateLimit, state + 1u);
    }

    PoolBlock<uint16_t> m_RowOf;
    PoolBlock<uint16_t> m_Order;
    uint32_t m_Rows = 0;
    uint32_t m_StateLimit = 0;
    bool m_Named[256] = {};
};

size_t AlignUp(size_t size, size_t alignment)
{
    return (size + alignment - 1) / alignment * alignment;
}
} // namespace

DfaDenseTable *DfaBuildDenseTable(const DfaHeader *dfa)
{
    const auto *base = reinterpret_cast<const uint8_t *>(dfa);
    // A multi header has counts where the single header has its own fields, so it is turned away
    // before DfaExtractData reads them. The flag bit counts only from version 3 on.
    if (Load16(base + OffVersion) >= MultiVersion && (base[OffFlags] & FlagMulti)) {
        return nullptr;
    }
    DfaInfo info;
    if (QV_FAILED(DfaExtractData(dfa, &info))) {
        return nullptr;
    }
    Reach reach;
    if (!reach.Start()) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not allocate the scratch space of a Dfa table: %!STATUS!",
                 STATUS_INSUFFICIENT_RESOURCES);
        return nullptr;
    }
    reach.Walk(info);
    // Column 0 stands for every class no entry names: only default entries take those.
    DfaDenseTable layout = {};
    // With all 256 classes named, the last write below lands on index 256, hence the extra slot.
    // In the usual case, if only classes 1 and 4 are named, they get columns 1 and 2, and class 0
    // represents column 0.
    uint8_t representative[257] = {};
    bool otherSeen = false;
    uint32_t columns = 1;
    for (uint32_t symbolClass = 0; symbolClass < 256; symbolClass++) {
        if (reach.Named(uint8_t(symbolClass))) {
            layout.ColumnOf[symbolClass] = uint8_t(columns);
            representative[columns++] = uint8_t(symbolClass);
        } else if (!otherSeen) {
            representative[0] = uint8_t(symbolClass);
            otherSeen = true;
        }
    }
    if (columns > 256) {
        // Every class is named: a column of 256 does not fit a byte, and column 0 is never read.
        return nullptr;
    }
    const size_t cellsAt = AlignUp(sizeof(DfaDenseTable), alignof(uint32_t));
    const size_t cellCount = size_t(reach.Rows()) * columns;
    const size_t rowsAt = cellsAt + cellCount * sizeof(uint32_t);
    const size_t statesAt = rowsAt + size_t(reach.StateLimit()) * sizeof(uint32_t);
    const size_t bytes = statesAt + size_t(reach.Rows()) * sizeof(uint16_t);
    // The limit also keeps row indexes clear of the outcome bits: 4 MiB holds at most 1,048,576
    // cells, well within the 30 bits of a Moved cell.
    if (bytes > DFA_DENSE_MAX_BYTES) {
        return nullptr;
    }
    auto *block = static_cast<uint8_t *>(AllocatePool(PagedPool, bytes, POOL_TAG_DFA_DENSE));
    if (block == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_SHARED, "Could not allocate a Dfa table of %Iu bytes: %!STATUS!", bytes,
                 STATUS_INSUFFICIENT_RESOURCES);
        return nullptr;
    }
    auto *cells = reinterpret_cast<uint32_t *>(block + cellsAt);
    auto *rowOf = reinterpret_cast<uint32_t *>(block + rowsAt);
    auto *stateOf = reinterpret_cast<uint16_t *>(block + statesAt);
    // This map has to be complete before the cells are filled, because Moved cells are copied out
    // of it. With 3 columns, row 2 is stored as 6.
    for (uint32_t state = 0; state < reach.StateLimit(); state++) {
        const uint16_t row = reach.RowOf(uint16_t(state));
        rowOf[state] = row != Reach::NoState ? row * columns : DfaDenseTable::NoRow;
    }
    const uint8_t separatorClass = DfaSeparatorClass(info);
    for (uint32_t row = 0; row < reach.Rows(); row++) {
        const uint16_t state = reach.StateOf(row);
        stateOf[row] = state;
        const uint8_t *first = DfaFirstEntry(info, state);
        for (uint32_t column = 0; column < columns; column++) {
            const DfaChoice choice = DfaChoose(first, state, representative[column], true, separatorClass);
            uint32_t cell = uint32_t(DfaDenseTable::Died) << 30;
            switch (choice.Kind) {
            case DfaChoice::Move:
                // Moved is 0, so the row index is already a complete cell.
                cell = rowOf[choice.Target];
                break;
            case DfaChoice::Program:
                // Program 5 becomes the cell 0x40000005.
                cell = uint32_t(DfaDenseTable::Program) << 30 | choice.Target;
                break;
            case DfaChoice::Settle:
                cell = uint32_t(DfaDenseTable::Settled) << 30;
                break;
            case DfaChoice::Die:
                break;
            }
            cells[row * columns + column] = cell;
        }
    }
    // The copy brings ColumnOf into the block. The table sits at the block's start and its
    // pointers lead into the same block, so one free releases everything.
    auto *table = new (block) DfaDenseTable(layout);
    table->Dfa = dfa;
    table->ColumnCount = columns;
    table->StateLimit = reach.StateLimit();
    table->Cells = cells;
    table->RowOf = rowOf;
    table->StateOf = stateOf;
    return table;
}

void DfaFreeDenseTable(DfaDenseTable *table)
{
    if (table != nullptr) {
        FreePool(table, POOL_TAG_DFA_DENSE);
    }
}
