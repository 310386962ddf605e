/*
 * Supplies the table that pairs a component class with the checks for its configuration block.
 * Check judges the block by itself, while Resolve compares the component with the rest of the
 * configuration, such as its routes or the channel records, and adds its findings as text. Either
 * may be null. The soundness pass calls Resolve only when Check is null or has not failed, so a
 * resolver with a Check beside it can rely on what that Check established.
 */
#include "BlockChecks.h"

#include <string>

#include "ConfigBlob.h"
#include "CorrelatorChecks.h"
#include "InstanceMetadataEvents.h"
#include "MultiFilter.h"
#include "ObjectIds.h"
#include "SimpleEnhancers.h"
#include "SituationalModelChecks.h"
#include "StringDfaEnhancer.h"
#include "StringFormatter.h"
#include "StringSubstitutionEnhancer.h"
#include "TagFilter.h"
#include "TemplateDfaEnhancer.h"

namespace {
// The actor handles two event types only, and takes the repeat limit from the low 32 bits of the
// collection's route value.
void ResolveInstanceMetadataRoutes(const void *, size_t, const BlockCheckContext &context,
                                   std::vector<std::string> *problems)
{
    for (const auto &[event, value] : context.Routes) {
        // The event type is the low 16 bits of the id: 0x30800246 has type 0x0246. The upper half
        // plays no part in the choice.
        const uint32_t type = event & 0xFFFF;
        if (type != INSTANCE_METADATA_TYPE_CONNECTED && type != INSTANCE_METADATA_TYPE_COLLECTION) {
            problems->push_back("InstanceMetadataActor does not handle " + Hex(event));
        } else if (type == INSTANCE_METADATA_TYPE_COLLECTION && value > UINT32_MAX) {
            // A value of 0x100000000 would keep only its low half and turn into a limit of 0.
            problems->push_back("the route of " + Hex(event) + " gives a repeat limit beyond 32 bits");
        }
    }
}

// The bus configures a component only with a block: one without is left unconfigured, not refused.
template <STATUS (*Check)(const void *, size_t, const BlockCheckEnvironment &)>
STATUS IfConfigured(const void *block, size_t size, const BlockCheckEnvironment &environment)
{
    // Check is a template argument, so each instance has the signature of an ordinary check and
    // can stand in the table directly.
    return size == 0 ? STATUS_SUCCESS : Check(block, size, environment);
}

// A component fed by a content channel: the configuration must activate the channel, or no file
// ever reaches it.
template <class Config>
void RequireChannel(const void *block, size_t size, const BlockCheckContext &context,
                    std::vector<std::string> *problems)
{
    // An empty block passes IfConfigured and still arrives here, so the size is tested before
    // ChannelId is read.
    if (size < sizeof(Config)) {
        return;
    }
    const uint32_t channel = static_cast<const Config *>(block)->ChannelId;
    for (const ConfigChannelRecord &record : ConfigChannels(context.Root)) {
        if (record.Channel == channel) {
            return;
        }
    }
    problems->push_back("its content channel " + std::to_string(channel) + " has no channel record");
}
} // namespace

const std::vector<BlockCheck> &ComponentBlockChecks()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<BlockCheck> CHECKS = {
        {CLSID_SituationalModel, CheckModelBlock, ResolveModelBlock},
        {CLSID_SMReceiver, nullptr, ResolveReceiverRoutes},
        {CLSID_SMEnhancer, CheckEnhancerBlock, ResolveEnhancerBlock},
        {CLSID_ConstantEnhancer, CheckConstantEnhancerBlock, nullptr},
        {CLSID_TimeStampEnhancer,
         [](const void *block, size_t size, const BlockCheckEnvironment &) {
             // Adapts a check that needs no environment to the signature of the table.
             return CheckTimeStampEnhancerBlock(block, size);
         },
         nullptr},
        {CLSID_StringFormatEnhancer, CheckStringFormatBlock, nullptr},
        {CLSID_InstanceMetadataActor, nullptr, ResolveInstanceMetadataRoutes},
        {CLSID_CorrelatorManager, IfConfigured<CheckCorrelatorBlock>, nullptr},
        {CLSID_TagFilter,
         [](const void *block, size_t size, const BlockCheckEnvironment &environment) {
             // This check takes only the blob's range, so the rest of the environment is left out.
             return CheckTagFilterConfig(block, size, &environment.Blob);
         },
         nullptr},
        {CLSID_MultiFilter, CheckMultiFilterConfig, nullptr},
        {CLSID_StringDfaEnhancer, IfConfigured<CheckStringDfaBlock>, nullptr},
        {CLSID_StringSubstitutionEnhancer, IfConfigured<CheckStringSubstitutionBlock>,
         RequireChannel<StringSubstitutionConfig>},
        {CLSID_TemplateDfaEnhancer, IfConfigured<CheckTemplateDfaBlock>, RequireChannel<TemplateDfaConfig>},
    };
    return CHECKS;
}
