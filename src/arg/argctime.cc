// Day and time converters: calendar notations to yyyyddd, colon and decimal-hour notations
// to hhmmss, and decimal or sexagesimal reals. Day-of-year arithmetic is done here, so any
// year the notations can express is handled without a platform calendar routine.
#include "arg/argctime.h"

#include <algorithm>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "arg/argfetch.h"
#include "arg/clock.h"
#include "arg/codes.h"
#include "arg/messages.h"

namespace hazeview {
namespace {

constexpr char kModule[] = "argctime";

// Day converter codes.
constexpr int kDayBadForm = -301;
constexpr int kDayCalendar = -303;
constexpr int kDayEmpty = -309;
constexpr int kDayBadYear = -321;
constexpr int kDayYearTooLarge = -323;
constexpr int kDayBadMonthName = -331;
constexpr int kDayBadMonth = -341;
constexpr int kDayMonthTooLarge = -343;
constexpr int kDayBadDay = -351;
constexpr int kDayDayTooLarge = -353;
constexpr int kDayOfYearRange = -363;

// Colon notation and time-of-day codes.
constexpr int kTimeBadForm = -401;
constexpr int kTimeTooLarge = -403;
constexpr int kTimeEmpty = -409;
constexpr int kTimeBadField[3] = {-421, -431, -441};
constexpr int kTimeFieldTooLarge[3] = {-423, -433, -443};

// Shifts move codes between numberings through shift_code. For example, the real failure -209
// moved by kTimeShift becomes kTimeEmpty, -409.
constexpr int kTimeShift = 200;     // real code -> time-of-day code
constexpr int kHoursBadForm = -451;
constexpr int kHoursShift = 250;   // real code -> decimal-hours code
constexpr int kColonShift = 50;    // colon code -> hours code
constexpr int kSexagesimalShift = 100;

// 2147483 is the largest year whose yyyyddd still fits in int, since 2147483 * 1000 + 366 stays
// below 2^31. Checking against it also keeps value * 10 + digit from overflowing.
constexpr int kFieldTooLarge = 2147483;  // a date field above this cannot form yyyyddd
constexpr int kMaxDateFields = 3;

constexpr const char* kMonthNames[12] = {"january", "february", "march",     "april",
                                         "may",     "june",     "july",      "august",
                                         "september", "october", "november", "december"};
constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

const char* printable(const char* text) { return text != nullptr ? text : ""; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int shift_code(int code, int delta) {
  if (code >= 0) return code + delta;
  if (code >= -9999) return code - delta;
  return code;
}

// The current UTC date and time, read once.
struct Now {
  int year = 0;
  int month = 0;  // 1..12
  int yday = 0;   // 1..366
  int hour = 0, minute = 0, second = 0;
};

// Takes the time from clock_now and breaks it down in UTC. The tm fields are turned into a
// calendar year, a 1-based month and a 1-based day of year.
bool read_now(Now* now) {
  const std::time_t t = clock_now();
  struct tm b {};
  if (gmtime_r(&t, &b) == nullptr) return false;
  now->year = b.tm_year + 1900;
  now->month = b.tm_mon + 1;
  now->yday = b.tm_yday + 1;
  now->hour = b.tm_hour;
  now->minute = b.tm_min;
  now->second = b.tm_sec;
  return true;
}

int days_in_month(int year, int month) {
  return month == 2 && is_leap_year(year) ? 29 : kDaysInMonth[month - 1];
}

int day_of_year(int year, int month, int day) {
  int doy = day;
  for (int m = 1; m < month; ++m) doy += days_in_month(year, m);
  return doy;
}

// Places a two-digit year within 50 years of the current year.
int window_year(int yy, int current_year) {
  // Tries the previous, current and next century and returns the first candidate within 50 years.
  // In 2024, 74 gives 1974 (distance 50, and the earlier century is tried first), while 73 gives
  // 2073.
  const int century = current_year / 100;
  for (int c = century - 1; c <= century + 1; ++c) {
    const int candidate = c * 100 + yy;
    const int distance = candidate > current_year ? candidate - current_year
                                                  : current_year - candidate;
    if (distance <= 50) return candidate;
  }
  return century * 100 + yy;
}

// One field of a date with a separator.
struct DateField {
  const char* start = nullptr;
  long length = 0;
  int value = 0;
  bool bad = false;
  bool too_large = false;
};

void read_number_field(DateField* f) {
  // A non-digit marks the field bad but the scan continues. Digits stop accumulating once the
  // value passes kFieldTooLarge, so the int never overflows.
  for (long i = 0; i < f->length; ++i) {
    const char c = f->start[i];
    if (!is_digit(c)) {
      f->bad = true;
    } else if (!f->too_large) {
      f->value = f->value * 10 + (c - '0');
      if (f->value > kFieldTooLarge) f->too_large = true;
    }
  }
}

// A month name of 3 to 9 letters that begins one of the month names. Returns 1..12, or 0.
int read_month_name(const DateField& f) {
  // Matching is by case-insensitive prefix, so "Mar" and "MARCH" both give 3. "ju" is too short,
  // and "jun" gives 6 because months are tried in order and the first prefix match wins.
  if (f.length < 3 || f.length > 9) return 0;
  for (int m = 0; m < 12; ++m) {
    const char* name = kMonthNames[m];
    if (static_cast<long>(std::strlen(name)) < f.length) continue;
    bool same = true;
    for (long i = 0; i < f.length && same; ++i) same = to_lower(f.start[i]) == name[i];
    if (same) return m + 1;
  }
  return 0;
}

int day_without_separator(const char* word, long n, int sign, const Now& now, int* yyyyddd) {
  int number = 0;
  if (token_to_int(word, &number) != kIntDecimal) return kDayBadForm;
  // n counts only the characters after the sign, and a yyyyddd has at most seven of them.
  if (n > 7) return kDayBadForm;
  const long long magnitude = number < 0 ? -static_cast<long long>(number) : number;
  long long value = 0;
  // Seven characters are already yyyyddd. Four or five are yyddd with a windowed year, so 24123 in
  // 2024 gives 2024123. One to three are a day of the current year, so 45 gives the current year's
  // day 045.
  if (n == 7) {
    value = number;
  } else if (n == 4 || n == 5) {
    const long long yy = magnitude / 1000;
    if (yy > 99) return kDayOfYearRange;
    value = sign * (static_cast<long long>(window_year(static_cast<int>(yy), now.year)) * 1000 +
                    magnitude % 1000);
  } else if (n >= 1 && n <= 3) {
    value = sign * (static_cast<long long>(now.year) * 1000 + magnitude);
  } else {
    return kDayOfYearRange;  // six characters
  }
  if (value < -2147483648LL || value > 2147483647LL) return kDayOfYearRange;
  // The day of year is checked against that year's length, so 2023366 fails and 2024366 passes. A
  // negative value has a negative remainder and fails here.
  const long long doy = value % 1000;
  const long long year = value / 1000;
  const long long last = is_leap_year(static_cast<int>(year)) ? 366 : 365;
  if (doy < 1 || doy > last) return kDayOfYearRange;
  *yyyyddd = static_cast<int>(value);
  return kDayDate;
}

int day_with_separator(const char* word, const char* end, char separator, int sign,
                       const Now& now, int* yyyyddd) {
  // Splits the word on whichever separator came first. More than three fields, as in 1-2-3-4, is a
  // bad form, and empty fields are kept with length 0.
  DateField fields[kMaxDateFields];
  int count = 0;
  const char* p = word;
  for (;;) {
    if (count == kMaxDateFields) return kDayBadForm;
    const char* stop = p;
    while (stop < end && *stop != separator) ++stop;
    fields[count].start = p;
    fields[count].length = stop - p;
    ++count;
    if (stop == end) break;
    p = stop + 1;
  }

  bool month_name = false;
  for (int i = 0; i < count; ++i) {
    DateField& f = fields[i];
    // Only the second field may be a month name, and it is recognised by a leading letter.
    if (i == 1 && f.length > 0 && is_letter(f.start[0])) {
      f.value = read_month_name(f);
      if (f.value == 0) return kDayBadMonthName;
      month_name = true;
    } else {
      read_number_field(&f);
    }
  }

  static const DateField kEmpty;
  const DateField& second = count > 1 ? fields[1] : kEmpty;
  const DateField* year = nullptr;
  const DateField* month = nullptr;
  const DateField* day = nullptr;
  // The field order follows the shape of the date. A month name gives day, month, year
  // (5-mar-2024). Two non-empty fields give month/day (3/5). An empty second field gives a day
  // alone (5/), and a year is then refused. Anything else is year, month, day (2024-3-5).
  if (month_name) {
    day = &fields[0];
    month = &fields[1];
    year = count > 2 ? &fields[2] : &kEmpty;
  } else if (second.length > 0 && count == 2) {
    month = &fields[0];
    day = &fields[1];
    year = &kEmpty;
  } else if (second.length == 0 && fields[0].length > 0) {
    day = &fields[0];
    month = &kEmpty;
    year = count > 2 ? &fields[2] : &kEmpty;
    if (year->length > 0) return kDayBadForm;
  } else {
    year = &fields[0];
    month = &second;
    day = count > 2 ? &fields[2] : &kEmpty;
  }

  // A missing month or year takes the current one. A year of one or two digits is windowed, and a
  // longer year is taken as written.
  int m = now.month;
  if (month->length > 0) {
    if (month->bad) return kDayBadMonth;
    if (month->too_large || month->value < 1 || month->value > 12) return kDayMonthTooLarge;
    m = month->value;
  }
  int y = now.year;
  if (year->length > 0) {
    if (year->bad) return kDayBadYear;
    if (year->too_large) return kDayYearTooLarge;
    y = year->length <= 2 ? window_year(year->value, now.year) : year->value;
  }
  if (day->length == 0 || day->bad) return kDayBadDay;
  // The day is checked against its month in the chosen year, so 29 February passes only in a leap
  // year.
  if (day->too_large || day->value < 1 || day->value > days_in_month(y, m)) {
    return kDayDayTooLarge;
  }
  *yyyyddd = sign * (y * 1000 + day_of_year(y, m, day->value));
  error_message("tm_year3 %d\n", y - 1900);
  return kDayDate;
}

// Colon notation. stored tells whether the parts were stored (only they can be converted
// further after a failure).
int read_hms(const char* token, int* hours, int* minutes, int* seconds, bool* stored) {
  *stored = false;
  const char* p = nullptr;
  const char* end = nullptr;
  if (first_word(token, &p, &end) == 0) return kTimeEmpty;
  int sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  // A lone colon, optionally signed, stands for the current UTC time of day.
  if (end - p == 1 && *p == ':') {
    Now now;
    if (!read_now(&now)) return kTimeBadForm;
    *hours = sign * now.hour;
    *minutes = sign * now.minute;
    *seconds = sign * now.second;
    *stored = true;
    return kTimeNow;
  }
  long long parts[3] = {0, 0, 0};
  // Each part may reach 2147483648 when negative and 2147483647 when positive, so the signed part
  // still fits in int when it is stored.
  const long long limit = sign < 0 ? 2147483648LL : 2147483647LL;
  int field = 0;
  for (; p < end; ++p) {
    if (*p == ':') {
      // A third colon is a bad form. A bad character reports the field it lies in, so "1:x" gives
      // -431.
      if (++field == 3) return kTimeBadForm;
      continue;
    }
    if (!is_digit(*p)) return kTimeBadField[field];
    parts[field] = parts[field] * 10 + (*p - '0');
    if (parts[field] > limit) return kTimeFieldTooLarge[field];
  }
  *hours = static_cast<int>(sign * parts[0]);
  *minutes = static_cast<int>(sign * parts[1]);
  *seconds = static_cast<int>(sign * parts[2]);
  *stored = true;
  // The parts are already stored, so a caller can still convert 1:75 even though it returns -433.
  if (parts[1] > 59) return kTimeFieldTooLarge[1];
  if (parts[2] > 59) return kTimeFieldTooLarge[2];
  return kTimeOfDay;
}

bool word_has_colon(const char* token, bool* dollar) {
  const char* start = nullptr;
  const char* end = nullptr;
  first_word(token, &start, &end);
  *dollar = start < end && *start == '$';
  return std::find(start, end, ':') != end;
}

}  // namespace

// Gregorian rule: 2024 and 2000 are leap years, and 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int token_to_day(const char* token, int* yyyyddd) {
  if (yyyyddd == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing int *iyd - can't get date for token = %s",
                               printable(token)).c_str());
    return kBadParameter;
  }
  const char* start = nullptr;
  const char* end = nullptr;
  first_word(token, &start, &end);
  int sign = 1;
  const char* word = start;
  if (word < end && (*word == '+' || *word == '-')) sign = *word++ == '-' ? -1 : 1;
  const long n = end - word;
  if (n == 0) return kDayEmpty;
  Now now;
  if (!read_now(&now)) return kDayCalendar;
  const char* separator = word;
  while (separator < end && *separator != '/' && *separator != '-') ++separator;
  // A lone / or -, after any sign, means today.
  if (n == 1 && separator == word) {
    *yyyyddd = sign * (now.year * 1000 + now.yday);
    return kDayToday;
  }
  // Without a separator, the start including its sign is passed on, so token_to_int sees the sign.
  // With a separator, the sign is left off and applied at the end.
  if (separator == end) return day_without_separator(start, n, sign, now, yyyyddd);
  return day_with_separator(word, end, *separator, sign, now, yyyyddd);
}

