// The Knowledge Base entry saved from a reconcile run: the person's title, category, tags and text over
// the prefill of guided repair, the tags of the drift code added, the sections for notes, the drift
// message and the chosen action. Pure: the caller reads the run and sends the entry.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zom::knowledge_capture_api {

using json = nlohmann::ordered_json;

inline constexpr size_t kMaxCapturedTags = 24;
inline constexpr size_t kMaxCapturedActions = 16;

// The entry for the node from a checked CaptureFromReconcileRequest `body` and the run's `prefill`
// (knowledge::build_kb_capture_prefill), with a new `id` and `now` (local time) as both times.
json captured_entry(const json& body, const json& prefill, const std::string& id, const std::string& now);

}  // namespace zom::knowledge_capture_api
