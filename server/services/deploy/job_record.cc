/*
 * Converts a deploy job between typed fields and the JSON object kept in storage. from_json sorts
 * a record's members into the typed fields, attribution and other, with typed_keys deciding which
 * keys stay out of other; to_json writes these groups back into one object. Members that have no
 * typed field therefore survive a read and rewrite, though they move to the end.
 */
#include "services/deploy/job_record.h"

#include <set>

#include "base/json_access.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

// The members the typed fields stand for, in the order a stored record has them.
const std::set<std::string>& typed_keys() {
  // from_json uses this set only for membership tests. A new typed field needs its key here too:
  // otherwise the member also lands in other, and to_json, which writes other last, puts that
  // stored value over the typed one.
  static const std::set<std::string> keys = {"status",
                                             "progress",
                                             "current",
                                             "total",
                                             "completed",
                                             "log",
                                             "started_at",
                                             "finished_at",
                                             "namespace",
                                             "app_project_id",
                                             "deploy_frontend",
                                             "deploy_backend",
                                             "rebuild_frontend",
                                             "run_migrations",
                                             "initiated_by_role_id",
                                             "initiated_by_role_label",
                                             "initiated_by_source",
                                             "triggered_by_user",
                                             "error",
                                             "deployment_url",
                                             "effective_version",
                                             "health_check_failed",
                                             "user_note"};
  return keys;
}

}  // namespace

json DeployJobRecord::to_json() const {
  // Unset progress is written as 0, so a record that lacked it no longer does after a read and
  // rewrite.
  json r = {{"status", status},        {"progress", progress.value_or(0)}, {"current", current},
            {"total", total},          {"completed", completed},           {"log", log},
            {"started_at", started_at}};
  if (namespace_) r["namespace"] = *namespace_;
  if (app_project_id) r["app_project_id"] = *app_project_id;
  if (deploy_frontend) r["deploy_frontend"] = *deploy_frontend;
  if (deploy_backend) r["deploy_backend"] = *deploy_backend;
  if (rebuild_frontend) r["rebuild_frontend"] = *rebuild_frontend;
  if (run_migrations) r["run_migrations"] = *run_migrations;
  for (auto it = attribution.begin(); it != attribution.end(); ++it) r[it.key()] = it.value();
  if (triggered_by_user) r["triggered_by_user"] = *triggered_by_user;
  if (user_note) r["user_note"] = *user_note;
  if (effective_version) r["effective_version"] = *effective_version;
  if (error) r["error"] = *error;
  if (deployment_url) r["deployment_url"] = *deployment_url;
  if (health_check_failed) r["health_check_failed"] = true;
  if (finished_at) r["finished_at"] = *finished_at;
  for (auto it = other.begin(); it != other.end(); ++it) r[it.key()] = it.value();
  return r;
}

DeployJobRecord DeployJobRecord::from_json(const json& record) {
  DeployJobRecord r;
  r.status = ja::text(record, "status").value_or("");
  // The default is 0, so the field is cleared first; otherwise a record lacking progress would
  // look like one standing at 0.
  r.progress.reset();
  if (auto p = ja::integer(record, "progress")) r.progress = static_cast<int>(*p);
  r.current = ja::text(record, "current").value_or("");
  // Falls back to 0, not to kStartingTotal: a record lacking total reads as 0, while a fresh
  // DeployJobRecord has 25.
  r.total = static_cast<int>(ja::integer(record, "total").value_or(0));
  r.completed = static_cast<int>(ja::integer(record, "completed").value_or(0));
  r.log = ja::texts(record, "log");
  r.started_at = ja::text(record, "started_at").value_or("");
  r.finished_at = ja::text(record, "finished_at");
  r.namespace_ = ja::text(record, "namespace");
  // Presence is tested apart from the value: an explicit null becomes a set optional holding null,
  // which to_json writes back, whereas a missing member leaves the field unset.
  if (const json& p = ja::member(record, "app_project_id"); record.is_object() && record.contains("app_project_id"))
    r.app_project_id = p;
  r.deploy_frontend = ja::boolean(record, "deploy_frontend");
  r.deploy_backend = ja::boolean(record, "deploy_backend");
  r.rebuild_frontend = ja::boolean(record, "rebuild_frontend");
  r.run_migrations = ja::boolean(record, "run_migrations");
  for (const char* k : {"initiated_by_role_id", "initiated_by_role_label", "initiated_by_source"})
    if (auto v = ja::text(record, k)) r.attribution[k] = *v;
  r.triggered_by_user = ja::text(record, "triggered_by_user");
  r.error = ja::text(record, "error");
  r.deployment_url = ja::text(record, "deployment_url");
  r.effective_version = ja::text(record, "effective_version");
  r.health_check_failed = ja::boolean(record, "health_check_failed").value_or(false);
  r.user_note = ja::text(record, "user_note");
  // Only an object's iterators have keys; key() on an array's would throw. A typed member of the
  // wrong type is skipped here too, so a rewrite drops its value.
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it)
      if (!typed_keys().count(it.key())) r.other[it.key()] = it.value();
  return r;
}

}  // namespace zom::deploy
