#include "BlockChecks.h"

#include "ObjectIds.h"
#include "SituationalModelChecks.h"

const std::vector<BlockCheck> &ComponentBlockChecks()
{
    static const std::vector<BlockCheck> CHECKS = {
        {CLSID_SituationalModel, CheckModelBlock, ResolveModelBlock},
        {CLSID_SMReceiver, nullptr, ResolveReceiverRoutes},
        {CLSID_SMEnhancer, CheckEnhancerBlock, ResolveEnhancerBlock},
    };
    return CHECKS;
}
