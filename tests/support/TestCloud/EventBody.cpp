#include "EventBody.h"

#include <google/protobuf/text_format.h>

namespace TestCloud {

using google::protobuf::UnknownField;

bool DecodeBody(const std::string &body, Fields *fields)
{
    fields->Clear();
    return fields->ParseFromString(body);
}

std::string BodyText(const std::string &body)
{
    Fields fields;
    if (!DecodeBody(body, &fields)) {
        return "<not a protobuf message>";
    }
    std::string text;
    google::protobuf::TextFormat::PrintUnknownFieldsToString(fields, &text);
    return text;
}

std::string EncodeBody(const Fields &fields)
{
    std::string body;
    fields.SerializeToString(&body);
    return body;
}

namespace {
const UnknownField *Find(const Fields &fields, int number, UnknownField::Type type)
{
    for (int i = 0; i < fields.field_count(); i++) {
        const UnknownField &field = fields.field(i);
        if (field.number() == number) {
            return field.type() == type ? &field : nullptr;
        }
    }
    return nullptr;
}
} // namespace

std::optional<uint64_t> VarintField(const Fields &fields, int number)
{
    const UnknownField *field = Find(fields, number, UnknownField::TYPE_VARINT);
    return field != nullptr ? std::optional<uint64_t>(field->varint()) : std::nullopt;
}

std::optional<uint64_t> Fixed64Field(const Fields &fields, int number)
{
    const UnknownField *field = Find(fields, number, UnknownField::TYPE_FIXED64);
    return field != nullptr ? std::optional<uint64_t>(field->fixed64()) : std::nullopt;
}

std::optional<std::string> BytesField(const Fields &fields, int number)
{
    const UnknownField *field = Find(fields, number, UnknownField::TYPE_LENGTH_DELIMITED);
    return field != nullptr ? std::optional<std::string>(field->length_delimited()) : std::nullopt;
}

} // namespace TestCloud
