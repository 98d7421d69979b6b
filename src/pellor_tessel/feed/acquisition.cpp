/*
 * Obtains the raw bytes of a feed, from an HTTPS URL or a local file, and refuses more than
 * MAX_FEED_BYTES. A download checks the URL, then runs one perform_get per hop and follows
 * redirects itself, so that each target passes the same URL check before it is requested. During a
 * request curl calls back into on_header, on_body and on_progress, which share one Exchange; they
 * stop the transfer through their return values, and perform_get afterwards works out from the
 * Exchange whether the stop was a success, a refusal or a failure. The bytes are returned without
 * being parsed.
 */
#include "pellor_tessel/feed/acquisition.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/curl_library.hpp"
#include "pellor_tessel/feed/verify.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::feed {

namespace {
constexpr const char* URL_REFUSED =
    "remote feeds require a credential-free HTTPS URL without a fragment";
constexpr const char* REDIRECT_REFUSED = "feed redirects must remain credential-free HTTPS URLs";

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  // Carriage return and line feed are included because header lines arrive with their line ending
  // attached.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

void ensure_curl_initialised() {
  static std::once_flag once;
  // If the initialisation throws, call_once leaves the flag unset, so the next download tries
  // again.
  std::call_once(once, [] {
    if (curl_library().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw FeedError("feed download failed: the HTTP client could not be initialised");
  });
}

// A part of a parsed URL as curl sees it; empty when curl reports none.
std::string url_part(CURLU* url, CURLUPart part) {
  // curl allocates the text, so it has to go back through curl's own free; the caller gets a copy.
  char* value = nullptr;
  if (curl_library().url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  CurlText owned(value, curl_library().free);
  return std::string(value);
}

// Both views of the URL must agree that it is credential-free https with a host: ours (the
// generic splitter) and curl's, which decides what is actually requested.
bool is_credential_free_https(CURLU* url, bool allow_fragment) {
  // Splits the URL as curl writes it back, not the text first given, so a redirect target is
  // judged after it has been resolved to an absolute URL.
  const UrlParts ours = split_url(url_part(url, CURLUPART_URL));
  if (ours.scheme != "https" || ours.host.empty() || ours.has_user || ours.has_password)
    return false;
  if (lower(url_part(url, CURLUPART_SCHEME)) != "https" || url_part(url, CURLUPART_HOST).empty() ||
      !url_part(url, CURLUPART_USER).empty() || !url_part(url, CURLUPART_PASSWORD).empty())
    return false;
  return allow_fragment || url_part(url, CURLUPART_FRAGMENT).empty();
}

std::string format_seconds(double seconds) {
  char text[32];
  // %g drops trailing zeros: 30.0 reads "30" and 2.5 reads "2.5".
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

bool is_redirect(long status) {
  // Other 3xx answers, such as 304, are not followed and end as an HTTP error.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request saw. Callbacks record problems here instead of throwing through curl.
struct Exchange {
  // Stays 0 until a status line with a number has been read.
  long status = 0;
  std::string reason;
  // Kept in order of arrival with repeats; header() returns the first of a repeated name and
  // expects a lower-case name.
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  bool final_headers = false;  // the headers of the (non-1xx) answer are complete
  std::optional<std::size_t> content_length;
  bool length_delimited = false;  // no Transfer-Encoding: Content-Length ends the body
  bool body_complete = false;     // Content-Length bytes arrived; the rest was not read
  bool body_too_large = false;
  std::string body;
  std::optional<std::string> failure;  // a FeedError message decided inside a callback
  // Per-wait time-out: curl's low-speed check averages over several seconds, so a stall right
  // after a burst would be noticed late; the progress callback enforces the bound itself.
  CURL* handle = nullptr;
  // In seconds, fractions allowed; set together with handle before the transfer starts, as
  // on_progress reads both.
  double timeout = 0;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool timed_out = false;
  // Restarts the idle clock. Headers and body data both count as activity.
  void saw_data() { last_activity = std::chrono::steady_clock::now(); }

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return &value;
    return nullptr;
  }
  bool stopped_on_purpose() const {
    // Each of these states makes a callback return less than it was given, which curl reports as a
    // write error. perform_get uses this to tell such a stop from a real one.
    return failure || body_complete || body_too_large ||
           (final_headers && !(status >= 200 && status <= 299));
  }
};

// At the end of the final answer's headers: decide whether to read the body at all.
bool accept_headers(Exchange& ex) {
  ex.final_headers = true;
  if (!(ex.status >= 200 && ex.status <= 299)) return false;  // redirect or error: no body needed
  if (const std::string* length = ex.header("content-length"); length && !length->empty()) {
    // Digits only, so a sign, a space or a list such as "5, 5" is refused.
    if (!std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ex.failure = "remote feed has an invalid Content-Length";
      return false;
    }
    // Leading zeros go first so that they do not count towards the length: "0007" becomes "7". For
    // "000" find_first_not_of gives npos, min turns that into the full length, and the result is
    // empty, meaning 0.
    const std::string digits =
        length->substr(std::min(length->find_first_not_of('0'), length->size()));
    // The digit count is tested before stoull, so a number too long for the type is refused
    // instead of making stoull throw.
    if (digits.size() > 9 || (digits.empty() ? 0 : std::stoull(digits)) > MAX_FEED_BYTES) {
      ex.failure = "remote feed exceeds the size limit";
      return false;
    }
    ex.content_length = digits.empty() ? 0 : std::stoull(digits);
  }
  // With a Transfer-Encoding the length does not describe the decoded body, so it is not used to
  // end it; on_body's size limit still applies.
  ex.length_delimited = ex.content_length && !ex.header("transfer-encoding");
  if (ex.length_delimited && *ex.content_length == 0) {
    ex.body_complete = true;  // nothing to wait for, even if the server keeps the line open
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  ex.saw_data();
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new status line begins a new answer, so whatever an interim 1xx answer left behind is
    // dropped and cannot mix with the final headers.
    ex.headers.clear();
    ex.status = 0;
    ex.reason.clear();
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // From "HTTP/1.1 404 Not Found" this is "404 Not Found", giving status 404 and reason "Not
      // Found". Without a second space the reason stays empty.
      const std::string rest = trim(line.substr(space + 1));
      const std::size_t gap = rest.find(' ');
      ex.status = std::atol(rest.substr(0, gap).c_str());
      if (gap != std::string::npos) ex.reason = trim(std::string_view(rest).substr(gap + 1));
    }
    return total;
  }
  const std::string stripped = trim(line);
  if (stripped.empty()) {
    if (ex.status >= 100 && ex.status < 200) return total;  // interim answer; more follow
    // Returning 0 for a non-empty line makes curl stop, which is how redirects, errors and empty
    // bodies end without a read of the body.
    return accept_headers(ex) ? total : 0;
  }
  const std::size_t colon = stripped.find(':');
  if (colon != std::string::npos)
    ex.headers.emplace_back(lower(trim(std::string_view(stripped).substr(0, colon))),
                            trim(std::string_view(stripped).substr(colon + 1)));
  return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  ex.saw_data();
  if (ex.body_complete) return 0;
  // One byte beyond the limit is let in on purpose: a body of exactly MAX_FEED_BYTES passes, and
  // the extra byte is what proves a larger one. The subtraction cannot wrap, because the transfer
  // stops as soon as that byte is stored.
  std::size_t take = std::min(total, MAX_FEED_BYTES + 1 - ex.body.size());
  // Anything after the announced length is dropped: with a length of 10, 8 bytes held and 5
  // arriving, only 2 are taken.
  if (ex.length_delimited) take = std::min(take, *ex.content_length - ex.body.size());
  ex.body.append(data, take);
  if (ex.body.size() > MAX_FEED_BYTES) {
    ex.body_too_large = true;
    return 0;
  }
  if (ex.length_delimited && ex.body.size() == *ex.content_length) {
    // Content-Length is checked by us (curl is told to ignore it), so it also ends the body.
    // Stop here rather than wait for a server that keeps the connection open.
    ex.body_complete = true;
    return 0;
  }
  return total;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, so an interrupt
  // is noticed even while no data arrives.
  if (platform::interrupt_requested()) return 1;
  auto& ex = *static_cast<Exchange*>(user);
  curl_off_t connected = 0;
  // Until TLS is up the connect time-out governs; the wait for data starts afterwards.
  if (curl_library().easy_getinfo(ex.handle, CURLINFO_APPCONNECT_TIME_T, &connected) != CURLE_OK ||
      connected == 0) {
    // Keeps the clock fresh during name lookup, connection and handshake, so that their duration
    // is not counted as idle time.
    ex.saw_data();
    return 0;
  }
  const std::chrono::duration<double> idle = std::chrono::steady_clock::now() - ex.last_activity;
  if (idle.count() > ex.timeout) {
    ex.timed_out = true;
    return 1;
  }
  return 0;
}

// Trust the roots OpenSSL is configured with (SSL_CERT_FILE / SSL_CERT_DIR honoured) rather
// than a bundle path compiled into the HTTP client.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  // CAINFO and CAPATH are cleared in perform_get, so these are the roots that verification relies
  // on; a failure to set them up is returned as an error and ends the request.
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  // The settings include certificate checks and the protocol limit, so a refused one ends the
  // request instead of leaving curl's default in force. curl reads numeric options as long, which
  // is why callers pass 1L or cast.
  if (curl_library().easy_setopt(easy, option, value) != CURLE_OK)
    throw FeedError("feed download failed: the HTTP client refused a required setting");
}

// One GET of url; the exchange records the answer.
void perform_get(CURLU* url, double timeout, Exchange& ex) {
  EasyPtr easy(curl_library().easy_init(), curl_library().easy_cleanup);
  if (!easy) throw FeedError("feed download failed: the HTTP client could not be initialised");
  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const char* header :
       {"Accept: application/json", "Accept-Encoding: identity", "Connection: close"})
    list = curl_library().slist_append(list, header);
  // curl does not copy the list, so it must stay alive until easy_perform has returned.
  SlistPtr headers(list, curl_library().slist_free_all);
  if (!headers) throw FeedError("feed download failed: out of memory");
  const long timeout_ms = std::lround(timeout * 1000.0);
  // The low-speed time is in whole seconds and 0 would switch the check off, so it is rounded up
  // and at least 1: a time-out of 0.4 gives 400 ms for connecting and 1 second here.
  const long wait_seconds = std::max(1L, static_cast<long>(std::ceil(timeout)));

  set(h, CURLOPT_CURLU, url);
  set(h, CURLOPT_HTTPGET, 1L);
  set(h, CURLOPT_PROTOCOLS_STR, "https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(h, CURLOPT_USERAGENT, FEED_USER_AGENT);
  set(h, CURLOPT_HTTPHEADER, headers.get());
  set(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, wait_seconds);
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_HEADERFUNCTION, &on_header);
  set(h, CURLOPT_HEADERDATA, &ex);
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, &ex);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(h, CURLOPT_XFERINFODATA, &ex);
  // Both must be set before easy_perform, since on_progress queries this handle and compares
  // against this time-out.
  ex.handle = h;
  ex.timeout = timeout;

