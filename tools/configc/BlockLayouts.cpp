/*
 * Turns JSON source into binary records by following layouts that are themselves JSON. WriteBlock
 * picks the root record for a class and LayoutWriter does the rest: Prepare derives and checks the
 * source, Measure sizes the record, space is reserved, and Write fills it in. Pointer targets are
 * appended to the same BlobWriter and may hold records with pointers of their own, so Write
 * recurses through Emit and WriteTarget. Sizing and writing walk the same fields separately and
 * must agree on every size, or records would overlap or leave gaps.
 */
#include "BlockLayouts.h"

#include <map>

#include "CertificatePins.h"
#include "CorrelatorSource.h"

namespace {
struct ScalarType {
    const char *Name;
    uint32_t Size;
};
constexpr ScalarType SCALARS[] = {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}, {"i64", 8}, {"guid", 16}};

// A null result is an ordinary answer: callers use it to tell scalars from pointers, inline
// fields, padding and record names.
const ScalarType *FindScalar(const std::string &name)
{
    for (const ScalarType &scalar : SCALARS) {
        if (name == scalar.Name) {
            return &scalar;
        }
    }
    return nullptr;
}

// Lowest byte first whatever the host's byte order: 0x1234 in two bytes becomes 34 12. Bits above
// the given size are dropped, so callers check the range first.
std::vector<uint8_t> LittleEndian(uint64_t value, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; i++) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
    return bytes;
}

// One scalar of the given type from source text or number.
std::vector<uint8_t> ScalarBytes(const ScalarType &type, const Json &value, const std::string &what)
{
    std::string name = type.Name;
    if (name == "guid") {
        return GuidBytes(ReadText(value, what), what);
    }
    // The cast keeps the two's complement pattern, so -1 becomes eight FF bytes.
    if (name == "i64") {
        return LittleEndian(uint64_t(ReadSigned(value, what)), 8);
    }
    // The largest value that fits, for example 65535 for u16. Eight-byte types are handled apart
    // because shifting a 64-bit value by 64 is undefined.
    uint64_t limit = type.Size == 8 ? UINT64_MAX : (uint64_t(1) << (8 * type.Size)) - 1;
    return LittleEndian(ReadNumber(value, limit, what), type.Size);
}

// Writes one block's records into the shared BlobWriter. It holds only references, so the layouts,
// writer and options must outlive it. The text passed along as what grows into a path for error
// messages, such as "X block.rules[2]".
class LayoutWriter {
public:
    LayoutWriter(const Json &records, BlobWriter &out, const BlockOptions &options)
        : m_Records(records), m_Out(out), m_Options(options)
    {}

    // Reserves and writes one record; returns its offset and size.
    std::pair<uint32_t, uint32_t> WriteNew(const std::string &record, const Json &source,
                                           const std::string &what)
    {
        // Measure and Write both expect prepared source. The whole record is reserved before Write
        // runs, so the targets it appends land behind the record and not inside it.
        Json prepared = Prepare(record, source, what);
        uint32_t size = Measure(record, prepared, what);
        uint32_t at = m_Out.Reserve(size);
        Write(record, prepared, at, what);
        return {at, size};
    }

private:
    // A definition is either the bare list of fields or an object that holds the list under
    // "fields", which leaves room for a "source" entry beside it.
    const Json &Fields(const std::string &record, const std::string &what) const
    {
        if (!m_Records.contains(record)) {
            throw ConfigError(what + ": no record layout named " + record);
        }
        const Json &definition = m_Records[record];
        return definition.is_object() ? Member(definition, "fields", "record " + record) : definition;
    }

    // Applies the record's source derivation, then refuses keys that name no field.
    Json Prepare(const std::string &record, const Json &source, const std::string &what) const
    {
        if (!source.is_object()) {
            throw ConfigError(what + ": expected an object for record " + record);
        }
        Json prepared = source;
        const Json &fields = Fields(record, what);
        const Json &definition = m_Records[record];
        if (definition.is_object() && definition.contains("source")) {
            if (definition["source"] == "certificatePin") {
                prepared = DeriveCertificatePin(source, m_Options.Release, m_Options.BaseDirectory, what);
            } else if (definition["source"] == "correlatorConfig") {
                prepared = DeriveCorrelatorConfig(source, m_Options.Events, what);
            } else {
                throw ConfigError("record " + record + ": unknown source derivation");
            }
        }
        // The check runs on the derived object, so a derivation may take source keys that name no
        // field, but what it produces must match the layout. A misspelt key is thus an error and
        // not silently ignored.
        for (const auto &item : prepared.items()) {
            bool known = false;
            for (const Json &field : fields) {
                known = known || (field.contains("name") && field.at("name") == item.key());
            }
            if (!known) {
                throw ConfigError(what + ": record " + record + " has no field \"" + item.key() + "\"");
            }
        }
        return prepared;
    }

