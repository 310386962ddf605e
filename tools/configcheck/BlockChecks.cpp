#include "BlockChecks.h"

#include "MultiFilter.h"
#include "ObjectIds.h"
#include "SimpleEnhancers.h"
#include "SituationalModelChecks.h"
#include "StringFormatter.h"
#include "TagFilter.h"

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
        {CLSID_TagFilter,
         [](const void *block, size_t size, const BlockCheckEnvironment &environment) {
             return CheckTagFilterConfig(block, size, &environment.Blob);
         },
         nullptr},
        {CLSID_MultiFilter, CheckMultiFilterConfig, nullptr},
    };
    return CHECKS;
}
