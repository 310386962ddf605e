// Reading KernelModuleArchive: the install file that carries the three kernel modules prebuilt
// for many kernel releases. The reader picks the images built for the running kernel and
// patches each copy for it (its version magic and its symbol-version checksums).
//
// Layout (little-endian; offsets from the start of the file):
//   header (30 bytes): u16 version (0x0500), u16 counts of release records, images, fix-ups and
//     signatures, u32 offsets of the release records, image, fix-up, vermagic and signature tables;
//   release record: u8-counted release name, u8-counted version (empty: any version), and a
//     24-byte block of u16: image indexes (pinned, serviceable, containment), three fix-up
//     ranges [begin, end), three signature indexes;
//   image table {u32 offset, u32 size}; fix-up table {u32 offset in image, u32 value};
//   vermagic table: u32 offset in image per image (0: none); signature table {u32 offset, u16 size}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Pool.h"
#include "Status.h"

inline constexpr char16_t KERNEL_MODULE_ARCHIVE_NAME[] = u"KernelModuleArchive";
inline constexpr uint16_t KERNEL_MODULE_ARCHIVE_VERSION = 0x0500;
inline constexpr size_t KERNEL_MODULE_ARCHIVE_HEADER_SIZE = 30;
inline constexpr size_t KERNEL_MODULE_RECORD_BLOCK_SIZE = 24;
inline constexpr char KERNEL_MODULE_VERMAGIC_MARK[] = "QVVERMAGIC";

// Tag of the image buffers handed out; the caller frees them with it.
inline constexpr uint32_t KERNEL_MODULE_IMAGE_POOL_TAG = PoolTag("KmIm");

// The three modules, in the order of the archive's records.
enum KernelModuleSlot : unsigned { KM_SLOT_PINNED, KM_SLOT_SERVICEABLE, KM_SLOT_CONTAINMENT, KM_SLOT_COUNT };

// One module ready for init_module: the fixed-up image followed by its signature.
struct KernelModuleImage {
    uint8_t *Image = nullptr;
    size_t Size = 0;
};

// Frees the images and clears them.
void FreeKernelModuleImages(KernelModuleImage (&images)[KM_SLOT_COUNT]);

// Reads the archive in the install directory for the running kernel (uname), with the fuzzy
// release match when the setting "FKM" is non-zero. On failure nothing is handed out.
STATUS TryFindModules(KernelModuleImage (&images)[KM_SLOT_COUNT]);

// The same over an open archive for the given release and version.
STATUS TryFindModulesIn(int archive, const char *release, const char *version,
                        KernelModuleImage (&images)[KM_SLOT_COUNT]);

// The fuzzy release match for Enterprise-Linux style names ("3.10.0-1127.el7.centos.plus.x86_64"
// is looked up as "3.10.0-1127.el7.x86_64"); rewrites the zero-terminated name in place, which
// only ever shortens it. Other names are left alone.
void ApplyFuzzyKernelMatch(char *release);
