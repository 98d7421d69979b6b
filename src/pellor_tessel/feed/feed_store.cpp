// Placeholder until the signed rule feed lands: inspection refuses rather than guess a state.
#include "pellor_tessel/feed/feed_store.hpp"

#include <stdexcept>

namespace pellor_tessel::feed {

json::Value FeedStatus::to_dict() const {
  auto text = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  return json::Value{{"state", state},
                     {"path", path},
                     {"keyring_path", keyring_path},
                     {"sequence", sequence ? json::Value(*sequence) : json::Value()},
                     {"key_id", text(key_id)},
                     {"rules_count", rules_count},
                     {"generated_at", text(generated_at)},
                     {"expires_at", text(expires_at)},
                     {"payload_sha256", text(payload_sha256)},
                     {"error", text(error)}};
}

FeedInspection inspect_feed(const std::string&, const std::string&, UtcTime) {
  throw std::runtime_error("feed inspection is not available in this build");
}
FeedInspection inspect_feed(const std::string& state_dir, const std::string& keyring_path) {
  return inspect_feed(state_dir, keyring_path, utc_now());
}

}  // namespace pellor_tessel::feed
