// Local evidence of a watch for a supervising process: every record goes to the optional
// event log, and the optional health file is replaced atomically after each one with the
// watch's state, backend, roots, latest counters and the identity of the running program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/watch/ndjson_log.hpp"

namespace pellor_tessel::watch {

inline constexpr const char* HEALTH_SCHEMA = "pellor.antivirus.companion-health.v1";

struct EvidenceOptions {
  std::string state_dir;
  std::optional<std::string> health_file;
  std::optional<std::string> event_log;
  int64_t event_log_max_bytes = 4194304;
  int64_t event_log_backups = 3;
  double heartbeat_seconds = 30.0;
};

class WatchEvidenceSink {
 public:
  // Validates the evidence paths and log bounds and hashes the running executable. Throws
  // WatchError.
  explicit WatchEvidenceSink(const EvidenceOptions& options);
  // Writes the evidence for one record (log first, then the health file, replaced atomically
  // through its held folder: a link, a special file or a folder found in place of it or of a
  // folder on its way is refused, never written through). Throws the log's WatchError or the
  // write's OsError. Loop thread only, in record order.
  void record(const json::Value& payload);

  const std::string& runtime_executable() const { return runtime_executable_; }
  const std::string& runtime_sha256() const { return runtime_sha256_; }
  const std::string& operational_state() const { return operational_state_; }

 private:
  void update_state(const json::Value& payload);

  std::string state_dir_;
  std::optional<EvidencePath> health_file_;
  std::unique_ptr<RotatingNdjsonLog> event_log_;
  double heartbeat_seconds_;
  std::string process_started_at_;
  std::string runtime_executable_;
  std::string runtime_sha256_;
  json::Value backend_active_;
  json::Value roots_ = json::Value::array();
  json::Value policy_ = json::Value::object();
  std::string operational_state_ = "starting";
  json::Value last_outcome_;
  json::Value counters_ = json::Value::object();
};

}  // namespace pellor_tessel::watch