int token_to_hms(const char* token, int* hours, int* minutes, int* seconds) {
  if (hours == nullptr || minutes == nullptr || seconds == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing int* parm - can't get time for token = %s",
                               printable(token)).c_str());
    return kBadParameter;
  }
  bool stored = false;
  return read_hms(token, hours, minutes, seconds, &stored);
}

int token_to_hhmmss(const char* token, int* hhmmss) {
  if (hhmmss == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing int *ihr - can't get time for token = %s",
                               printable(token)).c_str());
    return kBadParameter;
  }
  bool dollar = false;
  if (!word_has_colon(token, &dollar)) {
    if (dollar) return kTimeBadForm;
    double hours = 0.0;
    const int code = token_to_double(token, &hours);
    if (code < 0) return shift_code(code, kTimeShift);
    // A real number of hours such as 1.5 becomes 13000, that is 1:30:00. A value outside the range
    // of hours_to_hms is reported as too large.
    if (hours_to_hhmmss(hours, hhmmss) != 0) return kTimeTooLarge;
    return code + kTimeShift;
  }
  int h = 0, m = 0, s = 0;
  bool stored = false;
  const int code = read_hms(token, &h, &m, &s, &stored);
  // Parts that were never stored leave nothing to convert, so read_hms's code stands. Otherwise a
  // failure such as -433 is replaced by kTimeTooLarge through the range test below, and a success
  // code passes through.
  if (!stored) return code;
  // Minutes or seconds above 59 fail here too.
  if (hms_to_hhmmss(h, m, s, hhmmss) != 0) return kTimeTooLarge;
  return code;
}

