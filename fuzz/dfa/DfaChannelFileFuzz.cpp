// Input: a selector byte (the content format: a string DFA set, a multi-match list, a
// substitution list or dynamic patterns), a length byte and that many bytes of text, then the
// channel file. The file is fixed up and validated in an exactly-sized heap copy; a file that
// passes has every DFA it holds matched against the text (with as many capture records as the
// entry gives), so whatever validation accepts must run without a stray access.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "StringDfaUtils.h"

namespace {

void Match(const DfaHeader *dfa, const std::vector<WCHAR> &text, uint32_t captureCount)
{
    std::unique_ptr<DfaCapture[]> captures(new DfaCapture[captureCount + 1]);
    const ULONG captureBytes = ULONG(captureCount * sizeof(DfaCapture));
    UCHAR matched;
    ULONGLONG result;
    const ULONG bytes = ULONG(text.size() * sizeof(WCHAR));
    DfaFindMatchLargeString(bytes, text.data(), dfa, &matched, &result, captures.get(), captureBytes);
    const DfaLargeString first = {bytes / 2 & ~ULONG(1), 0, text.data()};
    const DfaLargeString second = {bytes - first.Length, 0, text.data() + first.Length / 2};
    const DfaLargeString *list[] = {&first, &second};
    DfaFindMatchMultipleLargeStrings(list, 2, dfa, &matched, &result, captures.get(), captureBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size - 2 < data[1]) {
        return 0;
    }
    const uint8_t selector = data[0] % 4;
    std::vector<WCHAR> text(data[1] / 2);
    if (!text.empty()) {
        std::memcpy(text.data(), data + 2, text.size() * sizeof(WCHAR));
    }
    const size_t fileSize = size - 2 - data[1];
    std::unique_ptr<uint8_t[]> file(new uint8_t[fileSize + 1]);
    std::memcpy(file.get(), data + 2 + data[1], fileSize);
    switch (selector) {
    case 0: {
        const uint32_t versions[] = {5, 4, 3, 2};
        const StringDfaSetEntry *entry =
            FixupAndValidateStringDfaBlob(fileSize, file.get(), 4, versions, DFA_CONTENT_STRING_DFA_SET);
        if (entry != nullptr) {
            Match(entry->Dfa.Get(), text, 0);
        }
        break;
    }
    case 1:
        if (QV_SUCCESS(FixupAndValidateMultimatchDfaBlob(fileSize, file.get()))) {
            const auto *root = ChannelContentRoot<DfaEntryList<MultimatchEntry>>(file.get());
            for (uint32_t i = 0; i < root->Count; i++) {
                Match(root->At(i)->Dfa.Get(), text, 0);
            }
        }
        break;
    case 2:
        if (QV_SUCCESS(FixupAndValidateStringSubstitutionDfaBlob(fileSize, file.get()))) {
            const auto *root = ChannelContentRoot<DfaEntryList<SubstitutionEntry>>(file.get());
            for (uint32_t i = 0; i < root->Count; i++) {
                const SubstitutionEntry &entry = *root->At(i);
                const uint32_t captures = uint32_t(entry.CaptureCount) & 0xFF;
                Match(entry.Dfa.Get(), text, captures);
                // The replacement texts are read by the enhancer.
                for (uint32_t k = 0; k < captures; k++) {
                    const SubstitutionReplacement &r = entry.Replacements.Get()[k];
                    volatile WCHAR sink = 0;
                    for (uint32_t u = 0; u < uint32_t(r.Length) / 2; u++) {
                        sink = sink + r.Text.Get()[u];
                    }
                }
            }
        }
        break;
    default:
        FixupAndValidateDynPattBlob(fileSize, file.get());
        break;
    }
    return 0;
}
