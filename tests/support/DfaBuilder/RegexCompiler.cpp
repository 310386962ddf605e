/*
 * Compiles a pattern in stages that hand their results on by index. Parser turns the text into a
 * vector of nodes, Nfa expands those into states joined by epsilon moves, and CompileRegex cuts
 * the alphabet into symbol classes and runs the subset construction over them. For each new DFA
 * state, Derive finds the threads that survive and AssignBanks picks their memory banks and emits
 * the instructions that fill them. A backwards compile reverses the node tree after parsing and
 * before the NFA is built. Patterns that cannot be compiled leave by std::invalid_argument, so no
 * partial description is returned.
 */
#include "RegexCompiler.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace DfaBuild {
namespace {

// Inclusive symbol intervals, sorted and merged.
using IntervalSet = std::vector<std::pair<uint32_t, uint32_t>>;

// Joins intervals that touch as well as those that overlap: a-c and d-f become a-f, because 'd' <=
// 'c' + 1. Symbols come from Decode or a two-digit escape and have at most 21 bits, so the + 1
// cannot wrap.
IntervalSet Normalize(IntervalSet set)
{
    std::sort(set.begin(), set.end());
    IntervalSet out;
    for (auto [lo, hi] : set) {
        if (!out.empty() && lo <= out.back().second + 1) {
            out.back().second = std::max(out.back().second, hi);
        } else {
            out.push_back({lo, hi});
        }
    }
    return out;
}

// Collects the gaps between intervals, so the input has to be sorted and disjoint, as Normalize
// leaves it. With maxSymbol 0xFF, the set 0x30-0x39 gives 0x00-0x2F and 0x3A-0xFF; an empty set
// gives the whole alphabet.
IntervalSet Complement(const IntervalSet &set, uint32_t maxSymbol)
{
    IntervalSet out;
    uint32_t next = 0;
    for (auto [lo, hi] : set) {
        if (lo > next) {
            out.push_back({next, lo - 1});
        }
        next = hi + 1;
    }
    // When the last interval ends at maxSymbol, next is already maxSymbol + 1 and there is no tail
    // to add.
    if (next <= maxSymbol) {
        out.push_back({next, maxSymbol});
    }
    return out;
}

// One node of the syntax tree. The kids are indices into Parser::nodes and not pointers, so they
// stay valid while that vector grows. Only Set uses set, and only Repeat uses min and max.
struct Node {
    enum Type { Set, Concat, Alt, Repeat, Group } type;
    IntervalSet set;
    std::vector<int> kids;
    int min = 0;
    int max = 0;     // -1: unbounded
    int capture = 0; // Group: the capture's number, from 1
};

// A recursive descent parser whose call nesting gives the precedence: Alternation calls
// Concatenation, which calls Repetition, which calls Atom, and Atom goes back to Alternation for a
// group. Each returns the index of the node it made.
class Parser {
public:
    Parser(std::string_view pattern, InputKind kind) : kind_(kind)
    {
        maxSymbol_ = kind == InputKind::Unicode ? 0x10FFFF : kind == InputKind::Utf16 ? 0xFFFF : 0xFF;
        Decode(pattern);
    }

    std::vector<Node> nodes;
    int captures = 0;

    int Parse()
    {
        int root = Alternation();
        // Concatenation stops only at the end, '|' or ')', and Alternation consumes each '|', so
        // any text left here starts with a ')' that no group opened.
        if (pos_ != text_.size()) {
            Fail("unbalanced ')'");
        }
        return root;
    }

private:
    // Being noreturn, it also ends switch cases: the quantifier cases in Atom never run on into
    // the default case.
    [[noreturn]] void Fail(const char *what) { throw std::invalid_argument(what); }

