/*
 * Matches the configured text fields of an event against one DFA and writes the 64-bit result,
 * split into three parts, to up to three number fields. Preparation checks the block, keeps a
 * pointer to it and registers for its channel; each valid channel file then replaces the DFA
 * together with a step table built from it. Events read both under the channel's lock, so a match
 * never mixes two files. While no file is in force, or when nothing matches, the value is 0 and is
 * still written. Failures while handling an event or a file are logged, and the call still returns
 * success.
 */
#include "TemplateDfaEnhancer.h"

#include "DfaDense.h"
#include "EventManifestTypes.h"
#include "IEvent.h"
#include "Pool.h"
#include "StringDfaUtils.h"
#include "Trace.h"

namespace {
constexpr uint32_t TEMPLATE_VERSION = 1;
constexpr uint32_t POOL_TAG_TEMPLATE_FILE = PoolTag("TdCf");
// The DFA versions a file may carry, in order of preference.
constexpr uint32_t ACCEPTED_VERSIONS[] = {5, 4, 3};

// The DFA of a valid file's best version; null for any other file.
const void *ValidateTemplateFile(uint8_t *copy, size_t size)
{
    // The blob is fixed up in place, which is why this takes a writable copy and not the delivered
    // data. The versions are tried in the order of the array, 5 before 4 before 3.
    const StringDfaSetEntry *entry = FixupAndValidateStringDfaBlob(
        size, copy, uint32_t(std::size(ACCEPTED_VERSIONS)), ACCEPTED_VERSIONS, DFA_CONTENT_STRING_DFA_SET);
    if (entry == nullptr) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Fixup and validation of DFA blob failed.");
        return nullptr;
    }
    return entry->Dfa.Get();
}

// The DFA's step table, built once for every event it will match.
ChannelFileHolder::Derived BuildDenseTable(const void *root)
{
    // The table travels with the function that frees it, so the holder can release it without
    // knowing its type.
    return {DfaBuildDenseTable(static_cast<const DfaHeader *>(root)),
            [](void *table) { DfaFreeDenseTable(static_cast<DfaDenseTable *>(table)); }};
}
} // namespace

STATUS CheckTemplateDfaBlock(const void *config, size_t size, const BlockCheckEnvironment &environment)
{
    if (config == nullptr || size < sizeof(TemplateDfaConfig)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Template enhancer ConfigSize too small: %Iu < %u", size,
                 unsigned(sizeof(TemplateDfaConfig)));
        return STATUS_QV_INVALID_CONTENT;
    }
    const auto *block = static_cast<const TemplateDfaConfig *>(config);
    if (block->Version != TEMPLATE_VERSION) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Template enhancer config version mismatch: %u != %u",
                 unsigned(block->Version), TEMPLATE_VERSION);
        return STATUS_QV_INVALID_CONTENT;
    }
    const uint32_t count = block->InputFieldCount;
    // The upper bound also protects Match, whose stack arrays have TEMPLATE_DFA_MAX_INPUTS
    // elements and are filled by this count without another check.
    if (count == 0 || count > TEMPLATE_DFA_MAX_INPUTS) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Configuration field count (%u) is invalid.", unsigned(count));
        return STATUS_QV_INVALID_CONTENT;
    }
    // This has to come before the loop below, which reads the ids through the block's pointer.
    // Three inputs, for example, need 6 bytes inside the configuration.
    if (!environment.Blob.Holds(block->InputFieldIds.Get(), count * sizeof(Le16))) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Template enhancer field ids lie outside the configuration.");
        return STATUS_QV_INVALID_CONTENT;
    }
    STATUS status = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; i++) {
        const uint16_t fieldId = block->InputFieldIds.Get()[i];
        const FIELD_DATA *data = DfaConfigField(environment, fieldId, i, &status);
        if (data == nullptr) {
            return status;
        }
        if (!IsDfaStringFieldType(data->FieldType)) {
            return DfaInvalidFieldType(data->FieldType, fieldId);
        }
    }
    // Each part is handed over in its own width: a wider field would be read past it.
    const struct {
        uint16_t FieldId;
        uint32_t Bytes;
    } outputs[] = {{block->ValueFieldId, sizeof(uint32_t)},
                   {block->ByteFieldId, sizeof(uint16_t)},
                   {block->HighFieldId, sizeof(uint32_t)}};
    for (uint32_t i = 0; i < std::size(outputs) && QV_SUCCESS(status); i++) {
        // An output id of 0 means that the part is not wanted, so it is neither checked here nor
        // written later. The loop ends at the first field that fails, and its status is returned.
        if (outputs[i].FieldId != 0) {
            status = DfaConfigNumberField(environment, outputs[i].FieldId, i, outputs[i].Bytes);
        }
    }
    return status;
}

TemplateDfaEnhancer::TemplateDfaEnhancer(ComponentContext *owner)
    : ObjectBase(owner), m_Channel(POOL_TAG_TEMPLATE_FILE)
{}

TemplateDfaEnhancer::~TemplateDfaEnhancer()
{
    Unregister();
}

void TemplateDfaEnhancer::Unregister()
{
    // The flag is cleared before the channel closes, so that ProcessEvent and
    // ProcessingChannelFile turn away calls that find it false.
    m_Initialized = false;
    m_Channel.Close();
}

STATUS TemplateDfaEnhancer::QueryInterface(uint32_t interfaceId, void **object)
{
    return FindInterface(interfaceId, object, STATUS_NOINTERFACE);
}

