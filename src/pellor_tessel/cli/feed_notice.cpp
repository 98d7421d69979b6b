/*
 * Words the console's warning that a valid feed is about to expire; a feed in another state, or
 * whose expiry time is absent, unreadable or already past, yields nothing.
 */
#include "pellor_tessel/cli/feed_notice.hpp"

#include <chrono>

namespace pellor_tessel::cli {

std::optional<std::string> feed_expiry_notice(const feed::FeedStatus& status, UtcTime now) {
  if (status.state != feed::FeedState::Valid || !status.expires_at) return std::nullopt;
  const std::string& text = *status.expires_at;
  // The parser below takes the text without its zone mark, so a final Z is demanded here and cut
  // off.
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  const std::optional<UtcTime> expires = parse_rfc3339_utc_body(text.substr(0, text.size() - 1));
  // Exactly seven days ahead still counts as soon.
  if (!expires || *expires <= now || *expires - now > std::chrono::days(FEED_EXPIRY_NOTICE_DAYS))
    return std::nullopt;
  // Whole days left, rounded down: the notice never promises more time than there is.
  const auto days = std::chrono::floor<std::chrono::days>(*expires - now).count();
  return "Feed expires in " + std::to_string(days) + " day(s); install a newer feed before then.";
}

std::optional<std::string> feed_expiry_notice(const feed::FeedStatus& status) {
  return feed_expiry_notice(status, utc_now());
}

}  // namespace pellor_tessel::cli
