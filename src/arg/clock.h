// Calendar and clock: today and now in UTC as yyyyddd and hhmmss, day checks and the
// cyyddd form (years counted from 1900).
#ifndef HAZEVIEW_ARG_CLOCK_H_
#define HAZEVIEW_ARG_CLOCK_H_

#include <ctime>

namespace hazeview {

// Reads the clock (see set_clock_for_test) and stores today (yyyyddd) and now (hhmmss),
// UTC. Returns 0, -1 when the clock reads 0, -2 when the breakdown fails (nothing stored).
// Either place may be null.
int current_day_time(int* day, int* time);
// current_day_time keeping only the day / only the time.
int current_day(int* day);
int current_time(int* time);
// Day and time of a broken-down time. Returns 0.
int tm_to_day_time(const struct tm* t, int* day, int* time);
// Returns -3 outside 1900001..9999365, -2 for a bad day of year (four-year rule), -1 for a
// day outside 1970001..2100001, else 0.
int check_day(int yyyyddd);
// Stores yyyyddd - 1900000 in *cyyddd whatever the check says; returns check_day.
int day_to_cyyddd(int yyyyddd, int* cyyddd);

// The clock seam: every reading of the calendar time goes through clock_now(). Tests fix
// it with set_clock_for_test(t); set_clock_for_test(-1) goes back to the system clock.
std::time_t clock_now();
void set_clock_for_test(std::time_t fixed);

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_CLOCK_H_