STATUS TemplateDfaEnhancer::PrepareSetConfiguration(const void *config, size_t size, ComponentContext *,
                                                    IEventBus *bus)
{
    // Any earlier configuration is dropped before the new block is looked at, so a refused block
    // leaves the enhancer uninitialized and not running on the old one.
    Unregister();
    BlockCheckEnvironment environment;
    STATUS status = BlockCheckEnvironment::OfBus(bus, &environment);
    if (QV_SUCCESS(status)) {
        status = CheckTemplateDfaBlock(config, size, environment);
    }
    if (QV_FAILED(status)) {
        return status;
    }
    // Only the pointer is kept, and every event reads through it, so the configuration must stay
    // in memory as long as the enhancer is in use.
    m_Config = static_cast<const TemplateDfaConfig *>(config);
    status = m_Channel.OpenRegistry(static_cast<ComponentContext *>(GetOwner()));
    if (QV_FAILED(status)) {
        return status;
    }
    // Set first: the registry may hand over the channel's current file at once.
    m_Initialized = true;
    status = m_Channel.Register(m_Config->ChannelId, this);
    if (QV_FAILED(status)) {
        Unregister();
    }
    return status;
}

// Nothing is left to do at this point: preparation has already kept the block and registered the
// channel.
STATUS TemplateDfaEnhancer::SetConfiguration(const void *, size_t, ComponentContext *)
{
    return STATUS_SUCCESS;
}

STATUS TemplateDfaEnhancer::AbortSetConfiguration()
{
    Unregister();
    return STATUS_SUCCESS;
}

STATUS TemplateDfaEnhancer::ChannelUpToDate(IEventBus *, uint32_t, uint32_t)
{
    return STATUS_SUCCESS;
}

STATUS TemplateDfaEnhancer::ProcessingChannelFile(IEventBus *, uint32_t, const void *data, size_t size)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Operation not defined for non-dynamic channel");
        return STATUS_SUCCESS;
    }
    m_Channel.Replace(data, size, ValidateTemplateFile, BuildDenseTable);
    return STATUS_SUCCESS;
}

// Returns false only when the strings could not be gathered or the matcher failed, and then leaves
// the value alone. No file and no match both count as success with the value 0.
bool TemplateDfaEnhancer::Match(IEventBus *bus, IEvent *event, uint64_t *value)
{
    DfaFieldString strings[TEMPLATE_DFA_MAX_INPUTS];
    const DfaLargeString *records[TEMPLATE_DFA_MAX_INPUTS];
    const uint32_t count = m_Config->InputFieldCount;
    STATUS status = ProcessStrings(bus, event, m_Config->InputFieldIds.Get(), count, strings, records);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "ProcessStrings failed: %!STATUS!", status);
        return false;
    }
    // The lock is taken only after the strings are gathered, which keeps the hold short. The DFA
    // and its table must be fetched and used under this one hold, since a new file replaces both.
    ReadHold hold(m_Channel.Lock());
    UCHAR matched = 0;
    ULONGLONG result = 0;
    if (const DfaHeader *dfa = m_Channel.RootAs<DfaHeader>(); dfa != nullptr) {
        status = DfaFindMatchMultipleLargeStrings(records, USHORT(count), dfa, &matched, &result, nullptr, 0,
                                                  m_Channel.DerivedAs<DfaDenseTable>());
        if (QV_FAILED(status)) {
            QV_TRACE(TRACE_ERROR, FAC_ACTORS, "DfaFindMatchMultipleStrings failed: %!STATUS!", status);
            return false;
        }
    }
    *value = matched != 0 ? result : 0;
    return true;
}

STATUS TemplateDfaEnhancer::ProcessEvent(DispatchContext *dispatch, IEvent *event, ULONG)
{
    if (!m_Initialized) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Operation not defined for uninitialized object");
        return STATUS_SUCCESS;
    }
    uint64_t value = 0;
    if (!Match(dispatch->Bus, event, &value)) {
        return STATUS_SUCCESS;
    }
    const uint32_t low = uint32_t(value);
    // Bits 0 to 31 are the low part, 32 to 39 the byte and 40 to 63 the high part. For
    // 0x0000120304050607 these are 0x04050607, 0x03 and 0x12. The byte is held in 16 bits because
    // that is the width the block check demands of its field.
    const uint16_t byte = uint16_t((value >> 32) & 0xFF);
    const uint32_t high = uint32_t(value >> 40);
    IEnhanceEvent *enhance = nullptr;
    STATUS status = QueryInterfaceAs(event, &enhance);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "IEnhanceEvent not implemented by evt %x: %!STATUS!",
                 event->GetEventId(), status);
        return STATUS_SUCCESS;
    }
    // Only the parts with a field are written.
    FieldPair fields[4];
    // Wanted parts are packed to the front, and the array has room for all three plus the closing
    // entry with id 0. Without a byte field, the low and high parts take slots 0 and 1 and the
    // closing entry slot 2.
    size_t used = 0;
    for (const FieldPair &part :
         {FieldPair{m_Config->ValueFieldId, &low}, FieldPair{m_Config->ByteFieldId, &byte},
          FieldPair{m_Config->HighFieldId, &high}}) {
        if (part.FieldId != 0) {
            fields[used++] = part;
        }
    }
    fields[used] = FieldPair{0, nullptr};
    status = enhance->EnhanceFields(dispatch->Bus, fields);
    if (QV_FAILED(status)) {
        QV_TRACE(TRACE_ERROR, FAC_ACTORS, "Failed to enhance event with one or more fields");
    }
    // Gives back the reference obtained from QueryInterfaceAs, whether or not the fields could be
    // written.
    enhance->Release();
    return STATUS_SUCCESS;
}
