#include "services/outbound/secret_targets.h"

#include "services/vek/bridge.h"

namespace zom::outbound {

bool may_carry_secret(const std::string& url) { return vek::may_carry_secret(url); }

}  // namespace zom::outbound
