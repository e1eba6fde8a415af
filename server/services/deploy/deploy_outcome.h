// What a finished deploy reports: the address it answers at, the preview domain of a branch deploy,
// and the deploy:lifecycle event that deploys and project rollbacks publish once at their end.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "services/events/event_bus.h"
#include "services/jobs/registry.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// "preview-<branch slug>.<base>": the branch with "/" and blanks as "-", cut to 50 characters; the
// domain trimmed and cut before its first ":" ("feature/login", "example.test:8443" give
// "preview-feature-login.example.test").
std::string preview_domain(const std::string& branch, const std::string& domain);

// The public address of a deployed app. The scheme is https when the trimmed domain holds a "." and
// is not made only of digits, dots and colons, else http; a domain starting with "http" is the base
// itself. With the frontend deployed the base; otherwise the route prefix counts: trimmed and without
// trailing "/" (an empty prefix reads as "/"); on the Git trigger path ("mapping") nothing left means
// "/"; a prefix of "/" gives the base, any other "<base><prefix>/".
std::string deployment_url(const std::string& effective_domain, bool deploy_frontend, const std::string& route_prefix,
                           bool mapping_path = false);

// The deploy:lifecycle payload, keys in this order: event, job_id, project_id, project_name, domain,
// triggered_by, version, error, timestamp (UTC, "YYYY-MM-DDTHH:MM:SSZ"). None for a status other than
// "completed" (deploy_success) or "error" (deploy_failure).
std::optional<json> deploy_outcome_payload(const std::string& job_id, const std::string& status,
                                           const std::optional<std::string>& error,
                                           const std::optional<std::string>& project_id,
                                           const std::string& project_name, const std::string& domain,
                                           const std::optional<std::string>& triggered_by,
                                           const std::optional<std::string>& version);

// Reads the job's final status from the table and publishes the payload through publish_threadsafe,
// scoped to the job's organisation (the payload carries none). Never throws: a failure is logged as
// "Failed to publish deploy:lifecycle event for job <id>: <error>".
void publish_deploy_outcome(events::EventBus& bus, const jobs::Table& table, const std::string& job_id,
                            const std::optional<std::string>& project_id, const std::string& project_name,
                            const std::string& domain, const std::optional<std::string>& triggered_by,
                            const std::optional<std::string>& org_id);

}  // namespace zom::deploy
