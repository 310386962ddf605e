// ConfigZero's UID-disposition table: which fields of which events make the Uid service end an
// id (0x04), give it a new unique id (0x08), let a tree id inherit its parent's (0x10) or take a
// unique id from the event (0x20). Until the situational model carries it in its own
// configuration, the configuration manager hands this table to the service with each bus.
#include "ConfigZero.h"

namespace {
constexpr UidDispositionRow UID_DISPOSITIONS[] = {
    {0x32000001, 6, 0x08},  // CreateProcess: a new process gets a new UPID
    {0x32000001, 72, 0x11}, // CreateProcess: its TREEID may come from its parent
    {0x308004BA, 6, 0x04},  // the process ended: its UPID goes
};
} // namespace

const std::span<const UidDispositionRow> g_UidDispositions{UID_DISPOSITIONS};