    void Decode(std::string_view pattern)
    {
        for (size_t i = 0; i < pattern.size();) {
            uint8_t b = uint8_t(pattern[i]);
            // The lead byte gives the sequence length. A byte from 0x80 to 0xBF cannot start a
            // sequence, so it gets 0 and is refused.
            int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
            if (n == 0 || i + n > pattern.size()) {
                Fail("pattern is not UTF-8");
            }
            // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
            // three, 0x07 for four. For C3 A9 this gives 3, and the loop then makes 3 << 6 | 0x29
            // = 0xE9.
            uint32_t cp = n == 1 ? b : b & (0x7F >> n);
            for (int k = 1; k < n; k++) {
                cp = cp << 6 | (uint8_t(pattern[i + k]) & 0x3F);
            }
            text_.push_back(cp);
            i += n;
        }
    }

    bool AtEnd() const { return pos_ >= text_.size(); }
    // Reads without a bounds check, so callers test AtEnd first or compare pos_ with the size.
    uint32_t Peek() const { return text_[pos_]; }

    // Nodes are only appended, so a returned index keeps naming the same node for the parser's
    // lifetime.
    int Add(Node node)
    {
        nodes.push_back(std::move(node));
        return int(nodes.size() - 1);
    }

    // Every Set node is made here, which makes this the one place where symbols are checked
    // against the input kind. In Binary, U+00E9 passes as the byte 0xE9, while U+20AC is refused.
    int SetNode(IntervalSet set)
    {
        for (auto [lo, hi] : set) {
            if (hi > maxSymbol_ || lo > hi) {
                Fail("symbol out of range for the input kind");
            }
        }
        return Add({Node::Set, Normalize(std::move(set)), {}});
    }

    // A literal code point as one symbol, or as a surrogate pair for UTF-16 units.
    int Literal(uint32_t cp)
    {
        // U+1F600 less 0x10000 is 0xF600. Its upper bits, 0x3D, give the high unit 0xD83D, and its
        // lower ten bits, 0x200, give the low unit 0xDE00.
        if (kind_ == InputKind::Utf16 && cp > 0xFFFF) {
            uint32_t high = 0xD800 + ((cp - 0x10000) >> 10);
            uint32_t low = 0xDC00 + ((cp - 0x10000) & 0x3FF);
            return Add({Node::Concat, {}, {SetNode({{high, high}}), SetNode({{low, low}})}});
        }
        return SetNode({{cp, cp}});
    }

    int Alternation()
    {
        std::vector<int> kids{Concatenation()};
        while (!AtEnd() && Peek() == '|') {
            pos_++;
            kids.push_back(Concatenation());
        }
        // A lone branch is returned as it is, so an Alt node has at least two kids.
        return kids.size() == 1 ? kids[0] : Add({Node::Alt, {}, kids});
    }

    // An empty branch, as in "a|" or "()", yields a Concat without kids, which Nfa::Build turns
    // into a plain epsilon move that matches the empty string.
    int Concatenation()
    {
        std::vector<int> kids;
        while (!AtEnd() && Peek() != '|' && Peek() != ')') {
            kids.push_back(Repetition());
        }
        return kids.size() == 1 ? kids[0] : Add({Node::Concat, {}, kids});
    }

    int Number()
    {
        int value = 0;
        bool any = false;
        while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
            value = value * 10 + int(Peek() - '0');
            // Tested after each digit, so value is at most 1000 before the next multiplication and
            // the int cannot overflow however many digits follow.
            if (value > 1000) {
                Fail("repeat count too large");
            }
            pos_++;
            any = true;
        }
        if (!any) {
            Fail("repeat count expected");
        }
        return value;
    }

    // Loops so that stacked quantifiers nest, each wrapping the node before it. "a+?" is therefore
    // an optional "a+", not a lazy repeat.
    int Repetition()
    {
        int atom = Atom();
        while (!AtEnd()) {
            int min, max;
            uint32_t c = Peek();
            if (c == '*' || c == '+' || c == '?') {
                pos_++;
                min = c == '+' ? 1 : 0;
                max = c == '?' ? 1 : -1;
            } else if (c == '{') {
                pos_++;
                min = max = Number();
                if (!AtEnd() && Peek() == ',') {
                    pos_++;
                    // "{3}" leaves min and max at 3, "{3,}" sets max to -1 and "{3,5}" reads 5.
                    // "{,5}" has already failed, since Number needs a digit.
                    max = (!AtEnd() && Peek() == '}') ? -1 : Number();
                }
                if (AtEnd() || Peek() != '}' || (max != -1 && max < min)) {
                    Fail("malformed repeat");
                }
                pos_++;
            } else {
                break;
            }
            atom = Add({Node::Repeat, {}, {atom}, min, max});
        }
        return atom;
    }

