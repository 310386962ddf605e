// A text's length reports its own failure, after the varint writer's.
#include "ProtobufWire.h"
#include "Trace.h"

STATUS PbWriteTextLength(ProtobufWriter &writer, uint32_t length)
{
    STATUS status = writer.WriteVarint(length);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_PROTOBUF, "Could not write length delimiter for UNICODE_STRING: %!STATUS!",
                 status);
    }
    return status;
}
