#include "BlockChecks.h"

const std::vector<BlockCheck> &ComponentBlockChecks()
{
    // No component with a configuration block has landed yet.
    static const std::vector<BlockCheck> CHECKS = {};
    return CHECKS;
}
