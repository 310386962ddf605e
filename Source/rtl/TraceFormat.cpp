#include "TraceFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

#include "RtlTypes.h"

namespace {
constexpr char NULL_TEXT[] = "(null)";
// "(null)" is printed only when this much of the buffer is left.
constexpr size_t NULL_TEXT_ROOM = 8;
// A standard conversion spans at most this many characters after its '%'.
constexpr size_t STANDARD_CONVERSION_SPAN = 18;
constexpr size_t ERRNO_TEXT_SIZE = 256;

// The kernel thread id, asked for once per thread: the system call costs more than formatting a
// whole line. A forked child's only thread gets a new id, so the cache is cleared there.
thread_local long t_ThreadId = 0;
[[maybe_unused]] const int g_ThreadIdResetAtFork = pthread_atfork(nullptr, nullptr, [] { t_ThreadId = 0; });

long CurrentThreadId()
{
    if (t_ThreadId == 0) {
        t_ThreadId = long(gettid());
    }
    return t_ThreadId;
}

// The argument list travels by pointer so every handler consumes from the same position.
struct Arguments {
    va_list list;
};

// Appends to a fixed buffer, cutting each piece where the buffer ends and keeping it terminated.
class LineWriter {
public:
    LineWriter(char *buffer, size_t capacity) : m_Buffer(buffer), m_Capacity(capacity)
    {
        if (m_Capacity > 0) {
            m_Buffer[0] = '\0';
        }
    }

    size_t Length() const { return m_Length; }
    // Takes back the last character when it is c.
    void DropLast(char c)
    {
        if (m_Length > 0 && m_Buffer[m_Length - 1] == c) {
            m_Buffer[--m_Length] = '\0';
        }
    }
    // Bytes left, terminator included.
    size_t Room() const { return m_Capacity - m_Length; }
    bool Full() const { return m_Length + 1 >= m_Capacity; }

    void Put(char c)
    {
        if (!Full()) {
            m_Buffer[m_Length++] = c;
            m_Buffer[m_Length] = '\0';
        }
    }

    // One snprintf piece; a piece that fails prints nothing.
    template <class... Values> void Print(const char *format, Values... values)
    {
        if (m_Capacity == 0) {
            return;
        }
        int written = std::snprintf(m_Buffer + m_Length, Room(), format, values...);
        if (written > 0) {
            m_Length += std::min(size_t(written), Room() - 1);
        }
        m_Buffer[m_Length] = '\0';
    }

    void PutNull()
    {
        if (Room() >= NULL_TEXT_ROOM) {
            Print("%s", NULL_TEXT);
        }
    }

