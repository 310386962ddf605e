// Input: a channel file as a multi-filter receives it for its pattern set. A set it accepts is
// matched against a UTF-16 and a byte string taken from the input.
#include "MultiFilter.h"
#include "MultiFilterValues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MfPatternSet set;
    if (QV_FAILED(MfLoadPatternSet(data, size, &set))) {
        return 0;
    }
    for (uint8_t operation : {MF_OP_STRING_DFA, MF_OP_BINARY_DFA}) {
        MfValue values[2];
        values[0].Data = data;
        values[0].Length = values[0].Capacity = uint32_t(size < 64 ? size & ~size_t(1) : 64);
        values[0].Type = operation == MF_OP_STRING_DFA ? 0xA006 : 0xD01F;
        values[1].Data = set.Dfa;
        values[1].Length = values[1].Capacity = set.DfaSize;
        values[1].Type = 0xD01F;
        uint8_t result = 0;
        MfEvaluateFilterOperation(operation, values, 2, &result);
    }
    MfFreePatternSet(&set);
    return 0;
}