  const CURLcode rc = curl_library().easy_perform(h);
  // Comes first because curl only sees a write error here; the callback's own message names the
  // real reason.
  if (ex.failure) throw FeedError(*ex.failure);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // The abort can come from an interrupt or from the idle limit, and the interrupt is looked at
    // first.
    platform::check_interrupt();
    if (ex.timed_out)
      throw FeedError("feed download failed: timed out: no data for " + format_seconds(timeout) +
                      " seconds");
  }
  // A write error is accepted only when a callback asked for the stop: a 302 answer ends this way
  // and goes on to the redirect handling in download_feed.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped_on_purpose()))
    throw FeedError(std::string("feed download failed: ") +
                    (error_text[0] ? error_text : curl_library().easy_strerror(rc)));
  if (!ex.final_headers) throw FeedError("feed download failed: no HTTP answer was received");
  if (ex.status >= 200 && ex.status <= 299) {
    char* effective = nullptr;
    if (curl_library().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
        !effective || split_url(effective).scheme != "https")
      throw FeedError("feed download did not finish on HTTPS");
    // curl was told to ignore Content-Length and so reports an early close as success; this
    // comparison is what detects a body cut short.
    if (ex.length_delimited && !ex.body_too_large && ex.body.size() < *ex.content_length)
      throw FeedError("feed download failed: the connection closed after " +
                      std::to_string(ex.body.size()) + " of " + std::to_string(*ex.content_length) +
                      " bytes");
  }
}

