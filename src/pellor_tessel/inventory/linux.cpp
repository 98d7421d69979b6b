/*
 * Describes a Linux host from os-release, the executables on the search path, and traces of
 * containers or WSL. File text is size-limited and made valid UTF-8 by read_small_text(), and
 * parse_os_release() then works on code points, so trimming and cutting cannot split a character.
 * A missing or unreadable file becomes empty text, which leads to "unknown" fields or an absent
 * signal instead of a failure. The root prefix applies to the files and the marker, not to the
 * search path directories.
 */
#include <utf8proc.h>

#include <algorithm>

#include "pellor_tessel/inventory/inventory.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::inventory {
namespace {

constexpr std::size_t SMALL_TEXT_LIMIT = 65536;
// Counted in code points, since the cut is made before encoding; a kept value can therefore take
// up to 2000 bytes of UTF-8.
constexpr std::size_t VALUE_LIMIT = 500;

// Decodes UTF-8, replacing every undecodable byte with U+FFFD.
std::u32string decode_lossy(const std::string& bytes) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(bytes.size());
  while (remaining > 0) {
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(p, remaining, &cp);
    if (n < 0) {
      // Advancing by one byte lets decoding resume at the next valid character: the bytes 41 E2 82
      // give "A" and two U+FFFD.
      out += U'\uFFFD';
      ++p;
      --remaining;
    } else {
      out += static_cast<char32_t>(cp);
      p += n;
      remaining -= n;
    }
  }
  return out;
}

std::string encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// The white space that text stripping removes, as in the common scripting runtimes.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Wider than newline alone, so U+2028 inside a value ends the line too. 0x1F is white space for
// is_space() but does not break a line.
bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Classifies by Unicode category, so keys are not confined to ASCII.
bool is_letter_or_digit(char32_t c) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  switch (category) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Text that matches pred throughout gives an empty result: b reaches e and the second loop does
// not run.
std::u32string strip(std::u32string s, bool (*pred)(char32_t)) {
  std::size_t b = 0, e = s.size();
  while (b < e && pred(s[b])) ++b;
  while (e > b && pred(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::u32string strip_char(const std::u32string& s, char32_t c) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return s.substr(b, e - b);
}

// The unsigned char cast is required because std::tolower is undefined for negative values, which
// bytes above 0x7F are where char is signed.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string read_small_text(const std::string& path) {
  try {
    platform::UniqueFd fd = platform::open_read(path);
    // The check is made on the open descriptor, so it describes the very file that is read, even
    // if the path is replaced meanwhile.
    if (!platform::fstat(fd.get(), path).is_regular()) return "";
    std::string data;
    char buffer[8192];
    // The loop continues at exactly the limit so that one more read can tell a file of 65536
    // bytes, which is accepted, from a longer one. The size in the file status is not used, as
    // /proc files report 0.
    while (data.size() <= SMALL_TEXT_LIMIT) {
      const std::size_t n = platform::read_some(fd.get(), buffer, sizeof buffer, path);
      if (n == 0) break;
      data.append(buffer, n);
    }
    if (data.size() > SMALL_TEXT_LIMIT) return "";
    return encode(decode_lossy(data));
  } catch (const std::exception&) {
    return "";
  }
}

std::map<std::string, std::string> parse_os_release(const std::string& text) {
  std::map<std::string, std::string> values;
  const std::u32string all = decode_lossy(text);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = start;
    while (end < all.size() && !is_line_break(all[end])) ++end;
    const std::u32string line = strip(all.substr(start, end - start), is_space);
    // CR LF is one boundary.
    if (end < all.size() && all[end] == U'\r' && end + 1 < all.size() && all[end + 1] == U'\n')
      ++end;
    // Text that ends without a break puts start at size + 1, which ends the loop; a final break
    // yields one more empty line, which is skipped.
    start = end + 1;
    if (line.empty() || line[0] == U'#') continue;
    const std::size_t eq = line.find(U'=');
    if (eq == std::u32string::npos) continue;
    const std::u32string key = line.substr(0, eq);
    std::u32string bare;
    for (char32_t c : key)
      if (c != U'_') bare += c;
    // Underscores are ignored for this test only: VERSION_ID is checked as VERSIONID and stored
    // under its full name. A key of underscores alone, or one with a space or hyphen, drops the
    // line.
    if (bare.empty() || !std::all_of(bare.begin(), bare.end(), is_letter_or_digit)) continue;
    std::u32string value = strip(line.substr(eq + 1), is_space);
    // Double quotes go first, then single ones, and each pass removes whole runs at either end
    // without requiring a matching pair. Quotes inside the value stay.
    value = strip_char(strip_char(value, U'"'), U'\'');
    if (value.size() > VALUE_LIMIT) value.resize(VALUE_LIMIT);
    values[encode(key)] = encode(value);
  }
  return values;
}

