// Platform functions written once over the per-system primitives (UniqueFd::reset,
// random_bytes, interrupt_requested, the calls relative to a held directory).
#include <cerrno>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < length) {
    for (unsigned char b : random_bytes(length)) {
      if (b < limit) out += alphabet[b % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

void remove_tree_at(int dir_fd, const std::string& name, const std::string& path_for_errors) {
  int err = 0;
  const std::optional<FileStatus> status = try_lstat_at(dir_fd, name, &err);
  if (!status) {
    if (err == ENOENT) return;
    throw OsError(err, path_for_errors);
  }
  if (status->is_link()) {
    try {
      unlink_at(dir_fd, name, path_for_errors);
    } catch (const OsError&) {
      // A directory link on Windows goes as a directory name does.
      remove_directory_at(dir_fd, name, path_for_errors);
    }
    return;
  }
  if (!status->is_directory()) {
    unlink_at(dir_fd, name, path_for_errors);
    return;
  }
  {
    // Closed before the directory goes: Windows removes no directory a handle holds open.
    const UniqueFd dir = open_directory_at(dir_fd, name, path_for_errors);
#ifdef _WIN32
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    for (const std::string& child : list_directory(dir.get(), path_for_errors))
      remove_tree_at(dir.get(), child, path_for_errors + separator + child);
  }
  remove_directory_at(dir_fd, name, path_for_errors);
}

}  // namespace pellor_tessel::platform
