/*
 * Writes the evidence of a watch run: record appends each payload to an optional event log and,
 * when a health file is configured, writes that file with the current state. update_state folds
 * the payload into members that outlive it, so the health document also shows facts the latest
 * event did not carry, such as the roots. The constructor settles the file locations and the
 * process's identity once. Payloads must reach record in the order they happened, since the state
 * depends on it.
 */
#include "pellor_tessel/watch/evidence_sink.hpp"

#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::watch {
namespace {

json::Value text_or_null(const json::Value* value) {
  return (value && value->is_string()) ? *value : json::Value();
}

// Keeps whole numbers only: {"files": 3, "seconds": 1.5} becomes {"files": 3}. Callers check first
// that the value is an object.
json::Value integer_members(const json::Value& object) {
  json::Value out = json::Value::object();
  for (const json::Member& member : object.as_object())
    if (member.value.is_integer()) out.set(member.key, member.value);
  return out;
}

json::Value member_or_null(const json::Value& object, const char* key) {
  const json::Value* found = object.find(key);
  return found ? *found : json::Value();
}

}  // namespace

WatchEvidenceSink::WatchEvidenceSink(const EvidenceOptions& options)
    : state_dir_(absolute_path(options.state_dir)), heartbeat_seconds_(options.heartbeat_seconds) {
  if (options.health_file) health_file_ = locate_evidence_path(*options.health_file, state_dir_);
  if (options.event_log)
    event_log_ = std::make_unique<RotatingNdjsonLog>(
        *options.event_log, state_dir_, options.event_log_max_bytes, options.event_log_backups);
  process_started_at_ = format_utc();
  try {
    runtime_executable_ = platform::executable_path();
    // Hashed once, so each health document gives the executable's hash as it was when the sink was
    // made, even if the file is replaced later.
    runtime_sha256_ = sha256_file_hex(runtime_executable_);
  } catch (const std::system_error& e) {
    throw WatchError(std::string("cannot hash the active runtime executable: ") + e.what());
  }
}

// An event with another name, or none, leaves the state as it was. Once "degraded", the state
// stays so until a session starts or completes: a heartbeat can worsen it but never turns it back
// to "healthy".
void WatchEvidenceSink::update_state(const json::Value& payload) {
  const json::Value* event = payload.find("event");
  const std::string name = (event && event->is_string()) ? event->as_string() : "";
  if (name == "session_started") {
    backend_active_ = text_or_null(payload.find("backend_active"));
    if (const json::Value* roots = payload.find("roots"); roots && roots->is_array()) {
      bool all_text = true;
      for (const json::Value& item : roots->as_array()) all_text = all_text && item.is_string();
      // One item that is not text leaves the earlier roots in place as a whole; an empty array is
      // accepted.
      if (all_text) roots_ = *roots;
    }
    if (const json::Value* policy = payload.find("policy"); policy && policy->is_object())
      policy_ = *policy;
    operational_state_ = "healthy";
  } else if (name == "health_issue") {
    operational_state_ = "degraded";
  } else if (name == "scan_completed") {
    last_outcome_ = text_or_null(payload.find("outcome"));
    if (const json::Value* scan = payload.find("scan"); scan && scan->is_object()) {
      // The counters are replaced and not added up; without usable stats the earlier ones stay.
      if (const json::Value* stats = scan->find("stats"); stats && stats->is_object())
        counters_ = integer_members(*stats);
    }
    if (last_outcome_.is_string() && last_outcome_.as_string() == "incomplete")
      operational_state_ = "degraded";
  } else if (name == "health_heartbeat") {
    backend_active_ = text_or_null(payload.find("backend_active"));
    if (const json::Value* stats = payload.find("stats"); stats && stats->is_object())
      counters_ = integer_members(*stats);
    if (const json::Value* incomplete = payload.find("operational_incomplete");
        incomplete && incomplete->is_bool() && incomplete->as_bool())
      operational_state_ = "degraded";
  } else if (name == "session_completed") {
    // Set even when the summary is absent, in which case the last outcome and the counters stay as
    // they were.
    operational_state_ = "stopped";
    if (const json::Value* summary = payload.find("summary"); summary && summary->is_object()) {
      last_outcome_ = text_or_null(summary->find("outcome"));
      if (const json::Value* stats = summary->find("stats"); stats && stats->is_object())
        counters_ = integer_members(*stats);
    }
  }
}

void WatchEvidenceSink::record(const json::Value& payload) {
  // The log comes first: if the append throws, the health file keeps its earlier content and does
  // not get ahead of the log.
  if (event_log_) event_log_->append(payload);
  if (!health_file_) return;
  update_state(payload);
  const json::Value document{
      {"schema", HEALTH_SCHEMA},
      {"product", "Pellor Antivirus"},
      {"engine", "Pellor Tessel"},
      {"version", member_or_null(payload, "version")},
      {"process_id", platform::process_id()},
      {"process_started_at", process_started_at_},
      {"runtime_executable", runtime_executable_},
      {"runtime_sha256", runtime_sha256_},
      {"updated_at", member_or_null(payload, "generated_at")},
      {"heartbeat_seconds", heartbeat_seconds_},
      {"session_id", member_or_null(payload, "session_id")},
      {"sequence", member_or_null(payload, "sequence")},
      {"last_event", member_or_null(payload, "event")},
      {"operational_state", operational_state_},
      {"backend_active", backend_active_},
      {"roots", roots_},
      {"last_outcome", last_outcome_},
      {"counters", counters_},
      {"policy", policy_},
  };
  const StateFolder folder =
      open_evidence_folder(state_dir_, *health_file_, true, DEFAULT_FOLDER_MODE);
  // Mode 0600 gives read and write to the owner only.
  folder.write_json(health_file_->name, document, 0600);
}

}  // namespace pellor_tessel::watch
