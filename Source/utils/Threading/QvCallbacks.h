// The callback registry: process-wide callbacks registered under a 32-bit key and invoked in
// registration order. A callback may register, unregister (itself included) and invoke
// callbacks while it runs: the registry lock is never held during a call.
#pragma once

#include <cstdint>

#include "Status.h"

// Keys in use.
inline constexpr uint32_t CALLBACK_KEY_CHANNEL_FILE = 1;
inline constexpr uint32_t CALLBACK_KEY_EVENT_BUS_ACTIVATED = 4;

typedef void (*CallbackRoutine)(uint32_t key, void *context, void *data);

struct CallbackRegistration;
typedef CallbackRegistration *CallbackHandle;

// The first step of agent start and the last of its stop.
STATUS InitializeCallbacks();
void UninitializeCallbacks();

STATUS RegisterCallback(uint32_t key, CallbackRoutine callback, void *context, CallbackHandle *handle);

// After it returns the callback is never called again. Called from inside a callback of the
// same key, it returns at once and the invoking loop frees the registration when it ends;
// otherwise it waits until every call in progress has returned.
void UnregisterCallback(CallbackHandle handle);

void InvokeCallbacks(uint32_t key, void *data);
