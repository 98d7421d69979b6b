#include "pellor_tessel/platform/macos_rules.hpp"

#include <cerrno>
#include <cstring>

namespace pellor_tessel::platform::macos {

bool full_sync_unsupported(int err) {
  // ENOTSUP and EOPNOTSUPP are two numbers on macOS; ENOTTY is what a descriptor without the
  // operation (a pipe) gives, EINVAL what some file system drivers give.
  return err == ENOTSUP || err == EOPNOTSUPP || err == ENOTTY || err == EINVAL;
}

bool generated_file_system_type(std::string_view type_name) {
  return type_name == "devfs" || type_name == "fdesc";
}

std::string sysctl_text(const char* data, std::size_t size) {
  std::string_view text(data, data ? size : 0);
  text = text.substr(0, text.find('\0'));
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string product_version(std::string_view text) {
  int numbers = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 6) return {};
    } else if (c == '.' && digits > 0) {
      ++numbers;
      digits = 0;
    } else {
      return {};
    }
  }
  if (digits == 0) return {};
  ++numbers;
  return numbers <= 4 ? std::string(text) : std::string();
}

}  // namespace pellor_tessel::platform::macos
