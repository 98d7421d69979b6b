#include "pellor_tessel/archive/client.hpp"

#include <system_error>
#include <utility>

#include "pellor_tessel/archive/reader.hpp"
#include "pellor_tessel/platform/platform.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PT_ARCHIVE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PT_ARCHIVE_SANITIZED 1
#endif

namespace pellor_tessel::archive {
namespace {

// The helper's address space: the decoders' windows (xz and zstd take up to 128 MiB) and their
// buffers fit well inside. Sanitizer builds reserve vast shadow memory up front, so they run
// the helper without this bound.
#ifdef PT_ARCHIVE_SANITIZED
constexpr uint64_t HELPER_ADDRESS_SPACE = 0;
#else
constexpr uint64_t HELPER_ADDRESS_SPACE = uint64_t{1} << 30;
#endif
// CPU seconds over a helper's life; a helper that has used half is replaced before the next
// container, so each container has at least the other half.
constexpr uint64_t HELPER_CPU_SECONDS = 60;
constexpr uint64_t RETIRE_CPU_MILLISECONDS = HELPER_CPU_SECONDS * 1000 / 2;
constexpr std::size_t RECEIVE_BYTES = 256 * 1024;

}  // namespace

ContainerClient::ContainerClient(ReaderSettings settings)
    : settings_(std::move(settings)), buffer_(RECEIVE_BYTES) {}

std::optional<std::string> ContainerClient::ensure_started() {
  if (helper_.started()) return std::nullopt;
  try {
    if (settings_.helper_executable.empty())
      settings_.helper_executable = platform::executable_path();
    std::vector<std::string> environment;
    if (const auto probe = platform::get_env(PROBE_VARIABLE))
      environment.push_back(std::string(PROBE_VARIABLE) + "=" + *probe);
    platform::HelperLimits limits{HELPER_ADDRESS_SPACE, HELPER_CPU_SECONDS};
    helper_ =
        platform::HelperProcess::start(settings_.helper_executable,
                                       {HELPER_ARGUMENT, std::to_string(limits.address_space_bytes),
                                        std::to_string(limits.cpu_seconds)},
                                       environment, limits);
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string("the archive reader could not be started: ") + e.what();
  }
}

ContainerOutcome ContainerClient::inspect(int fd, uint64_t size, std::string_view name,
                                          MemberEvents& events) {
  ContainerOutcome outcome;
  if (auto failed = ensure_started()) {
    outcome.incomplete = std::move(failed);
    return outcome;
  }
  Request request;
  request.bounds = settings_.bounds;
  request.size = size;
  request.name_hint = std::string(name);
  const std::string bytes = encode_request(request);
  StreamDecoder decoder(settings_.bounds, events);
  bool sent = helper_.send_with_file(bytes.data(), bytes.size(), fd);
  try {
    while (sent && decoder.state() == StreamDecoder::State::Open) {
      const std::size_t n = helper_.receive(buffer_.data(), buffer_.size());
      if (n == 0) break;
      decoder.feed(buffer_.data(), n);
    }
  } catch (...) {
    // Interrupted: the helper is in the middle of a container and cannot be reused.
    events.abandon();
    (void)helper_.finish(true);
    throw;
  }
  outcome.members = decoder.members();
  if (decoder.state() == StreamDecoder::State::Done) {
    outcome.incomplete = decoder.stopped();
    if (decoder.cpu_milliseconds() > RETIRE_CPU_MILLISECONDS) (void)helper_.finish(false);
    return outcome;
  }
  if (decoder.state() == StreamDecoder::State::Open) events.abandon();
  const bool malformed = decoder.state() == StreamDecoder::State::Broken;
  const platform::HelperEnd end = helper_.finish(true);
  if (malformed)
    outcome.incomplete = "the archive reader sent malformed data (" + decoder.broken() + ")";
  else
    outcome.incomplete = "the archive reader " + end.describe();
  return outcome;
}

}  // namespace pellor_tessel::archive