    void PutLocalTime()
    {
        time_t now = time(nullptr);
        struct tm local;
        if (m_Capacity == 0 || localtime_r(&now, &local) == nullptr) {
            return;
        }
        m_Length += strftime(m_Buffer + m_Length, Room(), "%c", &local);
        m_Buffer[m_Length] = '\0';
    }

private:
    char *m_Buffer;
    size_t m_Capacity;
    size_t m_Length = 0;
};

void PutLowBytes(LineWriter &out, const WCHAR *units, size_t count)
{
    for (size_t i = 0; i < count && !out.Full(); i++) {
        out.Put(char(units[i] & 0xFF));
    }
}

// strerror_r comes in two forms; this takes whichever the C library declares.
[[maybe_unused]] const char *ErrnoText(int result, const char *buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *ErrnoText(const char *text, const char *)
{
    return text;
}

// The format extensions. A handler consumes its argument (if any) and prints the expansion.
typedef void (*ExtensionHandler)(LineWriter &out, Arguments &args, char letter);

void PrintPercent(LineWriter &out, Arguments &, char)
{
    out.Put('%');
}

void PrintAnsiString(LineWriter &out, Arguments &args, char)
{
    const ANSI_STRING *text = va_arg(args.list, const ANSI_STRING *);
    if (text == nullptr) {
        out.PutNull();
        return;
    }
    out.Print("%.*s", int(text->Length), text->Buffer);
}

void PrintUnicodeString(LineWriter &out, Arguments &args, char)
{
    const UNICODE_STRING *text = va_arg(args.list, const UNICODE_STRING *);
    if (text == nullptr) {
        out.PutNull();
        return;
    }
    PutLowBytes(out, text->Buffer, text->Length / sizeof(WCHAR));
}

void PrintCharacter(LineWriter &out, Arguments &args, char)
{
    unsigned value = va_arg(args.list, unsigned);
    out.Print("%c", int(value & 0xFF));
}

void PrintWideText(LineWriter &out, Arguments &args, char)
{
    const WCHAR *text = va_arg(args.list, const WCHAR *);
    if (text == nullptr) {
        out.PutNull();
        return;
    }
    for (; *text != 0 && !out.Full(); text++) {
        out.Put(char(*text & 0xFF));
    }
}

bool IsIntegerLetter(char letter)
{
    return std::strchr("diouxX", letter) != nullptr;
}

void PrintInteger32(LineWriter &out, Arguments &args, char letter)
{
    unsigned value = va_arg(args.list, unsigned);
    if (IsIntegerLetter(letter) || letter == 'c') {
        const char format[] = {'%', letter, '\0'};
        out.Print(format, value);
    }
}

void PrintLongLong(LineWriter &out, unsigned long long value, char letter)
{
    if (IsIntegerLetter(letter)) {
        const char format[] = {'%', 'l', 'l', letter, '\0'};
        out.Print(format, value);
    }
}

void PrintInteger64(LineWriter &out, Arguments &args, char letter)
{
    PrintLongLong(out, va_arg(args.list, unsigned long long), letter);
}

void PrintPointerSized(LineWriter &out, Arguments &args, char letter)
{
    PrintLongLong(out, va_arg(args.list, uintptr_t), letter);
}

void PrintInt(LineWriter &out, Arguments &args, char)
{
    out.Print("%d", va_arg(args.list, int));
}

void PrintGuid(LineWriter &out, Arguments &args, char)
{
    const GUID *guid = va_arg(args.list, const GUID *);
    if (guid == nullptr) {
        out.PutNull();
        return;
    }
    const uint8_t *d = guid->Data4;
    out.Print("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(guid->Data1),
              unsigned(guid->Data2), unsigned(guid->Data3), d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

void PrintStatus(LineWriter &out, Arguments &args, char)
{
    out.Print("STATUS=0x%08X", va_arg(args.list, unsigned));
}

void PrintTimestamp(LineWriter &out, Arguments &args, char)
{
    out.Print("Time: %lx", (unsigned long)va_arg(args.list, unsigned long long));
}

void PrintErrno(LineWriter &out, Arguments &args, char)
{
    int error = va_arg(args.list, int);
    char buffer[ERRNO_TEXT_SIZE];
    out.Print("ERRNO=%d (%.255s)", error, ErrnoText(strerror_r(error, buffer, sizeof(buffer)), buffer));
}

struct Extension {
    std::string_view text;
    // The text is followed by one conversion letter, passed to the handler.
    bool takesLetter;
    ExtensionHandler handler;
};

constexpr Extension EXTENSIONS[] = {
    {"%%", false, PrintPercent},
    {"%Z", false, PrintAnsiString},
    {"%wZ", false, PrintUnicodeString},
    {"%lZ", false, PrintUnicodeString},
    {"%C", false, PrintCharacter},
    {"%lc", false, PrintCharacter},
    {"%wc", false, PrintCharacter},
    {"%S", false, PrintWideText},
    {"%ls", false, PrintWideText},
    {"%ws", false, PrintWideText},
    {"%I32", true, PrintInteger32},
    {"%I64", true, PrintInteger64},
    {"%I", true, PrintPointerSized},
    {"%i", false, PrintInt},
    {"%!GUID!", false, PrintGuid},
    {"%!STATUS!", false, PrintStatus},
    {"%!TIMESTAMP!", false, PrintTimestamp},
    {"%!ERRNO!", false, PrintErrno},
};

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns the length of the format text the extension matches at position, or 0.
size_t MatchExtension(const Extension &extension, const char *position)
{
    // position[1] exists (at worst the terminator); testing it first keeps the scan cheap.
    size_t length = extension.text.size();
    if (position[1] != extension.text[1] || std::strncmp(position, extension.text.data(), length) != 0) {
        return 0;
    }
    if (!extension.takesLetter) {
        return length;
    }
    return IsAsciiLetter(position[length]) ? length + 1 : 0;
}

// What a standard conversion reads from the argument list.
enum class ArgumentKind {
    Int,
    Long,
    LongLong,
    Pointer,
    // Not a conversion the C library takes an argument for (unknown or incomplete): it prints the
    // text itself or fails.
    NoConversion,
    // Would read other or more arguments than the one it is given.
    Refused,
};

ArgumentKind ClassifyConversion(const char *spec)
{
    const char *p = spec + 1;
    if (std::strpbrk(p, "*$") != nullptr) {
        return ArgumentKind::Refused;
    }
    while (*p != '\0' && std::strchr("-+#0'I", *p) != nullptr) {
        p++;
    }
    while (*p >= '0' && *p <= '9') {
        p++;
    }
    if (*p == '.') {
        p++;
        while (*p >= '0' && *p <= '9') {
            p++;
        }
    }
    int longs = 0;
    for (;; p++) {
        if (*p == 'l') {
            longs++;
        } else if (*p == 'L' || *p == 'q') {
            longs = 2;
        } else if (*p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') {
            longs = std::max(longs, 1);
        } else if (*p != 'h') {
            break;
        }
    }
    switch (*p) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'b':
    case 'B':
        return longs == 0 ? ArgumentKind::Int : longs == 1 ? ArgumentKind::Long : ArgumentKind::LongLong;
    case 'c':
        return longs == 0 ? ArgumentKind::Int : ArgumentKind::Refused;
    case 's':
        return longs == 0 ? ArgumentKind::Pointer : ArgumentKind::Refused;
    case 'p':
        return ArgumentKind::Pointer;
    case '\0':
        // The C library refuses an unfinished conversion; print nothing without asking it.
        return ArgumentKind::Refused;
    default:
        return std::strchr("aAeEfFgGnCS", *p) != nullptr ? ArgumentKind::Refused : ArgumentKind::NoConversion;
    }
}

// A '%' that no extension matched: hand its text to snprintf with exactly one argument.
const char *PrintStandardConversion(LineWriter &out, const char *position, Arguments &args)
{
    char spec[STANDARD_CONVERSION_SPAN + 2];
    size_t length = 1;
    while (length <= STANDARD_CONVERSION_SPAN && position[length] != '\0' && position[length] != ' ' &&
           position[length] != '%') {
        length++;
    }
    std::memcpy(spec, position, length);
    spec[length] = '\0';

    switch (ClassifyConversion(spec)) {
    case ArgumentKind::Int:
        out.Print(spec, va_arg(args.list, int));
        break;
    case ArgumentKind::Long:
        out.Print(spec, va_arg(args.list, long));
        break;
    case ArgumentKind::LongLong:
        out.Print(spec, va_arg(args.list, long long));
        break;
    case ArgumentKind::Pointer:
        out.Print(spec, va_arg(args.list, void *));
        break;
    case ArgumentKind::NoConversion:
        out.Print(spec, va_arg(args.list, uintptr_t));
        break;
    case ArgumentKind::Refused:
        (void)va_arg(args.list, uintptr_t);
        break;
    }
    return position + length;
}

void ExpandFormat(LineWriter &out, const char *format, Arguments &args)
{
    const char *position = format;
    while (*position != '\0' && !out.Full()) {
        if (*position != '%') {
            out.Put(*position++);
            continue;
        }
        const Extension *match = nullptr;
        size_t matched = 0;
        for (const Extension &extension : EXTENSIONS) {
            matched = MatchExtension(extension, position);
            if (matched != 0) {
                match = &extension;
                break;
            }
        }
        if (match == nullptr) {
            position = PrintStandardConversion(out, position, args);
            continue;
        }
        match->handler(out, args, match->takesLetter ? position[matched - 1] : '\0');
        position += matched;
    }
}
} // namespace

size_t FormatTraceMessage(char *buffer, size_t capacity, const char *format, va_list args)
{
    LineWriter out(buffer, capacity);
    Arguments arguments;
    va_copy(arguments.list, args);
    ExpandFormat(out, format, arguments);
    va_end(arguments.list);
    return out.Length();
}

size_t FormatTraceLine(char (&buffer)[TRACE_LINE_BUFFER_SIZE], int line, const char *format, va_list args)
{
    LineWriter out(buffer, TRACE_LINE_BUFFER_SIZE - TRACE_LINE_SUFFIX_LENGTH);
    out.PutLocalTime();
    out.Put(' ');
    Arguments arguments;
    va_copy(arguments.list, args);
    ExpandFormat(out, format, arguments);
    va_end(arguments.list);
    // Some messages end with a line feed of their own: the line's end is the suffix's, so a
    // reader of the log still finds the thread id and line number on the message's line.
    out.DropLast('\n');
    out.Print("\t(%ld) [%d]", CurrentThreadId(), line);

    size_t length = out.Length();
    std::memcpy(buffer + length, TRACE_LINE_SUFFIX, sizeof(TRACE_LINE_SUFFIX));
    return length + TRACE_LINE_SUFFIX_LENGTH;
}