std::string http_error(const Exchange& ex) {
  std::string text = "feed download failed: HTTP Error " + std::to_string(ex.status);
  // With a reason the text reads "HTTP Error 404: Not Found", without one it ends after the
  // number.
  if (!ex.reason.empty()) text += ": " + ex.reason;
  return text;
}
}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  // A scheme needs a letter first and only letters, digits, "+", "-" or "." before the colon;
  // otherwise the scheme stays empty and the whole text is treated as the rest.
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0])) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    parts.scheme = lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  std::string_view netloc;
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    parts.fragment = std::string(rest.substr(hash + 1));
  std::string_view hostinfo = netloc;
  // The last "@" separates user information from the host, so "a@b@host" gives "host" with a user.
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    const std::size_t sep = userinfo.find(':');
    parts.has_user = !userinfo.substr(0, sep).empty();
    parts.has_password = sep != std::string_view::npos && !userinfo.substr(sep + 1).empty();
  }
  // A bracketed IPv6 address contains colons itself, so it is cut at the bracket: "[::1]:443"
  // gives "::1". In the other branch the first colon starts the port, which is not returned.
  if (hostinfo.starts_with('[')) {
    const std::size_t close = hostinfo.find(']');
    parts.host = lower(
        hostinfo.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    parts.host = lower(hostinfo.substr(0, hostinfo.find(':')));
  }
  return parts;
}

