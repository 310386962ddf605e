// The kernel module loader: at start it writes, unloads, inserts and enables the three kernel
// modules built for the running kernel (from KernelModuleArchive), and restores stored
// containment on a host that was contained; it also drives the containment module's switch for
// the network rule proxy. The kernel keeps the state: the pinned module stays loaded across
// agent restarts, the serviceable module is replaced at every start, and the containment module
// only while the host is not contained.
#pragma once

#include <cstddef>

#include "ReleaseVersion.h"
#include "Status.h"

inline constexpr char KM_PINNED_MODULE[] = "tavrin_lsm_pinned_" RELEASE_NUMBER_TEXT;
inline constexpr char KM_PINNED_MODULE_PREFIX[] = "tavrin_lsm_pinned";
inline constexpr char KM_SERVICEABLE_MODULE[] = "tavrin_lsm_serviceable";
inline constexpr char KM_CONTAINMENT_MODULE[] = "tavrin_nf_netcontain";

// Finds, writes, (re)inserts and enables the modules; restores stored containment.
STATUS LoadModules();
// Unbinds the serviceable module from this release's pinned module (every release's with
// allReleases) and removes it, and the containment module unless the host is contained. The
// pinned module is never removed.
STATUS RemoveModules(bool allReleases);

// The containment switch: contained is true unless the switch reads '0'.
STATUS GetNetworkContainmentState(bool *contained);
// state '1' switches containment on, '0' off; the switch is written only when it would change.
STATUS SetNetworkContainmentState(char state);
STATUS EnableNetworkContainment();
STATUS DisableNetworkContainment();

// Steps of the above.
STATUS InsertModule(const void *image, size_t size);
STATUS RemoveModule(const char *name);
STATUS WriteModuleToDisk(const char *name, const void *image, size_t size);
STATUS WaitForServiceableModuleRundownRelease(const char *enablePath);
STATUS DeactivateAllPinnedModules();