    // The set an escape names, or a single literal symbol.
    IntervalSet Escape()
    {
        if (AtEnd()) {
            Fail("trailing backslash");
        }
        uint32_t c = text_[pos_++];
        const IntervalSet digits{{'0', '9'}};
        const IntervalSet word{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        // The first interval runs from 9 to 13 and so takes in line feed, vertical tab and form
        // feed along with tab and carriage return.
        const IntervalSet space{{'\t', '\r'}, {' ', ' '}};
        switch (c) {
        case 'd':
            return digits;
        case 'w':
            return word;
        case 's':
            return space;
        case 'D':
            // The negated escapes depend on the input kind: the complement ends at 0xFF for
            // Binary, at 0xFFFF for Utf16 and at 0x10FFFF for Unicode.
            return Complement(digits, maxSymbol_);
        case 'W':
            return Complement(word, maxSymbol_);
        case 'S':
            return Complement(space, maxSymbol_);
        case 'n':
            return {{'\n', '\n'}};
        case 'r':
            return {{'\r', '\r'}};
        case 't':
            return {{'\t', '\t'}};
        case 'x': {
            uint32_t v = 0;
            for (int k = 0; k < 2; k++) {
                if (AtEnd()) {
                    Fail("short \\x escape");
                }
                uint32_t h = text_[pos_++];
                // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11; 16
                // marks a character that is no hex digit. "\x4B" becomes 4 * 16 + 11 = 75.
                uint32_t digit = h >= '0' && h <= '9'                     ? h - '0'
                                 : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10
                                                                          : 16;
                if (digit == 16) {
                    Fail("bad \\x escape");
                }
                v = v * 16 + digit;
            }
            return {{v, v}};
        }
        default:
            // Any other character stands for itself, which covers the metacharacters and also
            // letters without a meaning of their own, such as "\q".
            return {{c, c}};
        }
    }

    int Class()
    {
        bool negate = !AtEnd() && Peek() == '^';
        if (negate) {
            pos_++;
        }
        IntervalSet set;
        // A ']' directly after "[" or "[^" is a literal, so "[]a]" matches ']' or 'a' and an empty
        // class cannot be written.
        bool first = true;
        while (true) {
            if (AtEnd()) {
                Fail("unterminated class");
            }
            uint32_t c = text_[pos_++];
            if (c == ']' && !first) {
                break;
            }
            first = false;
            IntervalSet item = c == '\\' ? Escape() : IntervalSet{{c, c}};
            bool single = item.size() == 1 && item[0].first == item[0].second;
            // A '-' makes a range only after a single symbol and when it is not the last thing in
            // the class. "[a-]" holds 'a' and '-', and "[\d-z]" holds the digits, '-' and 'z'.
            if (single && pos_ + 1 < text_.size() && Peek() == '-' && text_[pos_ + 1] != ']') {
                pos_++;
                uint32_t hi = text_[pos_++];
                if (hi == '\\') {
                    IntervalSet end = Escape();
                    if (end.size() != 1 || end[0].first != end[0].second) {
                        Fail("class range ends in a set");
                    }
                    hi = end[0].first;
                }
                if (hi < item[0].first) {
                    Fail("reversed class range");
                }
                item[0].second = hi;
            }
            set.insert(set.end(), item.begin(), item.end());
        }
        // Complement needs sorted, merged intervals, while the items so far are in the order they
        // were written, as in "[^xa-c]".
        set = Normalize(std::move(set));
        return SetNode(negate ? Complement(set, maxSymbol_) : set);
    }

    int Atom()
    {
        // Reading without a check is fine here: Concatenation enters only when a character is left
        // and it is neither '|' nor ')'.
        uint32_t c = text_[pos_++];
        switch (c) {
        case '(': {
            int capture = 0;
            if (pos_ + 1 < text_.size() && Peek() == '?' && text_[pos_ + 1] == ':') {
                pos_ += 2;
            } else {
                // The number is taken before the inside is parsed, so groups count by their
                // opening parenthesis: in "((a)b)" the outer group is 1 and the inner one 2.
                capture = ++captures;
            }
            int inner = Alternation();
            if (AtEnd() || Peek() != ')') {
                Fail("missing ')'");
            }
            pos_++;
            return capture == 0 ? inner : Add({Node::Group, {}, {inner}, 0, 0, capture});
        }
        case '[':
            return Class();
        case '.':
            // The dot takes every symbol of the input kind, line breaks included.
            return SetNode({{0, maxSymbol_}});
        case '\\': {
            IntervalSet set = Escape();
            // A single escaped symbol goes through Literal, so an escaped code point above U+FFFF
            // is split into surrogates just like an unescaped one.
            if (set.size() == 1 && set[0].first == set[0].second) {
                return Literal(set[0].first);
            }
            return SetNode(set);
        }
        case '*':
        case '+':
        case '?':
        case '{':
            Fail("repeat without operand");
        default:
            return Literal(c);
        }
    }

    InputKind kind_;
    uint32_t maxSymbol_;
    std::vector<uint32_t> text_;
    size_t pos_ = 0;
};

// Flips the kids of each Concat on every level, which is all a reversed language needs: "ab|cd"
// becomes "ba|dc". Surrogate pairs are Concat nodes too, so a backwards run meets the low unit
// first, as it should.
void Reverse(std::vector<Node> &nodes, int node)
{
    for (int kid : nodes[node].kids) {
        Reverse(nodes, kid);
    }
    if (nodes[node].type == Node::Concat) {
        std::reverse(nodes[node].kids.begin(), nodes[node].kids.end());
    }
}

// Thompson NFA: each state has epsilon moves and at most one move on a symbol set. An epsilon
// move may cross a tag: the start (2k) or end (2k + 1) of capture k + 1.
struct Epsilon {
    int to;
    int tag; // -1: none
};
// set is an index into Nfa::sets, with -1 for a state that reads nothing; next has a meaning only
// when set is not -1.
struct NfaState {
    std::vector<Epsilon> epsilon;
    int set = -1;
    int next = -1;
};

// Expands the tree into fragments with one entry and one exit state each. It keeps a reference to
// the node vector, which has to outlive it and stay unchanged during Build.
class Nfa {
public:
    explicit Nfa(const std::vector<Node> &nodes) : nodes_(nodes) {}