    // Finds what the source gives for a field, or null when there is nothing. An explicit JSON
    // null counts as absent, so it also lets the default apply.
    static const Json *SourceOf(const Json &field, const Json &source)
    {
        // Static because callers keep the returned pointer after this function ends.
        static const Json EMPTY_RECORD = Json::object();
        if (!field.contains("name")) {
            return nullptr;
        }
        std::string name = field.at("name");
        if (source.contains(name) && !source[name].is_null()) {
            return &source[name];
        }
        // A record laid out in place is always there; its fields take their defaults.
        bool inlineRecord =
            field.at("type") == "inline" && field.at("to").is_object() && field.at("to").contains("record");
        return inlineRecord ? &EMPTY_RECORD : nullptr;
    }

    // A scalar field's own value: fixed, given or default (counts and sizes excluded).
    const Json &PlainValue(const Json &field, const Json &source, const std::string &what) const
    {
        // A fixed value wins even when the source gives one for the same field; the default comes
        // last.
        if (field.contains("value")) {
            return field["value"];
        }
        if (const Json *given = SourceOf(field, source)) {
            return *given;
        }
        if (field.contains("default")) {
            return field["default"];
        }
        throw ConfigError(what + ": missing \"" + std::string(field.value("name", "?")) + "\"");
    }

    // Picks a layout by the value of a sibling field. The number is turned into decimal text to
    // match the JSON keys, so a selector of 2 takes the case "2". The value comes from PlainValue,
    // so a fixed or default selector works as well as a given one.
    const Json &SwitchTarget(const Json &target, const Json &fields, const Json &source,
                             const std::string &what) const
    {
        std::string selector = Member(target, "switch", what);
        for (const Json &field : fields) {
            if (field.value("name", "") == selector) {
                std::string key =
                    std::to_string(ReadNumber(PlainValue(field, source, what), UINT64_MAX, what));
                const Json &cases = Member(target, "cases", what);
                if (!cases.contains(key)) {
                    throw ConfigError(what + ": no layout for " + selector + " " + key);
                }
                return cases[key];
            }
        }
        throw ConfigError(what + ": switch on unknown field " + selector);
    }

    // Repeats until the target is no longer a switch, since a case may itself be one. Targets must
    // pass through here before they are sized or written.
    const Json &Resolve(const Json &target, const Json &fields, const Json &source,
                        const std::string &what) const
    {
        return target.is_object() && target.contains("switch")
                   ? Resolve(SwitchTarget(target, fields, source, what), fields, source, what)
                   : target;
    }

    // Counts the bytes a field takes within its own record. A pointer is 8 whatever it leads to,
    // while an inline field takes the full size of its target, or nothing if it is absent and not
    // a plain record.
    uint32_t FieldSize(const Json &field, const Json &fields, const Json &source,
                       const std::string &what) const
    {
        std::string type = Member(field, "type", what);
        if (const ScalarType *scalar = FindScalar(type)) {
            return scalar->Size;
        }
        if (type == "zero") {
            return uint32_t(ReadNumber(Member(field, "size", what), 0xFFFF, what));
        }
        if (type == "pointer") {
            return 8;
        }
        if (type == "inline") {
            const Json *value = SourceOf(field, source);
            return value == nullptr ? 0
                                    : TargetSize(Resolve(field.at("to"), fields, source, what), *value, what);
        }
        throw ConfigError(what + ": unknown field type " + type);
    }

    // Fields are packed with no alignment: a u32, a pointer and a u16 make 4 + 8 + 2 = 14 bytes.
    // The sum is kept in 64 bits so that the limit check sees the true total.
    uint32_t Measure(const std::string &record, const Json &source, const std::string &what) const
    {
        const Json &fields = Fields(record, what);
        uint64_t size = 0;
        for (const Json &field : fields) {
            size += FieldSize(field, fields, source, what);
        }
        if (size > UINT32_MAX) {
            throw ConfigError(what + ": record too large");
        }
        return uint32_t(size);
    }

    // An array of a scalar type such as u16 is not a record target and goes to PlainBytes; an
    // array of any other name is taken as a list of records.
    static bool IsRecordTarget(const Json &target)
    {
        return target.is_object() &&
               (target.contains("record") || (target.contains("array") && !FindScalar(target.at("array"))));
    }

