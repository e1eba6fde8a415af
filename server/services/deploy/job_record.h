// The record of a deploy or rollback job in the deploy_progress table, as a type: what starts write and
// what readers (the progress routes, the activity summary, agent tools) take from it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zom::deploy {

using json = nlohmann::ordered_json;

// The step scale a start shows until its engine sets its own.
inline constexpr int kStartingTotal = 25;

struct DeployJobRecord {
  std::string status = "starting";  // starting, in_progress, running, completed, error
  std::optional<int> progress = 0;  // none only on a record that lacks it
  std::string current;
  int total = kStartingTotal;
  int completed = 0;
  std::vector<std::string> log;
  std::string started_at;
  std::optional<std::string> finished_at;
  // What the deploy was asked for (absent on trigger and rollback records).
  std::optional<std::string> namespace_;
  std::optional<json> app_project_id;  // text or null
  std::optional<bool> deploy_frontend, deploy_backend, rebuild_frontend, run_migrations;
  // Who started it.
  json attribution = json::object();  // initiated_by_role_id, initiated_by_role_label, initiated_by_source
  std::optional<std::string> triggered_by_user;
  // How it ended.
  std::optional<std::string> error;
  std::optional<std::string> deployment_url;
  std::optional<std::string> effective_version;
  bool health_check_failed = false;
  std::optional<std::string> user_note;
  // Members of the stored record that none of the fields above names, in their order.
  json other = json::object();

  // The record as the table stores it: the members in their stored order, unset ones left out.
  json to_json() const;
  // A stored record (masked or not); a member of the wrong type is taken as absent.
  static DeployJobRecord from_json(const json& record);

  bool active() const {
    return status == "starting" || status == "in_progress" || status == "running" || status == "deploying";
  }
  bool failed() const { return status == "error"; }
  bool succeeded() const { return status == "completed"; }
};

}  // namespace zom::deploy
