// The update command: fetch a signed feed from an HTTPS URL or a local file and install it.
#include <iostream>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/acquisition.hpp"
#include "pellor_tessel/feed/feed_store.hpp"

namespace pellor_tessel::cli {

// Checks the timeout, reads the raw feed into memory and passes it to install_feed together with
// the state directory and keyring. The result is reported only after install_feed has returned.
int command_update(const GlobalOptions& global, const UpdateOptions& options) {
  // Written so that NaN fails too.
  if (!(options.timeout >= 1.0 && options.timeout <= 120.0))
    throw PellorTesselError("timeout must be between 1 and 120 seconds");
  const std::string state = state_dir(global);
  const std::string keyring = keyring_path(global, state);

  std::string raw;
  std::string source;
  // The URL wins when both sources are set. Without a URL the file is dereferenced untested, so
  // the caller must have set one of the two. The timeout is used only for the download, though its
  // range is checked for local files too.
  if (options.url) {
    source = *options.url;
    raw = feed::download_feed(*options.url, options.timeout);
  } else {
    // Made absolute so that the reported source does not depend on the working directory.
    source = absolute_path(*options.file);
    raw = feed::read_local_feed(source);
  }
  const feed::InstallResult result = feed::install_feed(raw, state, keyring);
  // A reference into result, which lives until the end of the function.
  const feed::VerifiedFeed& installed = result.feed;
  const std::string expires_at = format_utc(installed.expires_at);
  if (options.json) {
    emit_json(json::Value{{"schema", "pellor.tessel.update-result.v1"},
                          {"version", VERSION},
                          {"updated_at", format_utc()},
                          {"outcome", feed::install_outcome_text(result.outcome)},
                          {"source", source},
                          {"keyring_path", keyring},
                          {"key_id", installed.key_id},
                          {"sequence", installed.sequence},
                          {"rules_count", static_cast<int64_t>(installed.rules.size())},
                          {"expires_at", expires_at},
                          {"payload_sha256", installed.payload_sha256},
                          {"policy", "signed data-only rules; no command fields are accepted"}});
  } else {
    std::cout << "Feed " << feed::install_outcome_text(result.outcome) << ": sequence "
              << installed.sequence << ", " << installed.rules.size() << " rule(s), key "
              << installed.key_id << ", expires " << expires_at << ".\n";
  }
  // Reached for whichever outcome install_feed returns; the outcome text tells them apart, not the
  // exit code. Failures leave as exceptions.
  return EXIT_OK;
}

}  // namespace pellor_tessel::cli
