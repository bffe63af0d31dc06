// Day and time converters, the calendar checks and the clock, with the clock fixed at
// 2024-05-10 (day 131 of a leap year).
#include <climits>
#include <cmath>
#include <ctime>
#include <string>

#include "arg/arg_fixture.h"
#include "arg/argctime.h"
#include "arg/clock.h"
#include "arg/codes.h"
#include "arg/messages.h"

namespace hazeview::testing {
namespace {

// Five hours and 62 seconds after kTestDay, giving 17:01:02 on day 2024131. The tokens that take
// the current day or time expect these values.
constexpr std::time_t kAt170102 = kTestDay + 5 * 3600 + 62;  // 2024-05-10 17:01:02 UTC

class DayTimeTest : public ArgTest {
 protected:
  // Every test in this suite runs against this fixed clock, so ':' and '/' results do not depend
  // on when the tests run.
  void SetUp() override {
    ArgTest::SetUp();
    set_clock_for_test(kAt170102);
  }
};

TEST_F(DayTimeTest, Days) {
  struct Case {
    const char* token;
    int code;
    int value;  // checked on success
  };
  // Results are YYYYDDD values, negated when the token starts with '-'. '/' alone is the clock day
  // with code 310. A bare day number takes the clock's year, so '123' gives 2024123. Two-digit
  // years fall within 50 years of 2024: '74' is 1974 and '73' is 2073. Only the first word is
  // read, so trailing text is ignored.
  const Case cases[] = {
      {"/", 310, 2024131},         {"-/", 310, -2024131},      {"+/", 310, 2024131},
      {"2005123", 300, 2005123},   {"05123", 300, 2005123},    {"5123", 300, 2005123},
      {"123", 300, 2024123},       {"+123", 300, 2024123},     {"2005/1/2", 300, 2005002},
      {"05/1/2", 300, 2005002},    {"2005-01-02", 300, 2005002},
      {"12/25", 300, 2024360},     {"25/", 300, 2024146},      {"//25", 300, 2024146},
      {"25/dec", 300, 2024360},    {"25/DECEMBER", 300, 2024360},
      {"25/Dec/2005", 300, 2005359}, {"1/sept/2023", 300, 2023244},
      {"2004-02-29", 300, 2004060},  {"-2005/1/2", 300, -2005002},
      {"2000/12/31", 300, 2000366},  {"1900/3/1", 300, 1900060},  // 1900 is not a leap year
      {"12.0", 300, 2000012},        {"2004366", 300, 2004366},
      {"366", 300, 2024366},         {"99365", 300, 1999365},
      {"  2005123 trailing", 300, 2005123},
      // Two-digit years lie within 50 years of 2024.
      {"74/1/1", 300, 1974001}, {"75/1/1", 300, 1975001}, {"73/1/1", 300, 2073001},
      {"74001", 300, 1974001},  {"73001", 300, 2073001},  {"0/1/1", 300, 2000001},
      // Failures.
      {"", -309, 0},             {"-", -309, 0},           {"2005-02-29", -353, 0},
      {"200512", -363, 0},       {"20051234", -301, 0},    {"-123", -363, 0},
      {"-2005123", -363, 0},     {"2005366", -363, 0},     {"2005000", -363, 0},
      {"25//2005", -301, 0},     {"25/decx", -331, 0},     {"25/de", -331, 0},
      {"25/decembers", -331, 0}, {"dec/25", -341, 0},      {"//", -351, 0},
      {"2005/13/1", -343, 0},    {"2005/0/1", -343, 0},    {"2005/2/3/4", -301, 0},
      {"2005/01-02", -343, 0},   {"2005/1/32", -353, 0},   {"2005/1/0", -353, 0},
      {"2005/1/x", -351, 0},     {"200x/1/1", -321, 0},    {"99999999/1/1", -323, 0},
      {"2005/99999999/1", -343, 0}, {"abc", -301, 0},      {"1/1x/2", -341, 0},
      {"2005/1/99999999", -353, 0},
  };
  for (const Case& c : cases) {
    int value = 0;
    EXPECT_EQ(token_to_day(c.token, &value), c.code) << c.token;
    // value is compared only on success, since the test sets no rule for what a failure leaves
    // there.
    if (c.code > 0) {
      EXPECT_EQ(value, c.value) << c.token;
    }
  }
  // A null output pointer gives kBadParameter.
  EXPECT_EQ(token_to_day("1", nullptr), kBadParameter);
}

TEST_F(DayTimeTest, DayWithSeparatorWritesTheYearLine) {
  ChannelCapture capture;
  // Mode 2 on the error channel is captured here. A token with a separator writes one line holding
  // tm_year, the years since 1900: 105 for 2005 and -1 for 1899. The token without a separator and
  // the failed token write nothing.
  capture.attach_error(2);
  int value = 0;
  EXPECT_EQ(token_to_day("2005/1/2", &value), 300);
  EXPECT_EQ(token_to_day("25/dec/1899", &value), 300);
  EXPECT_EQ(token_to_day("2005123", &value), 300);  // no separator: no line
  EXPECT_EQ(token_to_day("2005/13/1", &value), -343);  // failure: no line
  EXPECT_EQ(capture.read_all(),
            "Unknown command* tm_year3 105\n"
            "Unknown command* tm_year3 -1\n");
}

TEST_F(DayTimeTest, TimesOfDay) {
  struct Case {
    const char* token;
    int code;
    int value;  // checked on success
  };
  // Results are HHMMSS integers. '12:30' and the decimal '12.5' both give 123000, while a bare
  // '1230' means 1230 hours, so 12300000. Fractions round to the nearest second, so 23.99999 hours
  // reach 240000. 214748:36:47 packs to exactly INT_MAX, and one second more fails with -403.
  // '235959' fails the same way because that many hours cannot be packed.
  const Case cases[] = {
      {"12:30", 400, 123000},     {"12:30:15", 400, 123015}, {"12.5", 400, 123000},
      {"12", 400, 120000},        {"1230", 400, 12300000},   {"-10:30", 400, -103000},
      {":", 410, 170102},         {"-:", 410, -170102},      {"12::5", 400, 120005},
      {"0.0002", 400, 1},         {"23.99999", 400, 240000},  // rounded to the second
      {"214748:36:47", 400, INT_MAX},
      {"12:60", -403, 0},         {"12:5:60", -403, 0},      {"1:2:3:4", -401, 0},
      {"$12", -401, 0},           {"12:3a", -431, 0},        {"a:1", -421, 0},
      {"10:30:00.5", -441, 0},    {"235959", -403, 0},       {"", -409, 0},
      {"abc", -401, 0},           {"1e999", -403, 0},        {"214748:36:48", -403, 0},
      {"2147483648:0", -423, 0},  {"1:2147483648", -433, 0}, {"1:2:2147483648", -443, 0},
  };
  for (const Case& c : cases) {
    int value = 0;
    EXPECT_EQ(token_to_hhmmss(c.token, &value), c.code) << c.token;
    if (c.code > 0) {
      EXPECT_EQ(value, c.value) << c.token;
    }
  }
  EXPECT_EQ(token_to_hhmmss("1", nullptr), kBadParameter);
}

TEST_F(DayTimeTest, ColonNotationParts) {
  struct Case {
    const char* token;
    int code;
    int h, m, s;  // checked when stored
  };
  // token_to_hms stores hours, minutes and seconds separately, with a leading '-' applied to every
  // part. An out-of-range minute or second still stores all parts while returning -433 or -443,
  // which is why all three are compared in every case.
  const Case cases[] = {
      {"1:2:3", 400, 1, 2, 3},     {"-1:2:3", 400, -1, -2, -3},  {"::", 400, 0, 0, 0},
      {":", 410, 17, 1, 2},        {"12:60", -433, 12, 60, 0},   {"1:2:75", -443, 1, 2, 75},
      {"-2147483648", 400, INT_MIN, 0, 0},  {"2147483648", -423, 0, 0, 0},
      {"", -409, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int h = 0, m = 0, s = 0;
    EXPECT_EQ(token_to_hms(c.token, &h, &m, &s), c.code) << c.token;
    EXPECT_EQ(h, c.h) << c.token;
    EXPECT_EQ(m, c.m) << c.token;
    EXPECT_EQ(s, c.s) << c.token;
  }
  int h = 0;
  // The same variable serves as hours and seconds here; the null minutes pointer alone is enough
  // to give kBadParameter.
  EXPECT_EQ(token_to_hms("1:2", &h, nullptr, &h), kBadParameter);
}

TEST_F(DayTimeTest, SexagesimalReals) {
  struct Case {
    const char* token;
    int code;
    double value;  // checked when nonzero code is a success
  };
  // Colon notation becomes a decimal number: 1:30:36 is 1 + 30/60 + 36/3600 = 1.51. A bad minute
  // or second still yields a value, so 12:60 gives 13.0. That is why the check below also covers
  // -583 and -593.
  const Case cases[] = {
      {"45.5", 550, 45.5},  {"45:30", 550, 45.5},   {"-45:30", 550, -45.5},
      {":", 550, 0.0},      {"1:30:36", 550, 1.51}, {"-0:30", 550, -0.5},
      {"12:60", -583, 13.0},  // the value is computed even from a failed notation
      {"$12", -551, 0.0},   {"abc", -551, 0.0},     {"", -559, 0.0},
      {"1e999", -553, 0.0}, {"1:2:3:4", -551, 0.0}, {"x:1", -571, 0.0},
      {"1:x", -581, 0.0},   {"1:1:x", -591, 0.0},   {"1:1:75", -593, 1.0 + (75 + 60) / 3600.0},
  };
  for (const Case& c : cases) {
    // The -99.0 preset shows up in any checked case whose output was not written.
    double value = -99.0;
    EXPECT_EQ(token_to_sexagesimal(c.token, &value), c.code) << c.token;
    if (c.code > 0 || c.code == -583 || c.code == -593) {
      EXPECT_NEAR(value, c.value, 1e-12) << c.token;
    }
  }
  double hours = 0;
  // In token_to_sexagesimal ':' gives 0.0, but token_to_hours reads the clock instead: 17 +
  // 62/3600 hours.
  EXPECT_EQ(token_to_hours(":", &hours), kHoursNow);  // the hours themselves read the clock
  EXPECT_NEAR(hours, 17 + (2 + 60) / 3600.0, 1e-12);
  EXPECT_EQ(token_to_hours("2.5", &hours), kHoursDecimal);
  EXPECT_EQ(token_to_hours("1", nullptr), kBadParameter);
}

TEST_F(DayTimeTest, HourConversions) {
  struct HmsCase {
    double hours;
    int code;
    int h, m, s;
  };
  // hours_to_hms rounds to the nearest second and carries the sign into every part, so 59.6
  // seconds become 0:1:0. The limits are the hours whose HHMMSS form still fits an int:
  // 214748:36:47 and -214748:36:48. Beyond them, and for NaN, it returns -1 and sets all parts to
  // 0, overwriting the preset 9.
  const HmsCase hms[] = {
      {12.5, 0, 12, 30, 0},
      {-1.5, 0, -1, -30, 0},
      {1.0 / 3600.0 * 59.6, 0, 0, 1, 0},  // rounded to the nearest second
      {214748.61305555556, 0, 214748, 36, 47},
      {-214748.61333333334, 0, -214748, -36, -48},
      {214748.62, -1, 0, 0, 0},
      {-214748.614, -1, 0, 0, 0},
      {NAN, -1, 0, 0, 0},
  };
  for (const HmsCase& c : hms) {
    int h = 9, m = 9, s = 9;
    EXPECT_EQ(hours_to_hms(c.hours, &h, &m, &s), c.code) << c.hours;
    EXPECT_EQ(h, c.h) << c.hours;
    EXPECT_EQ(m, c.m) << c.hours;
    EXPECT_EQ(s, c.s) << c.hours;
  }

  struct PartsCase {
    int h, m, s;
    int code;
    int value;
  };
  // The value is packed as h*10000 + m*100 + s, so 0, -30, -1 gives -3001. All parts must share
  // one sign, minutes and seconds must stay below 60, and the result must fit an int. So
  // 214748:59:59 fails while 214748:36:47 gives INT_MAX. Every failure stores 0.
  const PartsCase parts[] = {
      {12, 30, 15, 0, 123015},         {-12, -30, 0, 0, -123000},   {0, -30, -1, 0, -3001},
      {214748, 36, 47, 0, INT_MAX},    {-214748, -36, -48, 0, INT_MIN},
      {214748, 59, 59, -1, 0},         {214749, 0, 0, -1, 0},       {1, 60, 0, -1, 0},
      {1, 0, -60, -1, 0},              {-1, 30, 0, -1, 0},          {1, -30, 0, -1, 0},
  };
  for (const PartsCase& c : parts) {
    int value = 9;
    EXPECT_EQ(hms_to_hhmmss(c.h, c.m, c.s, &value), c.code) << c.h << ":" << c.m << ":" << c.s;
    EXPECT_EQ(value, c.value) << c.h << ":" << c.m << ":" << c.s;
  }
  int value = 9;
  // -10.5 hours packs to -103000. 1e9 hours cannot be packed, so the result is -1 and the value 0.
  EXPECT_EQ(hours_to_hhmmss(-10.5, &value), 0);
  EXPECT_EQ(value, -103000);
  EXPECT_EQ(hours_to_hhmmss(1e9, &value), -1);
  EXPECT_EQ(value, 0);
}

TEST_F(DayTimeTest, LeapYears) {
  // Checked against the Gregorian rule over a span that includes the century years 1900, 2000,
  // 2100 and 2400.
  for (int year = 1890; year <= 2410; ++year) {
    const bool expected = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    EXPECT_EQ(is_leap_year(year), expected) << year;
  }
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_TRUE(is_leap_year(2024));
}

TEST_F(DayTimeTest, CalendarChecks) {
  struct Case {
    int day;
    int check;
    int cyyddd;
  };
  // check_day and day_to_cyyddd return the same code. day_to_cyyddd stores the day minus 1900000
  // whatever the code, so 2005123 becomes 105123 and 1899365 becomes -635. In these cases 0
  // appears only from 1970001 through 2100001. Invalid day numbers inside that span, such as
  // 2005000 and 2005366, give -2.
  const Case cases[] = {
      {2000366, 0, 100366},  {2100366, -1, 200366}, {1969365, -1, 69365},
      {1899365, -3, -635},   {2005000, -2, 105000}, {2005366, -2, 105366},
      {2005123, 0, 105123},  {1969001, -1, 69001},  {1999365, 0, 99365},
      {1970001, 0, 70001},   {2100001, 0, 200001},  {2100002, -1, 200002},
      {9999365, -1, 8099365}, {9999366, -3, 8099366}, {2004367, -2, 104367},
      {INT_MIN, -3, INT_MIN - 1900000LL + 4294967296LL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_day(c.day), c.check) << c.day;
    int cyyddd = 0;
    EXPECT_EQ(day_to_cyyddd(c.day, &cyyddd), c.check) << c.day;
    EXPECT_EQ(cyyddd, c.cyyddd) << c.day;
  }
}

TEST_F(DayTimeTest, Clock) {
  struct Case {
    std::time_t clock;
    int code;
    int day;
    int time;
  };
  const Case cases[] = {
      {kAt170102, 0, 2024131, 170102},
      {1735689630, 0, 2025001, 30},      // 2025-01-01 00:00:30, just after midnight
      {1735689599, 0, 2024366, 235959},  // the last second of a leap year
      {951782400, 0, 2000060, 0},        // 2000-02-29
      {0, -1, 7, 7},                     // a clock that reads 0: nothing stored
  };
  // The combined call and the two single calls must agree for each fixed clock, including the last
  // second of a leap year and the first seconds of the next.
  for (const Case& c : cases) {
    set_clock_for_test(c.clock);
    // The preset 7 survives a clock reading 0: that case returns -1 and stores nothing.
    int day = 7, time = 7;
    EXPECT_EQ(current_day_time(&day, &time), c.code) << c.clock;
    EXPECT_EQ(day, c.day) << c.clock;
    EXPECT_EQ(time, c.time) << c.clock;
    day = 7;
    time = 7;
    EXPECT_EQ(current_day(&day), c.code) << c.clock;
    EXPECT_EQ(current_time(&time), c.code) << c.clock;
    EXPECT_EQ(day, c.day) << c.clock;
    EXPECT_EQ(time, c.time) << c.clock;
  }
  // -1 puts clock_now back on system time, so its reading lies between two std::time calls.
  set_clock_for_test(-1);
  const std::time_t before = std::time(nullptr);
  const std::time_t now = clock_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));

  // The day is tm_year + 1900 and tm_yday + 1, so 105 and 122 give 2005123. The time packs to
  // HHMMSS, giving 163509.
  struct tm t {};
  t.tm_year = 105;
  t.tm_yday = 122;
  t.tm_hour = 16;
  t.tm_min = 35;
  t.tm_sec = 9;
  int day = 0, time = 0;
  EXPECT_EQ(tm_to_day_time(&t, &day, &time), 0);
  EXPECT_EQ(day, 2005123);
  EXPECT_EQ(time, 163509);
}

}  // namespace
}  // namespace hazeview::testing