std::string download_feed(const std::string& url, double timeout) {
  const UrlParts parts = split_url(url);
  // Tested on the text as given, before curl is initialised, so a refused URL costs no network
  // work. The check after url_set repeats it on curl's reading.
  if (parts.scheme != "https" || parts.host.empty() || parts.has_user || parts.has_password ||
      !parts.fragment.empty())
    throw FeedError(URL_REFUSED);
  ensure_curl_initialised();
  UrlPtr current(curl_library().url(), curl_library().url_cleanup);
  if (!current) throw FeedError("feed download failed: out of memory");
  if (const CURLUcode rc = curl_library().url_set(current.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK)
    throw FeedError(std::string("feed download failed: ") + curl_library().url_strerror(rc));
  if (!is_credential_free_https(current.get(), false)) throw FeedError(URL_REFUSED);

  for (int redirects = 0;;) {
    // Fresh for each hop, so that headers, body and flags of a redirect do not leak into the next
    // answer.
    Exchange ex;
    perform_get(current.get(), timeout, ex);
    if (is_redirect(ex.status)) {
      // Counted before following: exactly MAX_REDIRECTS redirects are followed and the next one is
      // refused.
      if (++redirects > MAX_REDIRECTS) throw FeedError("feed download exceeded the redirect limit");
      const std::string* location = ex.header("location");
      if (!location) throw FeedError(http_error(ex));
      // Resolving against a copy of the redirected URL makes relative targets work.
      UrlPtr next(curl_library().url_dup(current.get()), curl_library().url_cleanup);
      // A target in a scheme curl does not support may still parse here, and is then refused by
      // the https check. A fragment is allowed, unlike in the first URL; it is not sent to the
      // server.
      if (!next ||
          curl_library().url_set(next.get(), CURLUPART_URL, location->c_str(),
                                 CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
          !is_credential_free_https(next.get(), true))
        throw FeedError(REDIRECT_REFUSED);
      current = std::move(next);
      continue;
    }
    if (!(ex.status >= 200 && ex.status <= 299)) throw FeedError(http_error(ex));
    // Going over the limit is a deliberate stop that perform_get lets through, so it has to be
    // turned into an error here before the body is returned.
    if (ex.body_too_large) throw FeedError("remote feed exceeds the size limit");
    return std::move(ex.body);
  }
}

std::string read_local_feed(const std::string& path) {
  const auto fail = [&](const OsError& e) {
    return FeedError("cannot read local feed: " + path + ": " + e.reason());
  };
  std::string bytes;
  try {
    // lstat looks at the link itself, so a symbolic link is refused here and not followed.
    const platform::FileStatus before = platform::lstat(path);
    if (before.is_link() || !before.is_regular())
      throw FeedError("local feed must be a regular, non-symlink file");
    // Refuses an oversized file before opening it. The file can still grow afterwards, which is
    // why the read below is bounded as well.
    if (static_cast<std::size_t>(before.size) > MAX_FEED_BYTES)
      throw FeedError("local feed exceeds the size limit");
    platform::UniqueFd fd = platform::open_read_nofollow(path);
    // The path may have been replaced since lstat, so the type is checked again on the descriptor
    // that is actually read.
    if (!platform::fstat(fd.get(), path).is_regular())
      throw FeedError("local feed changed type while opening");
    BoundedRead read = read_bounded_fd(fd.get(), path, MAX_FEED_BYTES);
    if (read.too_large) throw FeedError("local feed exceeds the size limit");
    bytes = std::move(read.bytes);
  } catch (const OsError& e) {
    throw fail(e);
  }
  return bytes;
}

}  // namespace pellor_tessel::feed
