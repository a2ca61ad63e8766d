/*
 * Shifts the UTC time by the offset, then splits the sum into date and time of day, so the
 * calendar code needs no time zone data; `localTimeText` looks up the offset for that moment.
 */
#include "logging/time_text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace rerudad::logging {

std::string rfc3339Millis(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto ms_total = floor<milliseconds>(t.time_since_epoch()) + offset;
  // `floor` rounds down, not toward zero, so 1 ms before 1970 is day -1 at 23:59:59.999.
  const auto days_total = floor<days>(ms_total);
  const year_month_day ymd{sys_days{days_total}};
  const auto in_day = ms_total - days_total;
  const hh_mm_ss hms{in_day};
  std::string out = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
      hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
  if (offset.count() == 0) return out + "Z";
  const long long off_min = offset.count() / 60;
  const long long abs_min = std::llabs(off_min);
  // The sign is printed apart from the hours, as -30 minutes has 0 hours: "-00:30".
  return out + fmt::format("{}{:02}:{:02}", off_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

std::string localTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  long gmtoff = 0;
  // On failure the offset stays 0 and the stamp is in UTC.
  if (::localtime_r(&secs, &tm) != nullptr) gmtoff = tm.tm_gmtoff;
  return rfc3339Millis(t, std::chrono::seconds(gmtoff));
}

}  // namespace rerudad::logging
