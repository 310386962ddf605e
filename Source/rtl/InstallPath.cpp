/*
 * Joins the install root, a directory and a name in two passes: it first adds up the byte lengths
 * to size a single block, then appends the parts in the same order.
 */
#include "InstallPath.h"

#include "Rtl.h"
#include "StrHelp.h"

namespace {
constexpr size_t kUnit = sizeof(WCHAR);
constexpr size_t kLongestPath = 0xFFFE;
} // namespace

PUNICODE_STRING BuildInstallPath(PCUNICODE_STRING directory, PCUNICODE_STRING name)
{
    UNICODE_STRING root = RtlConstantString(INSTALL_ROOT);
    // An odd byte length is rounded down to whole UTF-16 units, so 7 counts as 6.
    size_t directoryBytes = directory != nullptr ? directory->Length & ~size_t(1) : 0;
    size_t nameBytes = name != nullptr ? name->Length & ~size_t(1) : 0;
    bool addSlash = directoryBytes != 0 && directory->Buffer[directoryBytes / kUnit - 1] != u'/';
    // With the 28-byte root, "etc" and "a.db" give 28 + 6 + 2 + 8 = 44 bytes, and the terminator
    // makes 23 units.
    size_t total = root.Length + directoryBytes + (addSlash ? kUnit : 0) + nameBytes;
    if (total + kUnit > kLongestPath) {
        return nullptr;
    }
    PUNICODE_STRING path = AllocateUnicodeString(ULONG((total + kUnit) / kUnit), PagedPool);
    if (path == nullptr) {
        return nullptr;
    }
    static const UNICODE_STRING kSlash = RtlConstantString(u"/");
    RtlCopyUnicodeString(path, &root);
    if (directoryBytes != 0) {
        // Uses the rounded length, so what is appended matches what was measured.
        UNICODE_STRING part{USHORT(directoryBytes), USHORT(directoryBytes), directory->Buffer};
        RtlAppendUnicodeStringToString(path, &part);
    }
    if (addSlash) {
        RtlAppendUnicodeStringToString(path, &kSlash);
    }
    if (nameBytes != 0) {
        UNICODE_STRING part{USHORT(nameBytes), USHORT(nameBytes), name->Buffer};
        RtlAppendUnicodeStringToString(path, &part);
    }
    return path;
}

PUNICODE_STRING GetQvAbsolutePath(PCUNICODE_STRING directory, PCUNICODE_STRING name)
{
    return BuildInstallPath(directory, name);
}
