// Directory wrappers: create one directory, and walk a directory's entries as counted strings.
#pragma once

#include <dirent.h>

#include "RtlTypes.h"

typedef DIR *QV_DIRECTORY_HANDLE;

// Creates the directory (mode 0770); with stripLastComponent the path is cut at its last "/"
// first. An existing directory is success; parents are not created.
STATUS CreateDirectoryPath(PCUNICODE_STRING path, bool stripLastComponent);
STATUS QvOpenDirectory(PCUNICODE_STRING path, QV_DIRECTORY_HANDLE *stream);
// The next entry other than "." and "..", as a new string block the caller frees with
// FreeAllocatedString; 0x8000001A at the end.
STATUS QvReadNextDirectoryEntry(QV_DIRECTORY_HANDLE stream, PUNICODE_STRING *name);
STATUS QvCloseDirectory(QV_DIRECTORY_HANDLE stream);
