// The files of one update as the update actor collects them: per file the completion event its
// download reports with, whether it arrived, and the name it was stored under.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "RtlTypes.h"

struct UpdateFile {
    uint32_t CompletionEventId;
    uint8_t Done;
    PUNICODE_STRING TargetName; // set when done
};

struct UpdateFileList {
    uint32_t Count;
    UpdateFile *Files; // Count entries, in the same block
};

// A list of count files, nothing done yet; null on allocation failure.
UpdateFileList *AllocateUpdateFileList(uint32_t count);
// Frees the list and the names it holds; null is ignored.
void FreeUpdateFileList(UpdateFileList *list);

// What a manifest kind does with its files once all of them arrived.
typedef STATUS (*UpdateKindHandler)(IEventBus *bus, const UpdateFileList *list);