    // The bytes of a target without pointers: text, data or a list of scalars.
    static std::vector<uint8_t> PlainBytes(const Json &target, const Json &value, const std::string &what)
    {
        if (target == "utf16") {
            return Utf16Bytes(ReadText(value, what), what);
        }
        if (target == "data") {
            return DataBytes(value, what);
        }
        if (!target.is_object() || !target.contains("array") || !value.is_array()) {
            throw ConfigError(what + ": unknown target or a value that does not fit it");
        }
        // The lookup finds a type here, because callers come only after IsRecordTarget has ruled
        // out arrays of anything else.
        const ScalarType &scalar = *FindScalar(target.at("array"));
        std::vector<uint8_t> bytes;
        for (const Json &element : value) {
            std::vector<uint8_t> one = ScalarBytes(scalar, element, what);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        return bytes;
    }

    // Takes raw source and prepares nested records itself, as WriteTarget does. The size leaves
    // out whatever the target's own pointers lead to.
    uint32_t TargetSize(const Json &target, const Json &value, const std::string &what) const
    {
        if (!IsRecordTarget(target)) {
            return uint32_t(PlainBytes(target, value, what).size());
        }
        if (target.contains("record")) {
            return Measure(target.at("record"), Prepare(target.at("record"), value, what), what);
        }
        if (!value.is_array()) {
            throw ConfigError(what + ": expected a list");
        }
        std::string record = target.at("array");
        uint64_t size = 0;
        for (const Json &element : value) {
            size += Measure(record, Prepare(record, element, what), what);
        }
        if (size > UINT32_MAX) {
            throw ConfigError(what + ": list too large");
        }
        return uint32_t(size);
    }

    // Writes a target at `at` (already reserved, exactly its size); returns the size written.
    uint32_t WriteTarget(const Json &target, const Json &value, uint32_t at, const std::string &what)
    {
        if (!IsRecordTarget(target)) {
            std::vector<uint8_t> bytes = PlainBytes(target, value, what);
            m_Out.PutBytes(at, bytes.data(), bytes.size());
            return uint32_t(bytes.size());
        }
        if (target.contains("record")) {
            Json prepared = Prepare(target.at("record"), value, what);
            Write(target.at("record"), prepared, at, what);
            return Measure(target.at("record"), prepared, what);
        }
        std::string record = target.at("array");
        // Elements can differ in size when they hold inline fields, so each is placed after the
        // measured sizes of those before it: after one of 12 bytes, the second starts at 12.
        uint32_t offset = 0;
        for (size_t i = 0; i < value.size(); i++) {
            std::string where = what + "[" + std::to_string(i) + "]";
            Json prepared = Prepare(record, value[i], where);
            Write(record, prepared, at + offset, where);
            offset += Measure(record, prepared, where);
        }
        return offset;
    }

    // Appends a pointer's target; returns its offset (0 for none) and size.
    std::pair<uint32_t, uint32_t> Emit(const Json &target, const Json *value, const std::string &what)
    {
        if (value == nullptr) {
            return {0, 0};
        }
        uint32_t size = TargetSize(target, *value, what);
        // An empty text or list becomes a null pointer of size 0, just like a missing one, and
        // takes no room in the blob.
        if (size == 0) {
            return {0, 0};
        }
        uint32_t at = m_Out.Reserve(size);
        WriteTarget(target, *value, at, what);
        return {at, size};
    }

    // Gives the common length of the lists a count field names, one name or several. A missing
    // list has length 0, so two lists of 3 give 3, but a list of 3 beside a missing one is
    // refused.
    static uint64_t ElementCount(const Json &field, const Json &source, const std::string &what)
    {
        const Json &counted = field.at("count");
        std::vector<std::string> names;
        if (counted.is_array()) {
            for (const Json &name : counted) {
                names.push_back(name);
            }
        } else {
            names.push_back(counted);
        }
        uint64_t count = 0;
        for (size_t i = 0; i < names.size(); i++) {
            uint64_t length =
                source.contains(names[i]) && source[names[i]].is_array() ? source[names[i]].size() : 0;
            if (i != 0 && length != count) {
                throw ConfigError(what + ": lists counted by " + std::string(field.at("name")) +
                                  " differ in length");
            }
            count = length;
        }
        return count;
    }

    // Fills a record already reserved at the given offset, in two passes. The first writes pointer
    // and inline targets and notes each field's position and target size; the second writes the
    // scalars, which may stand before the target they describe. A u32 in front of a pointer sits
    // at 0 and the pointer at 4, yet the u32 is written last.
    void Write(const std::string &record, const Json &source, uint32_t at, const std::string &what)
    {
        const Json &fields = Fields(record, what);
        std::map<std::string, uint32_t> targetSizes;
        // Targets first, so that the byte sizes of their siblings are known.
        uint32_t position = 0;
        std::vector<uint32_t> positions;
        for (const Json &field : fields) {
            positions.push_back(position);
            std::string type = field.at("type");
            std::string where = what + "." + field.value("name", "");
            if (type == "pointer" || type == "inline") {
                const Json &target = Resolve(Member(field, "to", where), fields, source, where);
                const Json *value = SourceOf(field, source);
                uint32_t size;
                if (type == "pointer") {
                    auto [offset, emitted] = Emit(target, value, where);
                    // The slot is recorded even for a null target, so it still becomes a link in
                    // the chain.
                    m_Out.Point(at + position, offset);
                    size = emitted;
                } else {
                    size = value == nullptr ? 0 : WriteTarget(target, *value, at + position, where);
                }
                targetSizes[field.at("name")] = size;
            }
            position += FieldSize(field, fields, source, where);
        }
        for (size_t i = 0; i < fields.size(); i++) {
            const Json &field = fields[i];
            std::string where = what + "." + field.value("name", "");
            const ScalarType *scalar = FindScalar(field.at("type"));
            // Pointers and inline fields were handled in the first pass, and padding is already
            // zero from Reserve.
            if (scalar == nullptr) {
                continue;
            }
            std::vector<uint8_t> bytes;
            if (field.contains("count")) {
                bytes = ScalarBytes(*scalar, ElementCount(field, source, where), where);
            } else if (field.contains("bytes")) {
                // This is the size in bytes, not elements: for a list of three u32 it is 12, where
                // a "count" field would give 3.
                bytes = ScalarBytes(*scalar, targetSizes[field.at("bytes")], where);
            } else {
                bytes = ScalarBytes(*scalar, PlainValue(field, source, where), where);
            }
            m_Out.PutBytes(at + positions[i], bytes.data(), bytes.size());
        }
    }

    const Json &m_Records;
    BlobWriter &m_Out;
    const BlockOptions &m_Options;
};
} // namespace