    std::vector<NfaState> states;
    std::vector<IntervalSet> sets;

    // Returns the entry and exit of the fragment for one node. The recursion grows states, so code
    // here holds indices and looks states up afresh after each nested Build; a reference kept
    // across that call would dangle.
    std::pair<int, int> Build(int node)
    {
        const Node &n = nodes_[node];
        switch (n.type) {
        case Node::Set: {
            auto [in, out] = Pair();
            states[in].set = int(sets.size());
            states[in].next = out;
            sets.push_back(n.set);
            return {in, out};
        }
        case Node::Concat: {
            auto [in, out] = Pair();
            int at = in;
            for (int kid : n.kids) {
                auto [kin, kout] = Build(kid);
                states[at].epsilon.push_back({kin, -1});
                at = kout;
            }
            states[at].epsilon.push_back({out, -1});
            return {in, out};
        }
        case Node::Alt: {
            auto [in, out] = Pair();
            for (int kid : n.kids) {
                auto [kin, kout] = Build(kid);
                states[in].epsilon.push_back({kin, -1});
                states[kout].epsilon.push_back({out, -1});
            }
            return {in, out};
        }
        // Repeats are unrolled, and every copy builds the kid again with new states and sets.
        // "a{2,4}" makes four copies: two in a row that must be read, then two that can each be
        // skipped by a move to out.
        case Node::Repeat: {
            auto [in, out] = Pair();
            int at = in;
            for (int i = 0; i < n.min; i++) {
                auto [kin, kout] = Build(n.kids[0]);
                states[at].epsilon.push_back({kin, -1});
                at = kout;
            }
            // The unbounded part is one more copy that loops back to its own entry. at stays in
            // front of it, so the move added after the branch lets it be skipped: "a*" is one
            // copy, "a+" is two.
            if (n.max == -1) {
                auto [kin, kout] = Build(n.kids[0]);
                states[at].epsilon.push_back({kin, -1});
                states[kout].epsilon.push_back({kin, -1});
                states[kout].epsilon.push_back({out, -1});
            } else {
                for (int i = n.min; i < n.max; i++) {
                    auto [kin, kout] = Build(n.kids[0]);
                    states[at].epsilon.push_back({kin, -1});
                    states[at].epsilon.push_back({out, -1});
                    at = kout;
                }
            }
            states[at].epsilon.push_back({out, -1});
            return {in, out};
        }
        case Node::Group: {
            auto [in, out] = Pair();
            auto [kin, kout] = Build(n.kids[0]);
            // The start tag lies on the way in and the end tag on the way out, so capture 1 has
            // tags 0 and 1 and capture 3 has tags 4 and 5.
            states[in].epsilon.push_back({kin, 2 * (n.capture - 1)});
            states[kout].epsilon.push_back({out, 2 * (n.capture - 1) + 1});
            return {in, out};
        }
        }
        throw std::logic_error("unknown node");
    }

private:
    std::pair<int, int> Pair()
    {
        states.resize(states.size() + 2);
        return {int(states.size() - 2), int(states.size() - 1)};
    }

