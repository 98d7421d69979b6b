/*
 * Turns constant tables into a JSON report of the release gates that still block replacing an
 * installed antivirus. No check is run here: decisions, flags and gate states are literals, and
 * what differs between calls is the platform name, the gates chosen for it with their count, and
 * the timestamp. normalize_platform reduces a system name to one of four tokens, and
 * replacement_readiness uses the token to append one platform table to the common one before
 * converting the rows. The tables are const and nothing is kept between calls, so calls need no
 * particular order.
 */
#include "pellor_tessel/status/readiness.hpp"

#include <algorithm>
#include <vector>

#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/core/version.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::status {
namespace {

// One row of a gate table. The members point at string literals, which live as long as the
// program, so copying rows into a vector copies three pointers that cannot dangle. A row carries
// no state of its own; the report writes "not_met" for each one.
struct Gate {
  const char* id;
  const char* title;
  const char* evidence;
};

// Rows reported for every platform, the unsupported one included. They come before the platform
// rows, and table order is report order. Eight rows here plus four for a supported platform give a
// total of 12, and a row added here raises the counts without further edits.
const Gate COMMON_GATES[] = {
    {"locked_efficacy_evaluation", "Independent malware and cleanware evaluation",
     "Versioned, held-out efficacy and false-positive results must meet published thresholds."},
    {"publisher_signed_release", "Publisher-signed production release",
     "Installer, binaries and update metadata must verify to the approved publisher identity."},
    {"binary_update_rollback", "Expiring staged updates and rollback",
     "Binary, engine and rule updates need expiry, freeze protection, health halts and tested "
     "rollback."},
    {"parser_isolation", "Hostile-file parser isolation",
     "Archive, document and executable parsers must run with bounded resources and reduced "
     "privilege."},
    {"performance_compatibility", "Desktop performance and compatibility fleet",
     "Supported hardware, filesystems, applications and operating-system updates must pass "
     "regression gates."},
    {"recovery_drills", "Quarantine and key-recovery certification",
     "Crash, corruption, lost-key, restore and rollback drills must preserve recoverability."},
    {"coexistence_cutover_rollback", "Coexistence and transactional cutover",
     "A pilot must prove the old provider stays active until Ambrel is active and can be restored "
     "automatically."},
    {"support_incident_response", "Support and incident-response operation",
     "Signed emergency releases, revocation, vulnerability intake and user recovery procedures "
     "must be staffed."},
};

const Gate WINDOWS_GATES[] = {
    {"windows_minifilter", "Signed FltMgr minifilter",
     "A Microsoft-assigned altitude, HVCI-compatible driver and bounded verdict path must pass HLK "
     "and Verifier."},
    {"windows_protected_service", "Protected service and restricted workers",
     "The broker, parser workers and authenticated IPC must pass tamper and privilege-boundary "
     "tests."},
    {"windows_amsi_elam", "x86/x64 AMSI and ELAM coverage",
     "Both AMSI architectures, boot-start ELAM and safe failure behavior must be independently "
     "exercised."},
    {"windows_security_registration", "Approved Windows Security registration",
     "Microsoft onboarding and independently verified active/current Windows Security state are "
     "required."},
};

const Gate LINUX_GATES[] = {
    {"linux_supported_matrix", "Supported distribution and kernel matrix",
     "Exact distributions, kernels, architectures, filesystems and lifecycle dates must be "
     "published and tested."},
    {"linux_realtime_broker", "Privileged fanotify real-time broker",
     "Permission and notification modes need fail-safe policy, queue-overflow handling and "
     "filesystem coverage tests."},
    {"linux_service_confinement", "systemd, SELinux and AppArmor confinement",
     "The daemon and workers must use least privilege, capability bounds, syscall controls and "
     "supported MAC profiles."},
    {"linux_signed_packages", "Signed distribution packages and repositories",
     "Reproducible DEB/RPM packages, repository metadata, dependency policy and uninstall/rollback "
     "must be verified."},
};

const Gate MACOS_GATES[] = {
    {"macos_endpoint_security", "Endpoint Security system extension",
     "The approved entitlement, event coverage, deadline behavior and overload handling must pass "
     "release tests."},
    {"macos_signed_notarized_app", "Developer ID, hardened runtime and notarization",
     "The app, system extension and updater must be signed, notarized and accepted without "
     "bypassing Gatekeeper."},
    {"macos_consent_and_coexistence", "Consent, Full Disk Access and Apple-control coexistence",
     "System-extension activation and privacy consent must be clear while XProtect, Gatekeeper and "
     "SIP stay enabled."},
    {"macos_architecture_matrix", "Apple silicon and supported Intel coverage",
     "Supported macOS releases, architectures, filesystems, sleep/wake and OS-upgrade paths must "
     "pass a real fleet."},
};

// The row used when a name matches no known platform. The report then has 8 + 1 = 9 gates instead
// of failing or showing the common gates alone.
const Gate UNSUPPORTED_GATES[] = {
    {"supported_platform", "Supported desktop platform",
     "Ambrel has no production replacement programme for this platform."},
};

// Unlike a gate, a foundation has no title; its state is also a literal written by the report.
struct Foundation {
  const char* id;
  const char* evidence;
};

// Reported in full whatever the platform, so a text here must hold for all of them.
const Foundation FOUNDATIONS[] = {
    {"deterministic_on_demand_scanner",
     "Streaming SHA-256 and exact configured-rule checks are implemented and tested."},
    {"signed_data_only_feed",
     "Ed25519 feed verification, expiry and rollback checks are implemented."},
    {"authenticated_encrypted_quarantine",
     "AMV2 authenticated encrypted quarantine is implemented as a preview."},
    {"cross_platform_native_archives",
     "Unsigned preview archives are built and smoke-tested on Windows, macOS and Linux."},
};

// Trims the two ends only: "  Windows\n" becomes "windows", while "mac os" keeps its inner space
// and so ends up as "unsupported".
std::string strip_and_lower(const std::string& s) {
  // Python-style strip of ASCII white space is enough for platform names.
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  // An empty or all-blank name has no first character to keep. Leaving here also guarantees that
  // both positions used in substr are valid, since substr throws for a start of npos.
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  std::string out = s.substr(b, e - b + 1);
  // std::tolower is undefined for negative values other than EOF, and a byte above 0x7F is
  // negative where char is signed, hence the cast before the call.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string normalize_platform(const std::optional<std::string>& system) {
  // The host is asked only when no name is passed. A name that is present but blank does not fall
  // back to the host; it goes through the comparisons and gives "unsupported".
  const std::string name = strip_and_lower(system ? *system : platform::system_name());
  if (name == "windows") return "windows";
  if (name == "linux") return "linux";
  // Darwin is the name the macOS kernel reports, so the system's own name and the product name
  // both lead to the same token.
  if (name == "darwin" || name == "macos") return "macos";
  return "unsupported";
}

json::Value replacement_readiness(const std::optional<std::string>& system) {
  const std::string normalized = normalize_platform(system);
  // Works on a copy because the platform rows are appended to it; the shared tables stay unchanged
  // for the next call.
  std::vector<Gate> gates(std::begin(COMMON_GATES), std::end(COMMON_GATES));
  if (normalized == "windows")
    gates.insert(gates.end(), std::begin(WINDOWS_GATES), std::end(WINDOWS_GATES));
  else if (normalized == "linux")
    gates.insert(gates.end(), std::begin(LINUX_GATES), std::end(LINUX_GATES));
  else if (normalized == "macos")
    gates.insert(gates.end(), std::begin(MACOS_GATES), std::end(MACOS_GATES));
  else
    gates.insert(gates.end(), std::begin(UNSUPPORTED_GATES), std::end(UNSUPPORTED_GATES));

  json::Array blocking;
  // Common gates come out first, then platform gates, and each gets the same literal state. If a
  // gate could ever be met, this state and the literal zero in gate_counts would have to change
  // together.
  for (const auto& g : gates)
    blocking.push_back(json::Value{
        {"id", g.id}, {"title", g.title}, {"state", "not_met"}, {"evidence_required", g.evidence}});
  json::Array foundations;
  for (const auto& f : FOUNDATIONS)
    foundations.push_back(
        json::Value{{"id", f.id}, {"state", "implemented_preview"}, {"evidence", f.evidence}});
  // Counted from gates rather than from blocking, which is moved into the document before the
  // gate_counts member is built. The one number serves as both "not_met" and "total", so the two
  // agree with the length of blocking_gates.
  const auto count = static_cast<long long>(gates.size());
  // The platform member holds the normalized token, not the text the caller passed. The
  // eligibility and override flags are constants that no argument can change, and generated_at
  // makes two otherwise equal reports differ.
  return json::Value{
      {"schema", READINESS_SCHEMA},
      {"generated_at", format_utc()},
      {"version", PROGRAM_VERSION},
      {"platform", normalized},
      {"release_stage", "on-demand-preview"},
      {"decision", "keep_existing_protection"},
      {"eligible_for_primary_replacement", false},
      {"existing_provider_must_remain_active", true},
      {"automatic_uninstall_available", false},
      {"manual_override_available", false},
      {"implemented_foundations", std::move(foundations)},
      {"blocking_gates", std::move(blocking)},
      {"gate_counts", json::Value{{"met", 0}, {"not_met", count}, {"total", count}}},
      {"cutover_rule",
       "Ambrel may offer removal of another antivirus only after every platform and common gate is "
       "independently evidenced on the exact release, a coexistence pilot passes, Ambrel is "
       "verified "
       "active and current, and automatic rollback proves the previous or operating-system "
       "provider "
       "can be restored."},
      {"next_action",
       "Keep the currently active antivirus and operating-system protections enabled; use Ambrel "
       "only "
       "as an on-demand preview."}};
}

}  // namespace pellor_tessel::status
