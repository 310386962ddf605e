// Preparing one kernel module (an ELF relocatable object) for KernelModuleArchive: its version
// magic gets the "QVVERMAGIC" mark the loader replaces by the running release, and its
// symbol-version checksums are zeroed in the image and carried as fix-ups the loader writes
// back. The marked version magic is longer than the original, so the module information
// section moves to the end of the image with room for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KernelModuleArchiveBuilder.h"

struct PreparedModule {
    KernelModuleArchiveBuilder::Image Image;
    std::vector<KernelModuleArchiveBuilder::Fixup> Fixups;
};

// False with a reason in *error when the file is no 64-bit little-endian ELF object with a
// module information section carrying a version magic.
bool PrepareModule(const std::vector<uint8_t> &file, PreparedModule *prepared, std::string *error);
