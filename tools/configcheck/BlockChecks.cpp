#include "BlockChecks.h"

#include <string>

#include "ConfigBlob.h"
#include "ObjectIds.h"
#include "SimpleEnhancers.h"
#include "SituationalModelChecks.h"
#include "StringDfaEnhancer.h"
#include "StringFormatter.h"
#include "StringSubstitutionEnhancer.h"
#include "TemplateDfaEnhancer.h"

namespace {
// The bus configures a component only with a block: one without is left unconfigured, not refused.
template <STATUS (*Check)(const void *, size_t, const BlockCheckEnvironment &)>
STATUS IfConfigured(const void *block, size_t size, const BlockCheckEnvironment &environment)
{
    return size == 0 ? STATUS_SUCCESS : Check(block, size, environment);
}

// A component fed by a content channel: the configuration must activate the channel, or no file
// ever reaches it.
template <class Config>
void RequireChannel(const void *block, size_t size, const BlockCheckContext &context,
                    std::vector<std::string> *problems)
{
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
    static const std::vector<BlockCheck> CHECKS = {
        {CLSID_SituationalModel, CheckModelBlock, ResolveModelBlock},
        {CLSID_SMReceiver, nullptr, ResolveReceiverRoutes},
        {CLSID_SMEnhancer, CheckEnhancerBlock, ResolveEnhancerBlock},
        {CLSID_ConstantEnhancer, CheckConstantEnhancerBlock, nullptr},
        {CLSID_TimeStampEnhancer,
         [](const void *block, size_t size, const BlockCheckEnvironment &) {
             return CheckTimeStampEnhancerBlock(block, size);
         },
         nullptr},
        {CLSID_StringFormatEnhancer, CheckStringFormatBlock, nullptr},
        {CLSID_StringDfaEnhancer, IfConfigured<CheckStringDfaBlock>, nullptr},
        {CLSID_StringSubstitutionEnhancer, IfConfigured<CheckStringSubstitutionBlock>,
         RequireChannel<StringSubstitutionConfig>},
        {CLSID_TemplateDfaEnhancer, IfConfigured<CheckTemplateDfaBlock>, RequireChannel<TemplateDfaConfig>},
    };
    return CHECKS;
}