    const std::vector<Node> &nodes_;
};

// Capture tags as bits: tag 2k is the start of capture k + 1, tag 2k + 1 its end.
using TagBits = uint32_t;

// A DFA state: the NFA states that can still read a symbol or accept, each with the memory bank
// holding the captures of the paths into it.
using Threads = std::vector<std::pair<int, int>>; // NFA state, bank; sorted by NFA state

// How a thread of the next state is made: the bank it comes from (-1: the unset captures of the
// start) and the tags its epsilon moves cross, written at the current position.
using Derivation = std::pair<int, TagBits>;

// The NFA states reached from the seeds (a state moved into, with its bank) over epsilon moves,
// those that can read a symbol or accept, with their derivations. Two paths into one state that
// derive its captures differently make the captures depend on which path a matcher prefers: the
// DFA cannot follow that, so it is refused.
std::map<int, Derivation> Derive(const std::vector<NfaState> &nfa, int accept,
                                 const std::vector<std::pair<int, int>> &seeds)
{
    std::map<int, Derivation> kept;
    // The key includes bank and tags, not just the state, so a state reached again with another
    // derivation is still expanded and a conflict behind it is found. Epsilon loops end, because
    // tags only gain bits and the banks come from the seeds.
    std::set<std::tuple<int, int, TagBits>> seen;
    std::vector<std::tuple<int, int, TagBits>> stack;
    for (auto [state, bank] : seeds) {
        stack.push_back({state, bank, 0});
    }
    while (!stack.empty()) {
        auto item = stack.back();
        stack.pop_back();
        if (!seen.insert(item).second) {
            continue;
        }
        auto [s, bank, tags] = item;
        if (nfa[s].set >= 0 || s == accept) {
            auto [at, added] = kept.emplace(s, Derivation{bank, tags});
            // "(a)|(a)" fails here: after the 'a', accept is reached from one bank with the end of
            // capture 1 and from another bank with the end of capture 2. Equal derivations over
            // different paths are no conflict.
            if (!added && at->second != Derivation{bank, tags}) {
                throw std::invalid_argument("the captures are not exact for a DFA");
            }
        }
        for (Epsilon e : nfa[s].epsilon) {
            stack.push_back({e.to, bank, tags | (e.tag >= 0 ? TagBits(1) << e.tag : 0)});
        }
    }
    return kept;
}

// Writes of the tags at the current position into a bank.
void AppendTagWrites(std::vector<Instruction> &body, uint8_t bank, TagBits tags)
{
    // Writes go out in ascending tag order. With bits 1 and 2 set, tag 1 is the end of capture 1
    // and tag 2 the start of capture 2.
    for (int tag = 0; tags >> tag != 0; tag++) {
        if (tags >> tag & 1) {
            uint8_t capture = uint8_t(tag / 2 + 1);
            body.push_back(tag % 2 == 0 ? CaptureStart(bank, capture) : CaptureEnd(bank, capture));
        }
    }
}

// Banks for the threads of the next state, and the program that fills them: a derivation keeps
// its bank where it is the only one from that bank (or the one without writes), the others get
// free banks that no derivation reads. Copies come first, so no source is written before it is
// read.
Threads AssignBanks(const std::map<int, Derivation> &derived, int maxBanks, std::vector<Instruction> &body)
{
    // Keyed by derivation, so threads with the same source and tags share one bank. The ordered
    // maps also make the instruction order repeatable, so equal transitions give equal bodies.
    std::map<Derivation, int> bankOf;
    std::set<int> taken;
    // Reserves every source bank before any free one is handed out, so a copy cannot land on a
    // bank that a later copy still reads.
    for (const auto &[state, d] : derived) {
        if (d.first >= 0 && taken.insert(d.first).second) {
            // The thread without writes has first claim on the bank, since it then needs no
            // instruction. From {bank 0, no tags} and {bank 0, tag 1}, the first stays in bank 0
            // and the second gets a copy in a free bank.
            const Derivation unwritten{d.first, 0};
            auto clean = std::find_if(derived.begin(), derived.end(),
                                      [&unwritten](const auto &other) { return other.second == unwritten; });
            bankOf[clean != derived.end() ? clean->second : d] = d.first;
        }
    }
    std::vector<Instruction> writes;
    for (const auto &[state, d] : derived) {
        if (bankOf.contains(d)) {
            continue;
        }
        int bank = 0;
        while (taken.contains(bank)) {
            bank++;
        }
        if (bank >= maxBanks) {
            throw std::invalid_argument("the captures need more memory banks than a DFA has");
        }
        taken.insert(bank);
        bankOf[d] = bank;
        // A derivation from -1 has no bank to copy; its bank is filled by the tag writes alone.
        if (d.first >= 0) {
            body.push_back(CopyBank(uint8_t(d.first), uint8_t(bank)));
        }
    }
    Threads threads;
    for (const auto &[state, d] : derived) {
        threads.push_back({state, bankOf[d]});
    }
    // Runs after all copies, because a kept bank may be both written here and the source of a
    // copy, which would otherwise pick up the new tags.
    for (const auto &[d, bank] : bankOf) {
        AppendTagWrites(body, uint8_t(bank), d.second);
    }
    return threads;
}

constexpr uint8_t FirstClass = 2; // classes 0 and 1 keep their special meanings out of the way

} // namespace

