// The checks of a caller's record descriptor against the collection's record definition. Every
// failure is STATUS_INVALID_PARAMETER with the number of the check that failed in its message.
#pragma once

#include "StorageDefinitions.h"

STATUS ValidateRecordDescriptorForWrite(const RecordDescriptor *descriptor,
                                        const RecordDefinition *definition);
STATUS ValidateRecordDescriptorForRead(const RecordDescriptor *descriptor,
                                       const RecordDefinition *definition);
