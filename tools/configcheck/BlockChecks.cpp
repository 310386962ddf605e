#include "BlockChecks.h"

#include "CorrelatorChecks.h"
#include "ObjectIds.h"
#include "SimpleEnhancers.h"
#include "SituationalModelChecks.h"
#include "StringFormatter.h"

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
        // The manager is configured through its singleton entry; its receiver entry has no block,
        // with which the bus leaves it alone.
        {CLSID_CorrelatorManager,
         [](const void *block, size_t size, const BlockCheckEnvironment &environment) {
             return size == 0 ? STATUS_SUCCESS : CheckCorrelatorBlock(block, size, environment);
         },
         nullptr},
    };
    return CHECKS;
}
