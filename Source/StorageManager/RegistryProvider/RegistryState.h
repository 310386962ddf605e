// The process's registry: the tree, its mutex, the enumerations open on it and its file.
#pragma once

#include "ListEntry.h"
#include "QvRundown.h"
#include "RegistryNodes.h"

struct RegistryEnumeration {
    LIST_ENTRY Link;          // in the registry's list; linked to itself once taken off
    RegistryNode *Collection; // null once the collection is deleted or the registry closed
    RegistryNode *Current;
    bool Done;
};

// Every node points at Mutex, through which it finds its registry.
struct Registry {
    ReentrantMutex Mutex;
    QV_FILE_HANDLE File;    // while a load or flush is under way
    RegistryRootNode *Root; // its children are the stores
    LIST_ENTRY Enumerations;
    PUNICODE_STRING Path;
    PUNICODE_STRING TemporaryPath;
};

// A rundown reference on the loaded registry: STATUS_INVALID_HANDLE when none is loaded,
// STATUS_TOO_LATE once it is being closed. ReleaseRegistry gives the reference back.
STATUS AcquireRegistry(Registry **registry);
void ReleaseRegistry();

// Takes an enumeration off the list of the registry it was opened on, unless the registry's close
// has done so already (which also ended the enumeration); afterwards it may be freed.
void UnlinkRegistryEnumeration(RegistryEnumeration *enumeration);

// Under the registry's mutex: writes the file (see RegistryFile.cpp).
STATUS FlushRegistry(Registry *registry);
// Under the registry's mutex: parses a file image into the tree, up to the first bad node.
STATUS ParseRegistryImage(Registry *registry, const uint8_t *image, size_t size);

// Under the registry's mutex: finds or creates nodes (created may be null).
STATUS OpenGuidChild(RegistryNode *parent, RegistryNodeKind kind, const GUID *guid, uint8_t isVolatile,
                     RegistryNode **result, uint8_t *created);
STATUS OpenNamedChild(RegistryNode *parent, RegistryNodeKind kind, PCUNICODE_STRING name, uint8_t isVolatile,
                      RegistryNamedNode **result, uint8_t *created);
STATUS WriteRegistryAttribute(RegistryNode *record, PCUNICODE_STRING name, const void *data, uint32_t length);
