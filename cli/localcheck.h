#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/answer.h"
#include "registry/engine/lookupengine.h"

namespace domainreg::cli {

// Checks `names` (as the user gave them) with a lookup engine in this process, for when no
// check service answers. Each answer comes to `onAnswer` on the calling thread, in the API's
// shape, as its lookup completes; `onTick` is called now and then while lookups run. Returns
// once every name is answered, or soon after an interrupt (terminal::interrupted()) with the
// rest unanswered. Requires curl_global_init.
void checkLocally(const std::vector<std::string>& names, registry::LookupConfig config,
                  const std::function<void(const Answer&)>& onAnswer,
                  const std::function<void()>& onTick);

}  // namespace domainreg::cli
