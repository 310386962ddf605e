// Plain descriptor I/O for the rule store: whole transfers with failures as statuses, so the
// store's own steps stay one call each with one message each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Status.h"

// Writes all bytes (retrying short writes and interrupts).
STATUS StoreWriteAll(int file, const void *data, size_t size);

// Reads until `size` bytes or the end of the file; a short count is not a failure.
STATUS StoreReadUpTo(int file, void *data, size_t size, size_t *bytesRead);

// Closes the descriptor when open and marks it closed.
void StoreCloseFile(int *file);
