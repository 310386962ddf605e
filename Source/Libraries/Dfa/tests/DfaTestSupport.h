// Helpers for the engine's tests: blobs held in exactly-sized heap blocks (so the sanitizers see
// any read past their end), and one-call wrappers of the entry points.
#pragma once

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Dfa.h"
#include "DfaBlobWriter.h"
#include "RegexCompiler.h"

// Owns its copy of the bytes and can be moved but not copied. Pointers from get() stay valid only
// while the blob that owns the block lives.
struct DfaBlob {
    explicit DfaBlob(const std::vector<uint8_t> &bytes) : size(bytes.size()), data(new uint8_t[bytes.size()])
    {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes. The block is still allocated, so get() is not null for an empty blob.
        if (size != 0) {
            std::memcpy(data.get(), bytes.data(), size);
        }
    }
    explicit DfaBlob(const DfaBuild::Description &description) : DfaBlob(DfaBuild::BuildDfa(description)) {}

    // Only a view of the bytes: nothing here checks that the block is long enough to hold a
    // header.
    const DfaHeader *get() const { return reinterpret_cast<const DfaHeader *>(data.get()); }
    // The two bounds limit the capture count the blob may declare; the defaults accept 0 to 9.
    STATUS Validate(ULONG minimum = 0, ULONG maximum = 9) const
    {
        return DfaValidateConfig(get(), size, minimum, maximum);
    }

    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// The initial values are ones a run is not expected to produce, so a test can tell an output the
// engine wrote from one it left alone.
struct Outcome {
    STATUS status = -1;
    UCHAR matched = 0xEE;
    ULONGLONG result = 0xEEEEEEEEEEEEEEEEull;
    std::vector<DfaCapture> captures;
};

inline constexpr ULONGLONG DeadWord = 0x0FFFFFFFFFFFFFFFull;

// Nonzero filler makes a record the engine did not write stand out, where zeros would look like an
// empty capture at position 0.
inline std::vector<DfaCapture> CaptureSpace(size_t count)
{
    return std::vector<DfaCapture>(count, {9, 9, 9, 99, 99});
}

// `spare` records follow the `captures` the engine is told of, as sentinels it must not touch.
inline Outcome MatchUtf16(const DfaBlob &dfa, std::u16string_view text, size_t captures = 0, size_t spare = 0)
{
    Outcome o;
    o.captures = CaptureSpace(captures + spare);
    // The extra element keeps the allocation from being empty for empty text. It is left
    // uninitialised and is no terminator: the length passed below is what bounds the text.
    std::unique_ptr<WCHAR[]> copy(new WCHAR[text.size() + 1]);
    std::memcpy(copy.get(), text.data(), text.size() * 2);
    // Both lengths are in bytes, so units are doubled. The capture length leaves out the spare
    // records, though they lie directly behind the ones it covers.
    o.status = DfaFindMatchLargeString(ULONG(text.size() * 2), copy.get(), dfa.get(), &o.matched, &o.result,
                                       o.captures.data(), ULONG(captures * sizeof(DfaCapture)));
    return o;
}

inline Outcome MatchUtf8(const DfaBlob &dfa, std::string_view text, size_t captures = 0)
{
    Outcome o;
    o.captures = CaptureSpace(captures);
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    o.status = DfaFindMatchUtf8(ULONG(text.size()), copy.get(), dfa.get(), &o.matched, &o.result,
                                o.captures.data(), ULONG(captures * sizeof(DfaCapture)));
    return o;
}

// A list of strings in each record form the list entry points take.
struct StringLists {
    // Built in three stages, each finished before the next takes addresses into it. Growing a
    // vector moves its elements, and a short string keeps its characters inside itself, so a
    // pointer taken during the filling could dangle. Keep the object where it was built: a copy's
    // records would still point into the source.
    explicit StringLists(const std::vector<std::u16string> &strings)
    {
        for (const std::u16string &s : strings) {
            units.push_back(s);
            bytes.push_back(std::string(reinterpret_cast<const char *>(s.data()), s.size() * 2));
        }
        for (size_t i = 0; i < units.size(); i++) {
            // The length is a 16-bit byte count, so a string may have at most 32,767 units here;
            // the large form below takes a 32-bit count.
            unicode.push_back({USHORT(units[i].size() * 2), USHORT(units[i].size() * 2), units[i].data()});
            large.push_back({ULONG(units[i].size() * 2), 0, units[i].data()});
        }
        for (size_t i = 0; i < units.size(); i++) {
            unicodePointers.push_back(&unicode[i]);
            largePointers.push_back(&large[i]);
        }
    }
    std::vector<std::u16string> units;
    std::vector<std::string> bytes;
    std::vector<UNICODE_STRING> unicode;
    std::vector<DfaLargeString> large;
    std::vector<const UNICODE_STRING *> unicodePointers;
    std::vector<const DfaLargeString *> largePointers;
};

// This entry point takes no capture buffer, so the outcome's captures stay empty. The lists are a
// local object and must outlive the call, which reads the strings through two levels of pointers.
inline Outcome MatchUnicodeList(const DfaBlob &dfa, const std::vector<std::u16string> &strings)
{
    StringLists lists(strings);
    Outcome o;
    o.status = DfaFindMatchMultipleStrings(lists.unicodePointers.data(), USHORT(strings.size()), dfa.get(),
                                           &o.matched, &o.result);
    return o;
}

// The dense table is handed on as given, and null means none.
inline Outcome MatchLargeList(const DfaBlob &dfa, const std::vector<std::u16string> &strings,
                              size_t captures = 0, const DfaDenseTable *dense = nullptr)
{
    StringLists lists(strings);
    Outcome o;
    o.captures = CaptureSpace(captures);
    o.status = DfaFindMatchMultipleLargeStrings(lists.largePointers.data(), USHORT(strings.size()), dfa.get(),
                                                &o.matched, &o.result, o.captures.data(),
                                                ULONG(captures * sizeof(DfaCapture)), dense);
    return o;
}

// The records borrow the caller's strings. Their pointers are collected in a second loop because
// push_back could move records whose addresses were already taken.
inline Outcome MatchUtf8List(const DfaBlob &dfa, const std::vector<std::string> &strings, size_t captures = 0)
{
    std::vector<DfaUtf8String> records;
    for (const std::string &s : strings) {
        records.push_back({ULONG(s.size()), 0, s.data()});
    }
    std::vector<const DfaUtf8String *> pointers;
    for (const DfaUtf8String &r : records) {
        pointers.push_back(&r);
    }
    Outcome o;
    o.captures = CaptureSpace(captures);
    o.status = DfaFindMatchMultipleUtf8(pointers.data(), USHORT(strings.size()), dfa.get(), &o.matched,
                                        &o.result, o.captures.data(), ULONG(captures * sizeof(DfaCapture)));
    return o;
}

// Each string's length is passed explicitly, so zero bytes inside it are data.
inline Outcome MatchBytesList(const DfaBlob &dfa, const std::vector<std::string> &strings,
                              size_t captures = 0)
{
    std::vector<DfaByteString> records;
    for (const std::string &s : strings) {
        records.push_back({ULONG(s.size()), 0, reinterpret_cast<const UCHAR *>(s.data())});
    }
    std::vector<const DfaByteString *> pointers;
    for (const DfaByteString &r : records) {
        pointers.push_back(&r);
    }
    Outcome o;
    o.captures = CaptureSpace(captures);
    o.status =
        DfaFindMatchLargeStringsBinary(pointers.data(), USHORT(strings.size()), dfa.get(), &o.matched,
                                       &o.result, o.captures.data(), ULONG(captures * sizeof(DfaCapture)));
    return o;
}

// UTF-8 to UTF-16 for well-formed test text.
inline std::u16string Utf16(std::string_view utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        uint8_t b = uint8_t(utf8[i]);
        // The lead byte gives the sequence length. A continuation byte in this place would count
        // as a two-byte lead, which is why the input must be well formed.
        int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        // Shifting the mask by the length drops the length bits of the lead byte: 1F for two
        // bytes, 0F for three and 07 for four.
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; k++) {
            cp = cp << 6 | (uint8_t(utf8[i + k]) & 0x3F);
        }
        // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
        // 0x200, give DE00.
        if (cp > 0xFFFF) {
            out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += n;
    }
    return out;
}

// Test names for parameterised cases that carry a "name" field.
struct CaseName {
    // GoogleTest accepts only letters, digits and underscores in these names and requires them to
    // be unique, so two cases must differ in more than punctuation: "9 x 8 banks" becomes
    // "9_x_8_banks".
    template <class Info> std::string operator()(const Info &info) const
    {
        std::string out;
        for (const char *p = info.param.name; *p; p++) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            out += std::isalnum(uint8_t(*p)) ? *p : '_';
        }
        return out;
    }
};

inline DfaBlob CompiledDfa(std::string_view pattern, DfaBuild::CompileOptions options = {})
{
    return DfaBlob(DfaBuild::CompileRegex(pattern, options));
}
