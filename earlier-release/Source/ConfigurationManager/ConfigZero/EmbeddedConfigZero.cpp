// The configuration the earlier release embeds: compiled from this folder's sources with the
// earlier release's overlay (release.json) and proved sound against its class table at build time.
#include "ConfigZeroBlob-8103.inc"
