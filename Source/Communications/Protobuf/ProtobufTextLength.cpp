// A text's length is a varint like any other: a failure is the varint writer's to report.
#include "ProtobufWire.h"

STATUS PbWriteTextLength(ProtobufWriter &writer, uint32_t length)
{
    return writer.WriteVarint(length);
}
