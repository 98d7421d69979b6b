// Fetching a feed's bytes over HTTPS or from a local file, bounded to MAX_FEED_BYTES. The
// content is judged by verification only; the channel rules keep credentials out of URLs,
// keep every hop on verified TLS and bound what is read. Neither operation writes anything.
#pragma once

#include <string>
#include <string_view>

namespace pellor_tessel::feed {

inline constexpr double DEFAULT_DOWNLOAD_TIMEOUT = 15.0;
inline constexpr int MAX_REDIRECTS = 3;
inline constexpr const char* FEED_USER_AGENT = "Pellor-Tessel/0.1";

// GETs the URL (https only, at most three redirects, TLS >= 1.2 verified against the
// system's trusted roots); timeout bounds the connection and each wait for data. Returns the
// body. Throws FeedError; Interrupted when Ctrl-C arrives during the transfer.
std::string download_feed(const std::string& url, double timeout = DEFAULT_DOWNLOAD_TIMEOUT);

// Reads a regular, non-symlink file without blocking on special files. Throws FeedError.
std::string read_local_feed(const std::string& path);

// The parts of a URL as a generic URL splitter sees them: scheme lower-cased, empty parts
// empty. has_user / has_password tell whether the authority carried a non-empty value.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_user = false;
  bool has_password = false;
  std::string fragment;
};
UrlParts split_url(std::string_view url);

}  // namespace pellor_tessel::feed
