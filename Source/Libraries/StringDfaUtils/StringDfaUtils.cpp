/*
 * Checks channel files in place before their DFAs are used. Each FixupAndValidate function first
 * runs Fixup, which matches the header and has the stored pointers fixed up; only then may the
 * root and the pointers under it be read. Every pointer is then tested with Inside before it is
 * followed, and each DFA goes to a DfaBlobValidator set up for the same file. The buffer is
 * modified on the way, so callers must pass a writable copy of their own.
 */
#include "StringDfaUtils.h"

#include "FixUp.h"
#include "Trace.h"

namespace {

constexpr uint64_t HEADER_SIZE = sizeof(GENERIC_CHANNEL_FILE_HEADER);
// What a pointer of the content must leave room for after it: a set's root and entries, a list's
// count and first entry, a DFA's header, a multi-match entry's data, a replacement record.
constexpr uint64_t SET_RECORD_SIZE = sizeof(StringDfaSet);
constexpr uint64_t LIST_ROOT_SIZE = 28;
constexpr uint64_t DFA_HEADER_SIZE = 28;
constexpr uint64_t MULTIMATCH_DATA_SIZE = 12;
constexpr uint64_t DYNAMIC_PATTERN_ROOT_SIZE = 12;

// The bytes [pointer, pointer + size) lie inside the file (a null pointer never does).
bool Inside(const uint8_t *file, uint64_t fileSize, const void *pointer, uint64_t size)
{
    // Addresses are compared as integers, because ordering pointers into unrelated memory has no
    // defined result in C++.
    const auto at = reinterpret_cast<uintptr_t>(pointer);
    const auto start = reinterpret_cast<uintptr_t>(file);
    // The size is compared with fileSize first, so the subtraction cannot wrap, and no end address
    // is computed that could overflow. In a file of 100 bytes, a block of 28 may start at offset
    // 72 but not at 73.
    return pointer != nullptr && at >= start && size <= fileSize && at - start <= fileSize - size;
}

STATUS RefusePointer()
{
    QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Pointer out of range");
    return STATUS_UNSUCCESSFUL;
}

// FixupBlob with the line the validators add to its own.
STATUS Fixup(uint64_t size, uint8_t *file, uint16_t format)
{
    STATUS status = FixupBlob(size, file, format);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to fixup channel file %!STATUS!", status);
    }
    return status;
}

// The root of a multi-match or substitution list: its count and first entry, and every entry,
// inside the file; null (logged) when not.
template <class Entry> const DfaEntryList<Entry> *ListRoot(uint64_t size, const uint8_t *file)
{
    const auto *root = ChannelContentRoot<DfaEntryList<Entry>>(file);
    // The first test covers the count itself, so the second may read it. The product is taken in
    // 64 bits, so a huge count cannot wrap round to a small size. An empty list still needs the
    // full 28 bytes.
    if (!Inside(file, size, root, LIST_ROOT_SIZE) ||
        !Inside(file, size, root, sizeof(root->Count) + sizeof(Entry) * uint64_t(root->Count))) {
        RefusePointer();
        return nullptr;
    }
    return root;
}

// Every replacement record of a substitution and its text lie inside the file; texts are whole
// UTF-16 units. An empty text is never read.
bool ReplacementsInside(uint64_t size, const uint8_t *file, const SubstitutionEntry &entry, uint32_t count)
{
    const SubstitutionReplacement *replacements = entry.Replacements.Get();
    // Room for one record is required even when count is 0, so a substitution without captures
    // still needs a pointer into the file.
    if (!Inside(file, size, replacements, sizeof(SubstitutionReplacement)) ||
        !Inside(file, size, replacements, sizeof(SubstitutionReplacement) * uint64_t(count))) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        // The length is in bytes: 6 is three UTF-16 units, while 5 would split one and is refused.
        // With length 0 the text pointer is not checked and may be null.
        const uint16_t length = replacements[i].Length;
        if (length % sizeof(WCHAR) != 0 ||
            (length != 0 && !Inside(file, size, replacements[i].Text.Get(), length))) {
            return false;
        }
    }
    return true;
}

// The validation of one list entry's DFA, with the line the list validators give a failure.
STATUS ValidateEntryDfa(DfaBlobValidator &validator, const DfaHeader *dfa, ULONG captures)
{
    STATUS status = validator.Validate(dfa, captures, captures);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "DfaValidateConfig failed: %!STATUS!", status);
    }
    return status;
}

} // namespace

STATUS FixupBlob(uint64_t contentSize, uint8_t *file, uint16_t contentFormat)
{
    // Must come before the header is copied, since that copy reads HEADER_SIZE bytes whatever the
    // file holds.
    if (contentSize < HEADER_SIZE) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ContentSize %I64d is less than GENERIC_CHANNEL_FILE_HEADER %I64d",
                 int64_t(contentSize), int64_t(HEADER_SIZE));
        return STATUS_UNSUCCESSFUL;
    }
    GENERIC_CHANNEL_FILE_HEADER header;
    // Copied into a local, so the file needs no particular alignment.
    std::memcpy(&header, file, sizeof(header));
    if (header.Magic != CHANNEL_FILE_MAGIC || header.HeaderVersion != CHANNEL_FILE_HEADER_VERSION ||
        header.ContentFormat != contentFormat) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Invalid channel file header");
        return STATUS_UNSUCCESSFUL;
    }
    // Reached only with a matching header, so a file of another format is refused before its bytes
    // are changed.
    STATUS status = FixUpSerializedBuffer(file, contentSize, CHANNEL_FILE_CONTENT_OFFSET);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to validate and fix channel file %!STATUS!", status);
    }
    return status;
}

