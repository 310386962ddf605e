#include "BlockChecks.h"

#include "ObjectIds.h"
#include "SimpleEnhancers.h"
#include "SituationalModelChecks.h"
#include "StringDfaEnhancer.h"
#include "StringFormatter.h"
#include "StringSubstitutionEnhancer.h"

namespace {
// The bus configures a component only with a block: one without is left unconfigured, not refused.
template <STATUS (*Check)(const void *, size_t, const BlockCheckEnvironment &)>
STATUS IfConfigured(const void *block, size_t size, const BlockCheckEnvironment &environment)
{
    return size == 0 ? STATUS_SUCCESS : Check(block, size, environment);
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
        {CLSID_StringSubstitutionEnhancer, IfConfigured<CheckStringSubstitutionBlock>, nullptr},
    };
    return CHECKS;
}
