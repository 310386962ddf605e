// Making the model's storage over its translated storage definition.
#pragma once

#include "StorageManager.h"

STATUS CreateModelStorage(StorageDefinition *definition, IStorage **storage);