// Returns the entry to use, which points into the file and lives only as long as it does, or null
// when the file is refused. The order of acceptedVersions is the order of preference: with 5 then
// 4 accepted, and a set holding a version 4 entry followed by a version 5 one, the second entry is
// returned. If that DFA fails validation, the search goes on and can still settle on version 4.
const StringDfaSetEntry *FixupAndValidateStringDfaBlob(uint64_t contentSize, uint8_t *file,
                                                       uint32_t versionCount,
                                                       const uint32_t *acceptedVersions,
                                                       uint16_t contentFormat)
{
    if (QV_FAILED(Fixup(contentSize, file, contentFormat))) {
        return nullptr;
    }
    const auto *set = ChannelContentRoot<StringDfaSet>(file);
    if (!Inside(file, contentSize, set, SET_RECORD_SIZE)) {
        RefusePointer();
        return nullptr;
    }
    const StringDfaSetEntry *entries = set->Entries.Get();
    const uint32_t count = set->EntryCount;
    // The first test makes an empty set need room for one entry as well.
    if (!Inside(file, contentSize, entries, sizeof(StringDfaSetEntry)) ||
        !Inside(file, contentSize, entries, sizeof(StringDfaSetEntry) * uint64_t(count))) {
        RefusePointer();
        return nullptr;
    }
    DfaBlobValidator validator;
    if (QV_FAILED(validator.Initialize(file, contentSize))) {
        return nullptr;
    }
    // Versions form the outer loop, so an earlier accepted version wins wherever it stands in the
    // set.
    for (uint32_t v = 0; v < versionCount; v++) {
        // An entry with id 0 ends the set even when EntryCount says there are more.
        for (uint32_t i = 0; i < count && entries[i].EntryId != 0; i++) {
            const DfaHeader *dfa = entries[i].Dfa.Get();
            // A pointer out of range refuses the whole file, whereas a wrong version or a failed
            // validation only moves on to the next entry. Entries behind the one returned may not
            // have been looked at, so callers should use only that one.
            if (!Inside(file, contentSize, dfa, DFA_HEADER_SIZE)) {
                RefusePointer();
                return nullptr;
            }
            uint16_t version;
            // The version is the first two bytes of the DFA, copied out so that its alignment does
            // not matter.
            std::memcpy(&version, dfa, sizeof(version));
            if (version == acceptedVersions[v] && QV_SUCCESS(validator.Validate(dfa, 0, 0))) {
                return &entries[i];
            }
        }
    }
    QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Could not find valid DfaBlob version");
    return nullptr;
}

STATUS FixupAndValidateDynPattBlob(uint64_t contentSize, uint8_t *file)
{
    STATUS status = Fixup(contentSize, file, DFA_CONTENT_DYNAMIC_PATTERNS);
    if (QV_FAILED(status)) {
        return status;
    }
    // Only the first 12 bytes of the content are known to be inside the file after this; whatever
    // reads further has to check its own ranges.
    if (!Inside(file, contentSize, ChannelContentRoot<uint8_t>(file), DYNAMIC_PATTERN_ROOT_SIZE)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "dynpData range error");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STATUS FixupAndValidateMultimatchDfaBlob(uint64_t contentSize, uint8_t *file)
{
    STATUS status = Fixup(contentSize, file, DFA_CONTENT_MULTIMATCH);
    if (QV_FAILED(status)) {
        return status;
    }
    const auto *root = ListRoot<MultimatchEntry>(contentSize, file);
    if (root == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    DfaBlobValidator validator;
    status = validator.Initialize(file, contentSize);
    // A failed Initialize keeps the loop from starting, and the first bad entry stops it, so one
    // failure refuses the whole list. A list without entries succeeds.
    for (uint32_t i = 0; QV_SUCCESS(status) && i < root->Count; i++) {
        const MultimatchEntry &entry = *root->At(i);
        // Both pointers are tested before the validator reads the DFA; for the data, only its
        // first 12 bytes are covered.
        if (!Inside(file, contentSize, entry.Data.Get(), MULTIMATCH_DATA_SIZE) ||
            !Inside(file, contentSize, entry.Dfa.Get(), DFA_HEADER_SIZE)) {
            return RefusePointer();
        }
        status = ValidateEntryDfa(validator, entry.Dfa.Get(), 0);
    }
    return status;
}

STATUS FixupAndValidateStringSubstitutionDfaBlob(uint64_t contentSize, uint8_t *file)
{
    STATUS status = Fixup(contentSize, file, DFA_CONTENT_STRING_SUBSTITUTION);
    if (QV_FAILED(status)) {
        return status;
    }
    const auto *root = ListRoot<SubstitutionEntry>(contentSize, file);
    if (root == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    DfaBlobValidator validator;
    status = validator.Initialize(file, contentSize);
    for (uint32_t i = 0; QV_SUCCESS(status) && i < root->Count; i++) {
        const SubstitutionEntry &entry = *root->At(i);
        // Only the low byte counts, so 0x0103 means 3 captures and at most 255 are possible. The
        // same number sets how many replacement records must be present and what the DFA is
        // validated against.
        const uint32_t captures = uint32_t(entry.CaptureCount) & 0xFF;
        if (!Inside(file, contentSize, entry.Dfa.Get(), DFA_HEADER_SIZE) ||
            !ReplacementsInside(contentSize, file, entry, captures)) {
            // ReplacementsInside logs nothing itself, so a bad replacement is reported here in the
            // same way as a bad DFA pointer.
            return RefusePointer();
        }
        status = ValidateEntryDfa(validator, entry.Dfa.Get(), captures);
    }
    return status;
}
