// Day and time converters: days in several calendar notations to yyyyddd, times of day to
// hhmmss, and reals in decimal or sexagesimal (colon) notation.
#ifndef HAZEVIEW_ARG_ARGCTIME_H_
#define HAZEVIEW_ARG_ARGCTIME_H_

namespace hazeview {

// Day as yyyyddd: 300 a date, 310 the today form "/", or -301 ... -363.
int token_to_day(const char* token, int* yyyyddd);
// Colon notation h:m:s into three parts: 400, 410 (":" = now), or -401 ... -443, -409.
int token_to_hms(const char* token, int* hours, int* minutes, int* seconds);
// Time of day as hhmmss: 400, 410, or -401, -403, -409, -4xx.
int token_to_hhmmss(const char* token, int* hhmmss);
// Real from decimal or colon notation: 450, 460 (":"), or negative codes.
int token_to_hours(const char* token, double* value);
// token_to_hours for the real fetch: 550 (":" gives 0.0), or -551 ... -593.
int token_to_sexagesimal(const char* token, double* value);

// Decimal hours to parts (0), -1 and zero parts outside the 32-bit hhmmss range.
int hours_to_hms(double hours, int* h, int* m, int* s);
// Decimal hours to hhmmss: 0 or -1.
int hours_to_hhmmss(double hours, int* hhmmss);
// Parts to hhmmss: 0 or -1 (range, mixed signs, overflow; value 0).
int hms_to_hhmmss(int h, int m, int s, int* hhmmss);

// True for a Gregorian leap year.
bool is_leap_year(int year);

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_ARGCTIME_H_
