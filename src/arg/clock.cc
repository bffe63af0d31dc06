// Calendar and clock: today and now in UTC, day checks and the cyyddd form. All readings
// of the calendar time go through clock_now() so that tests can fix the clock.
#include "arg/clock.h"

namespace hazeview {
namespace {

constexpr int kCyydddBase = 1900000;
constexpr int kFirstDay = 1900001;
constexpr int kLastDay = 9999365;
constexpr int kFirstUsualDay = 1970001;
constexpr int kLastUsualDay = 2100001;

struct ClockState {
  bool fixed = false;
  std::time_t value = 0;
};

ClockState& clock_state() {
  static ClockState s;
  return s;
}

}  // namespace

std::time_t clock_now() {
  const ClockState& s = clock_state();
  return s.fixed ? s.value : std::time(nullptr);
}

void set_clock_for_test(std::time_t fixed) {
  ClockState& s = clock_state();
  s.fixed = fixed != static_cast<std::time_t>(-1);
  s.value = s.fixed ? fixed : 0;
}

int tm_to_day_time(const struct tm* t, int* day, int* time) {
  if (t == nullptr) return 0;
  if (day != nullptr) *day = (t->tm_year + 1900) * 1000 + (t->tm_yday + 1);
  if (time != nullptr) *time = t->tm_hour * 10000 + t->tm_min * 100 + t->tm_sec;
  return 0;
}

int current_day_time(int* day, int* time) {
  const std::time_t now = clock_now();
  if (now == 0) return -1;
  struct tm broken {};
  if (gmtime_r(&now, &broken) == nullptr) return -2;
  return tm_to_day_time(&broken, day, time);
}

int current_day(int* day) { return current_day_time(day, nullptr); }

int current_time(int* time) { return current_day_time(nullptr, time); }

int check_day(int yyyyddd) {
  if (yyyyddd < kFirstDay || yyyyddd > kLastDay) return -3;
  const int year = yyyyddd / 1000;
  const int doy = yyyyddd % 1000;
  if (doy == 0 || doy > 366 || (doy == 366 && year % 4 != 0)) return -2;
  if (yyyyddd < kFirstUsualDay || yyyyddd > kLastUsualDay) return -1;
  return 0;
}

int day_to_cyyddd(int yyyyddd, int* cyyddd) {
  // The subtraction is done wide so that no input can overflow.
  if (cyyddd != nullptr) {
    *cyyddd = static_cast<int>(static_cast<long long>(yyyyddd) - kCyydddBase);
  }
  return check_day(yyyyddd);
}

}  // namespace hazeview
