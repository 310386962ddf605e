// Input: a tag filter block followed by what its pointers lead to (operands, value lists, entries,
// values), pointers as offsets into the input. The check runs bounded by the input.
#include <memory>

#include "FuzzRelocate.h"
#include "TagFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(TagFilterConfig)) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    std::memcpy(bytes.get(), data, size);
    const FuzzCopy copy{bytes.get(), size};
    auto *config = reinterpret_cast<TagFilterConfig *>(bytes.get());
    auto *operands =
        reinterpret_cast<TagFilterOperand *>(const_cast<uint8_t *>(copy.Relocate(&config->Operands)));
    for (uint32_t i = 0;
         operands != nullptr && i < config->OperandCount && copy.Holds(&operands[i], sizeof(*operands));
         i++) {
        auto *list =
            reinterpret_cast<ConfigValueList *>(const_cast<uint8_t *>(copy.Relocate(&operands[i].Values)));
        if (list == nullptr || !copy.Holds(list, sizeof(*list))) {
            continue;
        }
        auto *entries =
            reinterpret_cast<ConfigValueEntry *>(const_cast<uint8_t *>(copy.Relocate(&list->Entries)));
        for (uint32_t j = 0;
             entries != nullptr && j < list->Count && copy.Holds(&entries[j], sizeof(*entries)); j++) {
            copy.Relocate(&entries[j].Value);
        }
    }
    const ConfigBlobRange blob(bytes.get(), size);
    CheckTagFilterConfig(bytes.get(), size, &blob);
    return 0;
}
