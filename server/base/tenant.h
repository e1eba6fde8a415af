// Whose records a caller may see and change. One value answers that question for every store of
// organisation records (projects, connections, jobs, knowledge, history files, ...):
//
//   const tenant::Tenant& t = s.auth.tenant(req);      // made by the authenticator, kept on the request
//   if (!t.sees(record_owner)) throw http::HttpError(404, "Not found");   // a foreign id is an unknown id
//   record["org_id"] = t.owner_or_null();                                  // a new record is stamped
//
// The kinds:
//   - local:        local mode; the one operator sees the whole instance (records carry no owner);
//   - organisation: a self-host caller (user, agent key or pairing token) of one organisation;
//   - nobody:       a self-host caller without an organisation: sees and owns nothing, and a write
//                   that would stamp an owner is refused;
//   - system:       every organisation, named with its reason: start-up and background work only
//                   (`scripts/check-tenant.sh` fails the build when a feature or service makes one
//                   outside the files it lists).
// There is no "none means every organisation" value: the only tenants that see everything are local
// and system, and neither is made from a request in self-host mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zom::auth {
class Authenticator;
}

namespace zom::tenant {

class Tenant {
 public:
  enum class Kind { kLocal, kOrganisation, kNobody, kSystem };

  // Local mode: the whole instance.
  static Tenant local() { return Tenant(Kind::kLocal, ""); }
  // Every organisation, for start-up and background work; `reason` says why (kept for log lines).
  static Tenant system(std::string_view reason) { return Tenant(Kind::kSystem, "", std::string(reason)); }

  Kind kind() const { return kind_; }
  // Local or system: every record is visible, whoever owns it.
  bool whole_instance() const { return kind_ == Kind::kLocal || kind_ == Kind::kSystem; }
  // A self-host caller without an organisation.
  bool owns_nothing() const { return kind_ == Kind::kNobody; }
  // One organisation's caller.
  bool is_organisation() const { return kind_ == Kind::kOrganisation; }
  // The organisation of an organisation tenant; "" for every other kind.
  const std::string& org_id() const { return org_id_; }

  // Whether a record owned by `owner` ("" or none: no owner) is visible: the whole instance sees every
  // record, an organisation exactly its own, nobody none.
  bool sees(std::string_view owner) const;
  bool sees(const std::optional<std::string>& owner) const;
  bool sees(const std::string& owner) const { return sees(std::string_view(owner)); }
  bool sees(const char* owner) const { return sees(std::string_view(owner ? owner : "")); }
  // The owner a new record gets: the organisation; none for the whole instance (records stay as local
  // mode has always stored them). Nobody: throws errors::StatusError 401 "Could not resolve
  // organization membership" (a caller without an organisation creates nothing).
  std::optional<std::string> owner() const;
  // The organisation of a tenant that must be one (self-host stores keyed by organisation): the
  // organisation's id; 401 "Could not resolve organization membership" for nobody; "" for the whole
  // instance (the caller decides what the whole instance means for its store).
  const std::string& require_org() const;

  // "local", "organisation <id>", "nobody", "system (<reason>)": for log lines.
  std::string describe() const;

  bool operator==(const Tenant& o) const { return kind_ == o.kind_ && org_id_ == o.org_id_; }

 private:
  friend class zom::auth::Authenticator;
  friend struct TenantTesting;

  Tenant(Kind kind, std::string org_id, std::string reason = {})
      : kind_(kind), org_id_(std::move(org_id)), reason_(std::move(reason)) {}
  // Only the authenticator makes these, from a resolved caller.
  static Tenant organisation(std::string org_id) { return Tenant(Kind::kOrganisation, std::move(org_id)); }
  static Tenant nobody() { return Tenant(Kind::kNobody, ""); }

  Kind kind_;
  std::string org_id_;
  std::string reason_;
};

}  // namespace zom::tenant
