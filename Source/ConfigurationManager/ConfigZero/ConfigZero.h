// The configuration the program carries in its data, compiled at build time from the sources in
// this folder (see tools/configc) and proved sound before it is embedded (tools/configcheck).
#pragma once

#include <cstdint>

#include "ConfigValidate.h"
#include "ConfigurationManager.h"
#include "Status.h"

// A fixed-up private copy of the embedded configuration in *blob, which the caller owns and frees
// with FreePool(blob, CONFIG_BLOB_POOL_TAG). STATUS_INVALID_PARAMETER for an index other than 1.
STATUS ReadEmbeddedConfig(uint32_t index, void **blob);
