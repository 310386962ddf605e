#include "BlockChecks.h"

#include "ObjectIds.h"
#include "SimpleEnhancers.h"
#include "StringFormatter.h"

const std::vector<BlockCheck> &ComponentBlockChecks()
{
    static const std::vector<BlockCheck> CHECKS = {
        {CLSID_ConstantEnhancer, CheckConstantEnhancerBlock},
        {CLSID_TimeStampEnhancer,
         [](const void *block, size_t size, const BlockCheckEnvironment &) {
             return CheckTimeStampEnhancerBlock(block, size);
         }},
        {CLSID_StringFormatEnhancer, CheckStringFormatBlock},
    };
    return CHECKS;
}