LinuxInventoryAdapter::LinuxInventoryAdapter(std::string root) : root_(std::move(root)) {
  adapter_name = "linux";
  supported = true;
}

json::Value LinuxInventoryAdapter::platform_details() const {
  const auto os = parse_os_release(read_small_text(root_ + "/etc/os-release"));
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = os.find(key);
    if (it == os.end()) return std::nullopt;
    return it->second;
  };
  std::string name = get("PRETTY_NAME").value_or(get("NAME").value_or("unknown"));

  std::string search = platform::get_env("PATH").value_or("");
  // get_env() treats an empty PATH as unset, so getenv is asked directly: only a PATH that is
  // truly unset gets the default directories, while an empty one searches nothing.
  if (!std::getenv("PATH")) search = platform::default_search_path();
  std::vector<std::string> dirs;
  std::size_t pos = 0;
  while (pos <= search.size()) {
    const std::size_t colon = search.find(':', pos);
    const std::string dir =
        search.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Empty elements, which a shell would take as the current directory, are skipped:
    // "/usr/bin::/bin" gives two directories.
    if (!dir.empty()) dirs.push_back(dir);
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  json::Array managers;
  for (const char* tool : {"apt-get", "dnf", "yum", "zypper", "pacman", "apk"}) {
    for (const auto& dir : dirs) {
      if (platform::is_executable_file(dir + "/" + tool)) {
        managers.emplace_back(tool);
        // Stops at the first directory that has the tool, so a name is listed once however many
        // directories hold it.
        break;
      }
    }
  }

  std::vector<std::string> signals;
  const std::string cgroup = lower_ascii(read_small_text(root_ + "/proc/1/cgroup"));
  for (const char* marker : {"docker", "containerd", "kubepods", "lxc"}) {
    if (cgroup.find(marker) != std::string::npos) {
      signals.emplace_back("container-cgroup");
      // One matching marker is enough; a path naming both kubepods and containerd still adds a
      // single signal.
      break;
    }
  }
  try {
    // Only existence matters: stat throws when the marker cannot be reached, and that counts as no
    // signal.
    platform::stat(root_ + "/.dockerenv");
    signals.emplace_back("docker-marker");
  } catch (const std::exception&) {
  }
  // The environment variable is tested first, so /proc/version is read only without it;
  // lower-casing lets "Microsoft" match as well.
  if (platform::get_env("WSL_INTEROP") ||
      lower_ascii(read_small_text(root_ + "/proc/version")).find("microsoft") != std::string::npos)
    signals.emplace_back("wsl");
  // Keeps the output order independent of the order in which the checks run.
  std::sort(signals.begin(), signals.end());
  json::Array signal_list(signals.begin(), signals.end());

  return json::Value{{"distribution_id", get("ID").value_or("unknown")},
                     {"distribution_name", name},
                     {"version_id", get("VERSION_ID").value_or("unknown")},
                     {"id_like", get("ID_LIKE").value_or("")},
                     {"package_managers_detected", std::move(managers)},
                     {"virtualization_signals", std::move(signal_list)}};
}

std::vector<std::string> LinuxInventoryAdapter::observations() const {
  return {
      "Linux distribution metadata was read from /etc/os-release when available.",
      "Package-manager names are capability signals, not an update or vulnerability assessment."};
}

}  // namespace pellor_tessel::inventory
