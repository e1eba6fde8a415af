/*
 * Serves the stored deploy profiles document over HTTP: reading it whole or in part, reading its
 * image alone, replacing it and patching it. Handlers whose data depends on the caller resolve the
 * tenant first, then run the matching profiles function inside answer(), which turns file errors
 * into fixed 500 texts and logs the masked details. Both write handlers go through write_profiles
 * and differ in the function pointer they hand it. add_profile_routes binds the handlers to their
 * paths, body schema and guard.
 */
#include "features/deploy/profile_routes.h"

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/deploy/profiles.h"
#include "services/deploy/deploy_scope.h"
#include "services/feature_module.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kUnreadableText = "The deploy profiles file could not be read.";
constexpr const char* kWriteFailedText = "The deploy profiles could not be saved.";

auto& logger() { return log::named<"zom.deploy.profiles">(); }

// Runs `work`; the file's read and write failures become 500 answers with fixed texts, the
// library's own text goes to the log.
template <typename Work>
http::Response answer(const char* action, Work&& work) {
  try {
    return work();
  } catch (const profiles::UnreadableProfiles& e) {
    logger()->warn("{} failed: the profiles file is unreadable: {}", action, redact::mask_sensitive_str(e.what()));
    return http::status_error(500, kUnreadableText);
  } catch (const std::runtime_error& e) {
    logger()->warn("{} failed: {}", action, redact::mask_sensitive_str(e.what()));
    return http::status_error(500, kWriteFailedText);
  }
}

http::Response get_dash_image(Services& s, http::Request& req) {
  return answer("Reading the dashboard image", [&s] {
    auto image = profiles::dash_image(s.file_locks, s.paths.deploy_data);
    // The key is present even without an image, as null. Both arms are wrapped in json because the
    // conditional operator needs one common type.
    return http::Response::json_body(json{{"status", "ok"}, {"dash_image", image ? json(*image) : json(nullptr)}});
  });
}

http::Response get_profiles(Services& s, http::Request& req) {
  // Resolved outside answer(), so an exception thrown here is not turned into a 500 about the
  // file.
  const tenant::Tenant tenant = current_tenant(s, req);
  return answer("Reading the deploy profiles", [&] {
    json document = profiles::get_profiles_for_org(s.file_locks, s.paths.deploy_data, tenant);
    if (auto omit = req.query_value("omit")) {
      // With omit " dash_image, ,terminal_history" the middle piece trims to nothing and is
      // skipped, and the other two keys are erased. Erasing a key the document lacks does nothing.
      for (const auto& name : str::split(*omit, ',')) {
        std::string key = str::trim(name);
        if (!key.empty()) document.erase(key);
      }
    }
    return http::Response::json_body(json{{"status", "ok"}, {"profiles", std::move(document)}});
  });
}

// A write of the document: the request's body handed to `change` for the caller's tenant, then
// {"status": "ok", "message": done}.
http::Response write_profiles(Services& s, http::Request& req, const char* action,
                              decltype(&profiles::patch_profiles) change, const char* done) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json document = req.valid_body();
  return answer(action, [&] {
    change(s.file_locks, s.paths.deploy_data, document, tenant);
    return http::Response::json_body(json{{"status", "ok"}, {"message", done}});
  });
}

http::Response save_profiles(Services& s, http::Request& req) {
  return write_profiles(s, req, "Saving the deploy profiles", profiles::save_profiles_for_org, "Profiles saved");
}

http::Response patch_profiles(Services& s, http::Request& req) {
  return write_profiles(s, req, "Patching the deploy profiles", profiles::patch_profiles, "Profiles patched");
}

http::SchemaPtr document_schema() {
  // Built on the first call and shared by POST and PATCH afterwards. It names no fields, so any
  // top-level key is accepted.
  static const http::SchemaPtr schema = http::make_schema("DeployProfilesBody", {});
  return schema;
}

}  // namespace

void add_profile_routes(http::Router& r, Services& s) {
  // Paths are relative to the module's prefix, /api/deploy.
  r.get("/profiles/dash-image", with(s, get_dash_image))
      .describe("The dashboard image of the deploy profiles, when it is a data URL")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.get("/profiles", with(s, get_profiles))
      .query({http::str_field("omit").describe("Comma-separated top-level keys to leave out")})
      .describe("The deploy profiles document")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.post("/profiles", with(s, save_profiles))
      .body(document_schema())
      .describe("Replace the deploy profiles document (self-host: the caller's accounts and quick links)")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
  r.patch("/profiles", with(s, patch_profiles))
      .body(document_schema())
      .describe("Change top-level keys of the deploy profiles document; null removes a key")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
}

}  // namespace zom::deploy
