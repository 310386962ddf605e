// One handler per tavrinctl option: reads, sets or deletes its settings value according to the
// run's mode, prints the value when the run prints values, and reports problems on standard
// error. A result of 0xC000000D (bad value, missing -f) makes the tool show its usage.
#pragma once

#include "ControlTool.h"

STATUS HandleCid(ControlState *state, const char *value);
STATUS HandleAid(ControlState *state, const char *value);
STATUS HandleApd(ControlState *state, const char *value);
STATUS HandleAph(ControlState *state, const char *value);
STATUS HandleApp(ControlState *state, const char *value);
STATUS HandleRfmState(ControlState *state, const char *value);
STATUS HandleTrace(ControlState *state, const char *value);
STATUS HandleFeature(ControlState *state, const char *value);
STATUS HandleFkm(ControlState *state, const char *value);
STATUS HandleVersion(ControlState *state, const char *value);
STATUS HandleMessageLog(ControlState *state, const char *value);
STATUS HandleBilling(ControlState *state, const char *value);
STATUS HandleTags(ControlState *state, const char *value);

// Asks the running agent to re-read its trace level, feature flags and message-log setting.
void SendSighupToSensor();