int token_to_hours(const char* token, double* value) {
  if (value == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing double* parm - can't get time for token = %s",
                               printable(token)).c_str());
    return kBadParameter;
  }
  bool dollar = false;
  if (!word_has_colon(token, &dollar)) {
    if (dollar) return kHoursBadForm;
    return shift_code(token_to_double(token, value), kHoursShift);
  }
  int h = 0, m = 0, s = 0;
  bool stored = false;
  const int code = read_hms(token, &h, &m, &s, &stored);
  *value = h + (s + m * 60.0) / 3600.0;
  return shift_code(code, kColonShift);
}

int token_to_sexagesimal(const char* token, double* value) {
  const int code = token_to_hours(token, value);
  // The current-time form is not passed through: its value becomes 0 and the plain kSexagesimal
  // code is returned.
  if (code == kHoursNow) {
    *value = 0.0;
    return kSexagesimal;
  }
  return shift_code(code, kSexagesimalShift);
}

int hours_to_hms(double hours, int* h, int* m, int* s) {
  // The bounds are exactly -214748:36:48 and 214748:36:47 after rounding, whose hhmmss forms are
  // the int limits -2147483648 and 2147483647.
  constexpr double kLowest = -214748.61333333334;
  constexpr double kHighest = 214748.61305555556;
  // Half a second is added before truncating, so 0.99999 hours gives 1:00:00 rather than 0:59:59.
  constexpr double kHalfSecond = 0.5 / 3600.0;
  int hh = 0, mm = 0, ss = 0;
  int result = -1;
  if (hours >= kLowest && hours <= kHighest) {
    const double magnitude = std::fabs(hours) + kHalfSecond;
    const double whole_hours = std::trunc(magnitude);
    const double minutes = (magnitude - whole_hours) * 60.0;
    const double whole_minutes = std::trunc(minutes);
    hh = static_cast<int>(whole_hours);
    mm = static_cast<int>(whole_minutes);
    ss = static_cast<int>(std::trunc((minutes - whole_minutes) * 60.0));
    if (hours < 0) {
      hh = -hh;
      mm = -mm;
      ss = -ss;
    }
    result = 0;
  }
  // The outputs are written even on failure, as zeros, and any of them may be null.
  if (h != nullptr) *h = hh;
  if (m != nullptr) *m = mm;
  if (s != nullptr) *s = ss;
  return result;
}

