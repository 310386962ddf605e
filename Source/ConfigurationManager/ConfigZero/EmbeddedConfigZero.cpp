// The configuration this release embeds: compiled from this folder's sources with the release's
// overlay (release.json) and proved sound against its class table at build time.
#include "ConfigZeroBlob.inc"
