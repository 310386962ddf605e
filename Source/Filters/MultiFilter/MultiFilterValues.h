// Inside the multi-filter: the values of one evaluation, how each is obtained, and the operations.
#pragma once

#include <cstdint>

#include "IEventBus.h"
#include "ISituationalModelQuery.h"
#include "MultiFilterConfig.h"

// One value of an evaluation. What it holds is released by MfReleaseValue.
struct MfValue {
    IResultSet *Result = nullptr; // an SmQuery's result set
    void *Buffer = nullptr;       // a correlator data buffer
    const void *Data = nullptr;
    uint64_t Inline = 0; // a correlator answer's bytes
    WCHAR Text[12] = {}; // a field formatted as decimal text
    STATUS Status = STATUS_SUCCESS;
    uint32_t Length = 0;
    uint32_t Capacity = 0; // bytes readable at Data
    uint16_t Type = 0;
    uint8_t Source = 0;
};

// What an evaluation reads besides the values.
struct MfEvaluation {
    ComponentContext *Owner;
    ISituationalModelQuery *Model;
    DispatchContext *Dispatch;
    IEvent *Event;
};

// Fills the value from its entry's source (FilterDataSources); the failure is the value's status too.
STATUS MfExtractData(const MfEvaluation &evaluation, const MfValueEntry &entry, MfValue *value);
void MfReleaseValue(MfValue *value);

// The operation's evaluation over the values; *result is 0 unless the operation holds.
STATUS MfEvaluateFilterOperation(uint8_t operation, const MfValue *values, uint32_t count, uint8_t *result);

// The operation's check of the value entries (count already within 1 to 9).
bool MfValidateOperationValues(uint8_t operation, const MfValueEntry *values, uint32_t count);

// Whether a correlator query with this many parameters can be asked (CmQueryParameters.cpp).
STATUS MfCheckCmQueryParameterCount(uint32_t count);