int hms_to_hhmmss(int h, int m, int s, int* hhmmss) {
  int result = -1;
  long long value = 0;
  const bool in_range = h >= -214748 && h <= 214748 && m >= -59 && m <= 59 && s >= -59 &&
                        s <= 59;
  const bool any_negative = h < 0 || m < 0 || s < 0;
  const bool any_positive = h > 0 || m > 0 || s > 0;
  // Mixed signs such as 1:-30:00 are refused, because a negative time must be negative in every
  // nonzero part.
  if (in_range && !(any_negative && any_positive)) {
    // Example: -1:-30:-5 gives -(10000 + 3000 + 5) = -13005.
    const long long sum = std::llabs(h) * 10000LL + std::llabs(m) * 100LL + std::llabs(s);
    value = any_negative ? -sum : sum;
    if (value >= -2147483648LL && value <= 2147483647LL) {
      result = 0;
    } else {
      value = 0;
    }
  }
  if (hhmmss != nullptr) *hhmmss = static_cast<int>(value);
  return result;
}

int hours_to_hhmmss(double hours, int* hhmmss) {
  int h = 0, m = 0, s = 0;
  // Hours outside the int hhmmss range fail with 0 stored, before hms_to_hhmmss is reached.
  if (hours_to_hms(hours, &h, &m, &s) != 0) {
    if (hhmmss != nullptr) *hhmmss = 0;
    return -1;
  }
  return hms_to_hhmmss(h, m, s, hhmmss);
}

}  // namespace hazeview
