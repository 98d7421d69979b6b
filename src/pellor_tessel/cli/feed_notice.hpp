// What the console says about the installed feed beyond its state: that it expires soon.
#pragma once

#include <optional>
#include <string>

#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/feed_store.hpp"

namespace pellor_tessel::cli {

// A valid feed that expires within this many days is announced on the console.
inline constexpr int FEED_EXPIRY_NOTICE_DAYS = 7;

// "Feed expires in {n} day(s); install a newer feed before then." for a valid feed that expires
// within FEED_EXPIRY_NOTICE_DAYS of now, n being the whole days left (0 on its last day); else
// nothing.
std::optional<std::string> feed_expiry_notice(const feed::FeedStatus& status, UtcTime now);
std::optional<std::string> feed_expiry_notice(const feed::FeedStatus& status);

}  // namespace pellor_tessel::cli
