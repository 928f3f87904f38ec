#include "service/checkrequest.h"

namespace domainreg::service {

ParsedTarget parseTarget(std::string_view) {
    return {};
}

}  // namespace domainreg::service