// Builds free-form bytes from an object with a single key naming the kind, or from a list whose
// parts are joined in order and may be nested. A u8 of 1 followed by a u16 of 2 gives 01 02 00.
std::vector<uint8_t> DataBytes(const Json &value, const std::string &what)
{
    std::vector<uint8_t> bytes;
    if (value.is_array()) {
        for (const Json &part : value) {
            std::vector<uint8_t> more = DataBytes(part, what);
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
        return bytes;
    }
    if (!value.is_object() || value.size() != 1) {
        throw ConfigError(what + ": data must be one of hex, utf16, utf8, u8, u16, u32, u64, guid");
    }
    auto item = value.begin();
    const std::string kind = item.key();
    if (kind == "hex") {
        return HexBytes(ReadText(item.value(), what), what);
    }
    if (kind == "utf16") {
        return Utf16Bytes(ReadText(item.value(), what), what);
    }
    if (kind == "utf8") {
        std::string text = ReadText(item.value(), what);
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    const ScalarType *scalar = FindScalar(kind);
    // i64 is a known scalar for fields but is not accepted as a data kind.
    if (scalar == nullptr || kind == "i64") {
        throw ConfigError(what + ": unknown data kind " + kind);
    }
    return ScalarBytes(*scalar, item.value(), what);
}

// A missing section becomes an empty object, so a source without layouts can still be loaded and
// the error comes only when a block needs one.
BlockLayouts::BlockLayouts(const Json &source)
    : m_BlockRecords(source.contains("blockLayouts") ? source["blockLayouts"] : Json::object()),
      m_Records(source.contains("records") ? source["records"] : Json::object())
{}

// Returns the offset and size of the root record alone; the targets its pointers lead to lie
// elsewhere in the writer and are not in that size.
std::pair<uint32_t, uint32_t> BlockLayouts::WriteBlock(const std::string &className, const Json &block,
                                                       BlobWriter &out, const BlockOptions &options) const
{
    if (!HasLayout(className)) {
        throw ConfigError(className + ": no block layout for this class");
    }
    LayoutWriter writer(m_Records, out, options);
    return writer.WriteNew(m_BlockRecords[className], block, className + " block");
}