Description CompileRegex(std::string_view pattern, const CompileOptions &options)
{
    Parser parser(pattern, options.kind);
    int root = parser.Parse();
    // Checked before Derive shifts tags into a 32-bit mask; the end of capture 9 is tag 17.
    if (parser.captures > 9) {
        throw std::invalid_argument("more than 9 captures");
    }
    if (parser.captures != 0 && options.backwards) {
        throw std::invalid_argument("captures are compiled for forward runs only");
    }
    if (options.backwards) {
        Reverse(parser.nodes, root);
    }
    Nfa nfa(parser.nodes);
    auto [start, accept] = nfa.Build(root);
    const uint32_t maxSymbol = options.kind == InputKind::Unicode ? 0x10FFFF
                               : options.kind == InputKind::Utf16 ? 0xFFFF
                                                                  : 0xFF;

    // Symbol classes: the elementary intervals between every set boundary, grouped by which
    // sets contain them.
    std::vector<uint32_t> bounds{0, maxSymbol + 1};
    // Each interval adds its first symbol and the one after its last. For a-c and b-d the cuts are
    // at a, b, d and e, giving the pieces a, b-c and d with three different signatures.
    for (const IntervalSet &set : nfa.sets) {
        for (auto [lo, hi] : set) {
            bounds.push_back(lo);
            bounds.push_back(hi + 1);
        }
    }
    // Symbols below tableEnd are classed through one class-table node, so the common ones cost a
    // single tree level; the rest through direct-class nodes.
    const uint32_t tableEnd = std::min<uint32_t>(256, maxSymbol + 1);
    // A cut at tableEnd keeps any piece from straddling it, so a piece that starts below it can be
    // filled into the table without running past its end.
    bounds.push_back(tableEnd);
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::map<std::vector<bool>, uint8_t> classOf;
    std::vector<std::vector<bool>> setHasClass(nfa.sets.size());
    Description d;
    d.classTable.resize(tableEnd);
    d.ranges.push_back(TableRange(0, tableEnd, 0));
    for (size_t i = 0; i + 1 < bounds.size(); i++) {
        // Testing the first symbol of a piece is enough, because no set starts or ends inside it.
        // Symbols that no set contains share the all-false signature and get a class as well.
        std::vector<bool> signature(nfa.sets.size());
        for (size_t s = 0; s < nfa.sets.size(); s++) {
            for (auto [lo, hi] : nfa.sets[s]) {
                signature[s] = signature[s] || (bounds[i] >= lo && bounds[i] <= hi);
            }
        }
        auto found = classOf.find(signature);
        if (found == classOf.end()) {
            // Class numbers are stored in a byte and start at FirstClass, so the number about to
            // be given out must not exceed 255.
            if (classOf.size() + FirstClass > 255) {
                throw std::invalid_argument("too many symbol classes");
            }
            found = classOf.emplace(signature, uint8_t(classOf.size() + FirstClass)).first;
        }
        if (bounds[i] < tableEnd) {
            std::fill(d.classTable.begin() + bounds[i], d.classTable.begin() + bounds[i + 1], found->second);
            continue;
        }
        // The last piece stores 0 as its High in place of maxSymbol + 1.
        uint32_t high = i + 2 == bounds.size() ? 0 : bounds[i + 1];
        // A range that continues the previous one with an equal value only extends it. The table
        // range pushed earlier guarantees that back() exists.
        if (d.ranges.back().Value == ClassRange(0, 0, found->second).Value) {
            d.ranges.back().High = high;
        } else {
            d.ranges.push_back(ClassRange(bounds[i], high, found->second));
        }
    }
    const size_t classCount = classOf.size() + FirstClass;
    // Turns the map round into a lookup by set and class, so the construction below can test a
    // move without comparing intervals.
    for (const auto &[signature, cls] : classOf) {
        for (size_t s = 0; s < signature.size(); s++) {
            if (setHasClass[s].empty()) {
                setHasClass[s].resize(classCount);
            }
            setHasClass[s][cls] = signature[s];
        }
    }

    // Subset construction, states numbered in discovery order from the start. With captures
    // every thread of a state has a memory bank holding the captures of its paths; the initial
    // program writes the tags crossed before the first symbol, each transition's program copies
    // and writes banks, and acceptance copies the accepting thread's bank into bank 0.
    const int maxBanks = parser.captures == 0 ? 1 : 64 / parser.captures;
    std::vector<Instruction> startBody;
    Threads startThreads = AssignBanks(Derive(nfa.states, accept, {{start, -1}}), maxBanks, startBody);
    if (parser.captures != 0) {
        d.captureCount = uint8_t(parser.captures);
        d.initialProgram = true;
        d.programs.push_back(ProgramToState(startBody, 0));
    }
    int banksUsed = 1;
    // A transition's target: the state, and the program that leads there (empty: none).
    using Target = std::pair<uint16_t, std::vector<Instruction>>;
    const Target none = {Dead, {}};
    std::map<Target, uint16_t> programOf;
    // Gives transitions with the same target state and the same body one shared program, added to
    // the description on first use.
    auto programFor = [&](const Target &target) {
        auto found = programOf.find(target);
        if (found == programOf.end()) {
            found = programOf.emplace(target, uint16_t(d.programs.size())).first;
            d.programs.push_back(ProgramToState(target.second, target.first));
        }
        return found->second;
    };
    std::map<int, uint16_t> acceptProgramOf;
    std::map<Threads, uint16_t> ids;
    std::vector<Threads> sets{startThreads};
    ids[sets[0]] = 0;
    // sets doubles as the work queue and grows inside the loop, hence the index. One entry goes to
    // d.states per round, so a state's position there equals its number in ids. The key includes
    // the banks: the same NFA states in other banks are another DFA state.
    for (size_t current = 0; current < sets.size(); current++) {
        std::vector<Target> targets(classCount, none);
        for (size_t c = FirstClass; c < classCount; c++) {
            std::vector<std::pair<int, int>> moved;
            for (auto [s, bank] : sets[current]) {
                const NfaState &ns = nfa.states[s];
                if (ns.set >= 0 && setHasClass[ns.set][c]) {
                    moved.push_back({ns.next, bank});
                }
            }
            if (moved.empty()) {
                continue;
            }
            std::vector<Instruction> body;
            Threads next = AssignBanks(Derive(nfa.states, accept, moved), maxBanks, body);
            for (auto [s, bank] : next) {
                banksUsed = std::max(banksUsed, bank + 1);
            }
            auto found = ids.find(next);
            if (found == ids.end()) {
                // State numbers have to stay below Dead, which marks a class without a transition.
                if (sets.size() >= Dead) {
                    throw std::invalid_argument("too many states");
                }
                found = ids.emplace(next, uint16_t(sets.size())).first;
                sets.push_back(next);
            }
            targets[c] = {found->second, body};
        }
        // The most frequent live target becomes the default entry (listed last) when that makes
        // the list shorter than naming every live class.
        std::map<Target, int> frequency;
        int live = 0;
        for (size_t c = FirstClass; c < classCount; c++) {
            if (targets[c].first != Dead) {
                frequency[targets[c]]++;
                live++;
            }
        }
        Target fallback = none;
        int best = 0;
        for (const auto &[target, count] : frequency) {
            if (count > best) {
                best = count;
                fallback = target;
            }
        }
        // With a default, every class that does not go to it has to be listed, dead ones too. Of
        // 10 classes with 8 live and 6 to one target, that is 10 - 6 + 1 = 5 entries against 8, so
        // the default wins. With 5 live and 3 to one target it is 8 against 5, and no default is
        // used. A tie also goes without.
        if (int(classCount - FirstClass) - best + 1 >= live) {
            fallback = none;
        }
        auto entry = [&](const Target &target, auto plain, auto program) {
            return target.second.empty() ? plain(target.first) : program(programFor(target));
        };
        State state;
        // Acceptance comes first in the state's list. A thread already in bank 0 has its captures
        // where the result is read, so it needs no program.
        for (auto [s, bank] : sets[current]) {
            if (s != accept) {
                continue;
            }
            if (bank == 0) {
                state.transitions.push_back(Accept(options.acceptValue));
                continue;
            }
            // The index is taken before the program is pushed, so it names the slot that the push
            // below fills. Later states that accept from the same bank reuse it.
            auto [program, added] = acceptProgramOf.emplace(bank, uint16_t(d.programs.size()));
            if (added) {
                d.programs.push_back(ProgramResult({CopyBank(uint8_t(bank), 0)}, options.acceptValue));
            }
            state.transitions.push_back(AcceptProgram(program->second));
        }
        for (size_t c = FirstClass; c < classCount; c++) {
            // The comparison covers the program as well as the state, so a class that leads to the
            // default's state with other bank writes still gets its own entry.
            if (targets[c] == fallback) {
                continue;
            }
            state.transitions.push_back(entry(
                targets[c], [c](uint16_t to) { return On(uint8_t(c), to); },
                [c](uint16_t program) { return OnProgram(uint8_t(c), program); }));
        }
        if (fallback.first != Dead) {
            state.transitions.push_back(entry(fallback, Default, DefaultProgram));
        }
        d.states.push_back(std::move(state));
    }
    d.banksPerCapture = parser.captures == 0 ? 0 : uint8_t(banksUsed);

    d.version = options.version;
    d.kind = options.kind;
    d.backwards = options.backwards;
    d.stateIndexTable = options.stateIndexTable;
    return d;
}

} // namespace DfaBuild
