/*
 * Converts between UTC instants and timestamp text. The formatting functions all round down to
 * whole seconds and share format_seconds, while the parser keeps microseconds and checks shape
 * first and calendar ranges second.
 */
#include "pellor_tessel/core/time.hpp"

#include <cstdio>

namespace pellor_tessel {

using namespace std::chrono;

UtcTime utc_now() {
  return time_point_cast<microseconds>(system_clock::now());
}

namespace {
std::string format_seconds(sys_seconds secs) {
  // floor also holds before 1970: one second before the epoch falls on 1969-12-31 with 86399
  // seconds left, giving 23:59:59.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}
}  // namespace

std::string format_utc(UtcTime value) {
  return format_seconds(floor<seconds>(value));
}
std::string format_utc() {
  return format_utc(utc_now());
}
std::string format_utc_ns(int64_t epoch_ns) {
  return format_seconds(floor<seconds>(sys_time<nanoseconds>(nanoseconds(epoch_ns))));
}

std::optional<UtcTime> parse_rfc3339_utc_body(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, then optionally '.' and 1+ digits.
  auto digits = [&](std::size_t at, std::size_t n, int* out) {
    if (at + n > t.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = t[at + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // Must come before the fixed positions up to t[18] are read.
  if (t.size() < 19) return std::nullopt;
  if (!digits(0, 4, &y) || t[4] != '-' || !digits(5, 2, &mo) || t[7] != '-' || !digits(8, 2, &d) ||
      (t[10] != 'T' && t[10] != 't') || !digits(11, 2, &h) || t[13] != ':' || !digits(14, 2, &mi) ||
      t[16] != ':' || !digits(17, 2, &s))
    return std::nullopt;
  int64_t micros = 0;
  if (t.size() > 19) {
    if (t[19] != '.' || t.size() == 20) return std::nullopt;
    // The weight of the next fraction digit in microseconds: ".5" adds 5 * 100000 = 500000. After
    // six digits it reaches 0, so ".1234567" gives 123456, yet later characters must still be
    // digits.
    int64_t scale = 100000;
    for (std::size_t i = 20; i < t.size(); ++i) {
      const char c = t[i];
      if (c < '0' || c > '9') return std::nullopt;
      if (scale > 0) {
        micros += (c - '0') * scale;
        scale /= 10;
      }
    }
  }
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() refuses dates such as 2025-02-29 and must run before sys_days uses the date. A seconds
  // value of 60 is refused, so leap seconds do not parse.
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
  return time_point_cast<microseconds>(tp);
}

}  // namespace pellor_tessel
