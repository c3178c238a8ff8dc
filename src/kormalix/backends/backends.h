// The backends built into kormalix.
#pragma once

#include <vector>

#include "kormalix/backend.h"

namespace kmx {

// In the order of --help; the first is the default.
std::vector<BackendEntry> standard_backends();

}  // namespace kmx
