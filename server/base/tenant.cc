#include "base/tenant.h"

#include "base/errors.h"

namespace zom::tenant {

bool Tenant::sees(std::string_view owner) const {
  switch (kind_) {
    case Kind::kLocal:
    case Kind::kSystem: return true;
    case Kind::kOrganisation: return !owner.empty() && owner == org_id_;
    case Kind::kNobody: return false;
  }
  return false;
}

bool Tenant::sees(const std::optional<std::string>& owner) const {
  return sees(owner ? std::string_view(*owner) : std::string_view());
}

std::optional<std::string> Tenant::owner() const {
  if (kind_ == Kind::kNobody) throw errors::StatusError(401, "Could not resolve organization membership");
  if (kind_ == Kind::kOrganisation) return org_id_;
  return std::nullopt;
}

const std::string& Tenant::require_org() const {
  if (kind_ == Kind::kNobody) throw errors::StatusError(401, "Could not resolve organization membership");
  return org_id_;
}

std::string Tenant::describe() const {
  switch (kind_) {
    case Kind::kLocal: return "local";
    case Kind::kOrganisation: return "organisation " + org_id_;
    case Kind::kNobody: return "nobody";
    case Kind::kSystem: return "system (" + reason_ + ")";
  }
  return "nobody";
}

}  // namespace zom::tenant
