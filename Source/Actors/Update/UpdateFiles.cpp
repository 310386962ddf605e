/*
 * Lays out a list header and its file array as one pool block, with each entry empty at first, and
 * releases that block together with the names its entries own.
 */
#include "UpdateFiles.h"

#include "Pool.h"
#include "StrHelp.h"

namespace {
constexpr uint32_t UPDATE_LIST_TAG = PoolTag("UpDs");
}

UpdateFileList *AllocateUpdateFileList(uint32_t count)
{
    const size_t size = sizeof(UpdateFileList) + size_t(count) * sizeof(UpdateFile);
    auto *list = static_cast<UpdateFileList *>(AllocatePool(PagedPool, size, UPDATE_LIST_TAG));
    if (list == nullptr) {
        return nullptr;
    }
    list->Count = count;
    list->Files = reinterpret_cast<UpdateFile *>(list + 1);
    for (uint32_t i = 0; i < count; i++) {
        // The null name matters: a list given up half way is freed by testing each name.
        list->Files[i] = UpdateFile{0, 0, nullptr};
    }
    return list;
}

void FreeUpdateFileList(UpdateFileList *list)
{
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->Count; i++) {
        if (list->Files[i].TargetName != nullptr) {
            FreeAllocatedString(list->Files[i].TargetName);
        }
    }
    FreePool(list, UPDATE_LIST_TAG);
}
