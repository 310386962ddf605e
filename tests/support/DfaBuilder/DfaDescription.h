// A compiled DFA described in terms a test can read: states with their transitions, symbol
// ranges, accept values, capture programs. DfaBlobWriter turns it into the blob layout; state
// and program numbers here are logical and are mapped to entry and instruction indexes there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace DfaBuild {

enum class InputKind : uint8_t { Utf16 = 0x00, Unicode = 0x40, Binary = 0x80 };

// A transition target, program end or state reference that leads nowhere.
inline constexpr uint16_t Dead = 0xFFFF;

// Symbols Low <= x < High (High 0: no upper bound) map to Value: a class directly when its high
// byte is 0xFF, else the class-table entry Value + (x - Low).
struct Range {
    uint32_t Low;
    uint32_t High;
    uint16_t Value;
};
inline Range ClassRange(uint32_t low, uint32_t high, uint8_t cls)
{
    return {low, high, uint16_t(0xFF00 | cls)};
}
inline Range TableRange(uint32_t low, uint32_t high, uint16_t tableIndex)
{
    return {low, high, tableIndex};
}

struct Transition {
    enum class Kind : uint8_t { OnClass, Default, Accept };
    Kind kind;
    uint8_t cls;
    // A state, a program (when program is set) or, for Accept without a program, the result.
    uint16_t target;
    bool program;
};
inline Transition On(uint8_t cls, uint16_t state)
{
    return {Transition::Kind::OnClass, cls, state, false};
}
inline Transition OnProgram(uint8_t cls, uint16_t program)
{
    return {Transition::Kind::OnClass, cls, program, true};
}
inline Transition Default(uint16_t state)
{
    return {Transition::Kind::Default, 0, state, false};
}
inline Transition DefaultProgram(uint16_t program)
{
    return {Transition::Kind::Default, 0, program, true};
}
inline Transition Accept(uint16_t value)
{
    return {Transition::Kind::Accept, 0, value, false};
}
inline Transition AcceptProgram(uint16_t program)
{
    return {Transition::Kind::Accept, 0, program, true};
}

struct State {
    std::vector<Transition> transitions;
};

struct Instruction {
    uint8_t operation;
    uint8_t a;
    uint8_t b;
    auto operator<=>(const Instruction &) const = default;
};
inline Instruction CopyBank(uint8_t from, uint8_t to)
{
    return {0, from, to};
}
// Captures are numbered from 1 here, as in the instruction.
inline Instruction CaptureStart(uint8_t bank, uint8_t capture)
{
    return {1, bank, capture};
}
inline Instruction CaptureEnd(uint8_t bank, uint8_t capture)
{
    return {2, bank, capture};
}
// which 1, 2, 3: bits 16-31, 32-47, 48-63 of the state word.
inline Instruction SetBits(uint8_t which, uint16_t value)
{
    return {uint8_t(3 + which), uint8_t(value), uint8_t(value >> 8)};
}

// A program: its body, then the end instruction whose operand is the next state (a logical
// state, mapped by the writer) or, for end-of-input programs, the low 16 bits of the result.
struct Program {
    std::vector<Instruction> body;
    uint16_t end;
    bool endIsState;
};
inline Program ProgramToState(std::vector<Instruction> body, uint16_t state)
{
    return {std::move(body), state, true};
}
inline Program ProgramResult(std::vector<Instruction> body, uint16_t value)
{
    return {std::move(body), value, false};
}

struct Description {
    uint16_t version = 5;
    InputKind kind = InputKind::Utf16;
    bool backwards = false;
    // Versions 3-5 only; without it a state is addressed by its first entry's index.
    bool stateIndexTable = true;
    bool separatorIsClass = false;
    // Runs program 0 before the first symbol.
    bool initialProgram = false;
    uint8_t flagsHigh = 0;
    uint8_t captureCount = 0;
    uint8_t banksPerCapture = 0;
    // Sorted and disjoint; the writer lays them out as the implicit search tree.
    std::vector<Range> ranges;
    std::vector<uint8_t> classTable;
    // State 0 starts the run.
    std::vector<State> states;
    std::vector<Program> programs;
};

// Where the writer put each table, so tests can damage one on purpose.
struct Layout {
    size_t rangeTree = 0;
    size_t classTable = 0;
    size_t stateIndex = 0;
    size_t transitions = 0;
    size_t instructions = 0;
    std::vector<uint32_t> firstEntry;   // per state
    std::vector<uint32_t> programStart; // per program, instruction index
};

struct MultiDescription {
    uint16_t version = 5;
    InputKind kind = InputKind::Utf16;
    bool combine = false;
    // Writes the gated form even when there are no gates.
    bool gated = false;
    std::vector<std::vector<uint8_t>> gates;
    std::vector<std::vector<uint8_t>> members;
};

} // namespace DfaBuild
