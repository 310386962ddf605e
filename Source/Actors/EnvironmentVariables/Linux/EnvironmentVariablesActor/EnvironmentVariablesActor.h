// The environment-variable actor (class 0x04000435, one per configuration): looks at the
// environment text each CreateProcess event carries (the kernel module copies only the
// "LD_PRELOAD=" entries into it) and throws CriticalEnvironmentVariableChanged (0x3080037B) with
// the last LD_PRELOAD value when the new process has one. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ComponentModel.h"
#include "IEventBus.h"

inline constexpr uint32_t EVENT_ID_CRITICAL_ENVIRONMENT_VARIABLE = 0x3080037B;

// The value of the last "LD_PRELOAD=" entry of the environment text (NUL-separated entries),
// never reaching past its end: an entry without a NUL ends with the text.
std::optional<std::string_view> FindLdPreload(const uint8_t *text, size_t length);

class EnvironmentVariablesActor : public Implements<IActor> {
public:
    explicit EnvironmentVariablesActor(ComponentContext *owner) : ObjectBase(owner) {}

    // Always 0.
    STATUS ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG route) override;

protected:
    ~EnvironmentVariablesActor() override = default;
};

// A new actor per request; a null out pointer is refused (0xC00000F0).
STATUS EnvironmentVariablesActorFactory(ComponentContext *owner, IObject **object);
