#include "BlockChecks.h"

#include "CorrelatorChecks.h"
#include "InstanceMetadataActor.h"
#include "MultiFilter.h"
#include "ObjectIds.h"
#include "SimpleEnhancers.h"
#include "SituationalModelChecks.h"
#include "StringFormatter.h"
#include "TagFilter.h"

namespace {
// The actor handles two event types only, and takes the repeat limit from the low 32 bits of the
// collection's route value.
void ResolveInstanceMetadataRoutes(const void *, size_t, const BlockCheckContext &context,
                                   std::vector<std::string> *problems)
{
    for (const auto &[event, value] : context.Routes) {
        const uint32_t type = event & 0xFFFF;
        if (type != INSTANCE_METADATA_TYPE_CONNECTED && type != INSTANCE_METADATA_TYPE_COLLECTION) {
            problems->push_back("InstanceMetadataActor does not handle " + Hex(event));
        } else if (type == INSTANCE_METADATA_TYPE_COLLECTION && value > UINT32_MAX) {
            problems->push_back("the route of " + Hex(event) + " gives a repeat limit beyond 32 bits");
        }
    }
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
        {CLSID_InstanceMetadataActor, nullptr, ResolveInstanceMetadataRoutes},
        // The manager is configured through its singleton entry; its receiver entry has no block,
        // with which the bus leaves it alone.
        {CLSID_CorrelatorManager,
         [](const void *block, size_t size, const BlockCheckEnvironment &environment) {
             return size == 0 ? STATUS_SUCCESS : CheckCorrelatorBlock(block, size, environment);
         },
         nullptr},
        {CLSID_TagFilter,
         [](const void *block, size_t size, const BlockCheckEnvironment &environment) {
             return CheckTagFilterConfig(block, size, &environment.Blob);
         },
         nullptr},
        {CLSID_MultiFilter, CheckMultiFilterConfig, nullptr},
    };
    return CHECKS;
}
