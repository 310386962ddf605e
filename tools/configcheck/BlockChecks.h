// The block checks of the components whose blocks a configuration carries.
#pragma once

#include <vector>

#include "ConfigSoundness.h"

// One entry per component class with a configuration block, added with the component: the class
// id and the function that validates the block exactly as the component does when it is
// configured (without configuring anything). The check tool links the component's library.
const std::vector<BlockCheck> &ComponentBlockChecks();
