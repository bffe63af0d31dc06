// Typed fetches and the number converters: combined source and conversion codes, range
// tests, default texts.
#include <climits>
#include <cmath>
#include <string>

#include "arg/arg_fixture.h"
#include "arg/argfetch.h"
#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/clock.h"
#include "arg/codes.h"

namespace hazeview::testing {
namespace {

class FetchTest : public ArgTest {};

TEST_F(FetchTest, IntegerConverter) {
  struct Case {
    const char* token;
    int code;
    int value;  // checked when the code is a success or -102
  };
  // Decimal tokens give 100 and '$' hex tokens give 110. Reals are accepted, but a fractional one
  // returns -102 with the value rounded half away from zero: 2.5 to 3, -2.5 to -3, 0.4 to 0. Hex
  // wraps to 32 bits, so $FFFFFFFF is -1, but nine digits give -113. Blank tokens give -109, text
  // gives -101, and NaN or any value past the int range gives -103.
  const Case cases[] = {
      {"42", 100, 42},
      {"+7", 100, 7},
      {"  -12 trailing words", 100, -12},
      {"1.0", 100, 1},
      {"1D0", 100, 1},
      {"1e3", 100, 1000},
      {"2.5", -102, 3},
      {"-2.5", -102, -3},
      {"0.4", -102, 0},
      {"$1F", 110, 31},
      {"$ff", 110, 255},
      {"$FFFFFFFF", 110, -1},
      {"2147483647", 100, INT_MAX},
      {"-2147483648", 100, INT_MIN},
      {"2147483648", -103, 0},
      {"-2147483649", -103, 0},
      {"99999999999999999999999", -103, 0},
      {"2147483647.0", 100, INT_MAX},
      {"2147483648.0", -103, 0},
      {"1e999", -103, 0},  // the real overflows
      {"nan", -103, 0},    // not a number is outside every range
      {"", -109, 0},
      {"   ", -109, 0},
      {"abc", -101, 0},
      {"12abc", -101, 0},
      {"-", -101, 0},
      {"$", -111, 0},
      {"$G", -111, 0},
      {"$1FFFFFFFF", -113, 0},
  };
  for (const Case& c : cases) {
    // The preset proves that the checked cases really wrote value.
    int value = 12345;
    EXPECT_EQ(token_to_int(c.token, &value), c.code) << c.token;
    if (c.code > 0 || c.code == -102) {
      EXPECT_EQ(value, c.value) << c.token;
    }
  }
  EXPECT_EQ(token_to_int("1", nullptr), kBadParameter);
}

TEST_F(FetchTest, RealAndHexConverters) {
  struct RealCase {
    const char* token;
    int code;
    double value;
  };
  // token_to_double accepts D or d as the exponent letter. Underflow to 0.0 succeeds, while
  // overflow gives -203. A hex token gives its 32-bit signed value as a double.
  const RealCase reals[] = {
      {"1.5D3", 200, 1500.0}, {"1.5d-1", 200, 0.15}, {"-2.25", 200, -2.25},
      {"$10", 210, 16.0},     {"$FFFFFFFF", 210, -1.0}, {"1e-999", 200, 0.0},
      {"1.5x", -201, 0},      {"", -209, 0},            {"-1e999", -203, 0},
      {"$x", -211, 0},        {"$100000000", -213, 0},
  };
  for (const RealCase& c : reals) {
    double value = 7.0;
    EXPECT_EQ(token_to_double(c.token, &value), c.code) << c.token;
    if (c.code > 0) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.token;
    }
  }
  struct HexCase {
    const char* token;
    int code;
    int value;
  };
  // token_to_hex reads the digits with or without '$', so '80000000' is INT_MIN. Its codes mirror
  // the '$' branch of token_to_int without the hundreds: 10, -11, -13, and -19 for empty.
  const HexCase hexes[] = {
      {"$7fffffff", 10, INT_MAX}, {"80000000", 10, INT_MIN}, {"$0", 10, 0},
      {"", -19, 0},               {"$", -11, 0},             {"$12G", -11, 0},
      {"$100000000", -13, 0},
  };
  for (const HexCase& c : hexes) {
    int value = 7;
    EXPECT_EQ(token_to_hex(c.token, &value), c.code) << c.token;
    if (c.code > 0) {
      EXPECT_EQ(value, c.value) << c.token;
    }
  }
  EXPECT_EQ(token_to_double("1", nullptr), kBadParameter);
  EXPECT_EQ(token_to_hex("1", nullptr), kBadParameter);
}

TEST_F(FetchTest, WordsAndLeadingDecimals) {
  const char* start = nullptr;
  const char* end = nullptr;
  const char text[] = "   word rest";
  // The result is the length of the first blank-delimited word, here 4 for 'word' after three
  // blanks, and start and end are set around it. Null or all-blank text gives 0.
  EXPECT_EQ(first_word(text, &start, &end), 4);
  EXPECT_EQ(start, text + 3);
  EXPECT_EQ(end, text + 7);
  EXPECT_EQ(first_word(nullptr, &start, &end), 0);
  EXPECT_EQ(first_word("    ", &start, &end), 0);

  struct Case {
    const char* text;
    int value;
  };
  // leading_decimal skips whitespace, reads an optional sign and digits, and gives 0 when there
  // are none. Only the low 32 bits of a longer number are kept, so 4294967297 becomes 1.
  const Case cases[] = {
      {"123", 123},   {"  -45xyz", -45}, {"+9", 9},         {"abc", 0},
      {"", 0},        {nullptr, 0},      {"\t\n 7", 7},     {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},          {"4294967297", 1},  // wraps to 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leading_decimal(c.text), c.value) << (c.text ? c.text : "(null)");
  }
}

// Fetches from the command "CMD 42 abc 2.5 '' X $1F" with keywords.
class CommandFetchTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    // The fixed clock makes the '/' among the DAY values read 2024131.
    set_clock_for_test(kTestDay);
    // Positional arguments are 42, abc, 2.5, an empty quoted text, X and $1F. DAY has four values,
    // TIME three and LAT four, the last of them 'x'.
    handle_ = arg_parse(
        "CMD 42 abc 2.5 '' X $1F DAY=2005123 / 2005000 bad TIME=12:30 1230 -10:30 "
        "LAT=45:30 : 95 x");
    ASSERT_GT(handle_, 0);
  }
  int handle_ = 0;
};

TEST_F(CommandFetchTest, Integers) {
  struct Case {
    const char* keyword;
    int position;
    int def, min, max;
    int code;
    int value;
  };
  // A value taken from the command adds 1000 to the converter code (1100, 1110), while a default
  // does not (100). min 1 with max 0 turns the range test off. Out of range gives -1104 below and
  // -1105 above, with the value still stored. Conversion failures skip the range test. Position
  // 99, an unknown keyword or an X argument give the default, which is range-tested too (-104,
  // -105).
  const Case cases[] = {
      {"", 1, 0, 1, 0, 1100, 42},         // from the command, no range test
      {"", 1, 0, 0, 100, 1100, 42},
      {"", 1, 0, 0, 10, -1105, 42},       // above max
      {"", 1, 0, 50, 60, -1104, 42},      // below min
      {"", 2, 0, 1, 0, -1101, 0},
      {"", 3, 0, 1, 0, -1102, 3},
      {"", 3, 0, 0, 1, -1102, 3},         // no range test on a failure
      {"", 4, 0, 1, 0, -1109, 0},         // empty quoted value
      {"", 5, 17, 1, 0, 100, 17},         // X: the default
      {"", 6, 0, 1, 0, 1110, 31},
      {"", 99, -5, 1, 0, 100, -5},        // beyond the arguments: the default
      {"", 99, 7, 8, 9, -104, 7},         // default below min
      {"", 99, 11, 8, 10, -105, 11},      // default above max
      {"NOPE", 1, 3, 0, 5, 100, 3},
      {"DAY", 1, 0, 1, 0, 1100, 2005123},
      {"DAY", 4, 0, 1, 0, -1101, 0},
  };
  for (const Case& c : cases) {
    int value = 999;
    const char* text = nullptr;
    EXPECT_EQ(arg_fetch_int(handle_, c.keyword, c.position, c.def, c.min, c.max, &value, &text),
              c.code)
        << c.keyword << " " << c.position;
    // value is not checked for the two conversion failures that carry no number.
    if (c.code != -1101 && c.code != -1109) {
      EXPECT_EQ(value, c.value) << c.keyword << c.position;
    }
  }
  // The converted text: a pointer into the table, or the default written with "%d".
  const char* text = nullptr;
  int value = 0;
  arg_fetch_int(handle_, "", 1, 0, 1, 0, &value, &text);
  EXPECT_STREQ(text, "42");
  arg_fetch_int(handle_, "", 99, -77, 1, 0, &value, &text);
  EXPECT_STREQ(text, "-77");
  // A null output pointer or a negative position gives kBadParameter.
  EXPECT_EQ(arg_fetch_int(handle_, "", 1, 0, 1, 0, nullptr), kBadParameter);
  EXPECT_EQ(arg_fetch_int(handle_, "", -1, 0, 1, 0, &value), kBadParameter);
}

TEST_F(CommandFetchTest, DaysTimesAndReals) {
  int value = 0;
  struct DayCase {
    int position;
    int def, min, max;
    int code;
    int value;
  };
  // '/' at DAY position 2 takes the clock day, with code 1310. 2005000 fails the calendar check
  // (-1363) and 'bad' does not convert (-1301). A defaulted day goes through the same checks
  // without the added 1000, so a bad default gives -363 or -305.
  const DayCase days[] = {
      {1, 0, 1, 0, 1300, 2005123},
      {2, 0, 1, 0, 1310, 2024131},
      {3, 0, 1, 0, -1363, 0},
      {4, 0, 1, 0, -1301, 0},
      {1, 0, 1972001, 2005122, -1305, 2005123},
      {1, 0, 2005124, 2024131, -1304, 2005123},
      {9, 2024131, 1972001, 2024131, 300, 2024131},  // defaulted DAY start reads 300
      {9, 2005000, 1, 0, -363, 2005000},             // a bad default day
      {9, 2024131, 1972001, 2024130, -305, 2024131},
      {9, kIntegerMarker, 1, 0, -301, kIntegerMarker},
  };
  for (const DayCase& c : days) {
    value = 1;
    EXPECT_EQ(arg_fetch_day(handle_, "DAY", c.position, c.def, c.min, c.max, &value), c.code)
        << c.position << " " << c.def;
    // value is compared on success, on range failures and on every defaulted case, where it holds
    // the default.
    if (c.code >= 0 || c.code <= -1304 || c.position == 9) {
      EXPECT_EQ(value, c.value) << c.position;
    }
  }

  struct TimeCase {
    int position;
    int def, min, max;
    int code;
    int value;
    const char* text;
  };
  // The keyword is spelled 'TIM.E' yet finds the command's TIME values. The text is the token
  // itself, or the default written as h:m:s with the sign on each part, so -103000 reads
  // '-10:30:0'. INT_MIN is rendered without overflow, and 1260 is rejected as 0:12:60 (-403).
  const TimeCase times[] = {
      {1, 0, 0, 235959, 1400, 123000, "12:30"},
      {2, 0, 0, 235959, -1405, 12300000, "1230"},  // 1230 hours
      {3, 0, 1, 0, 1400, -103000, "-10:30"},
      {9, 0, 0, 235959, 400, 0, "0:0:0"},           // defaulted TIME reads 400
      {9, 235959, 0, 235959, 400, 235959, "23:59:59"},
      {9, -103000, 1, 0, 400, -103000, "-10:30:0"},
      {9, INT_MIN, 1, 0, 400, INT_MIN, "-214748:36:48"},  // no overflow
      {9, 1260, 1, 0, -403, 1260, "0:12:60"},      // a bad default
  };
  for (const TimeCase& c : times) {
    const char* text = nullptr;
    value = 1;
    EXPECT_EQ(arg_fetch_time(handle_, "TIM.E", c.position, c.def, c.min, c.max, &value, &text),
              c.code)
        << c.position << " " << c.def;
    EXPECT_EQ(value, c.value) << c.position << " " << c.def;
    EXPECT_STREQ(text, c.text) << c.position << " " << c.def;
  }

  struct RealCase {
    int position;
    double def, min, max;
    int code;
    double value;
  };
  // Latitudes use sexagesimal notation: 45:30 is 45.5 and ':' is 0.0. 95 falls outside [-90, 90]
  // and still stores 95.0 (-1555). The 'x' at position 4 falls back to the default 999, which then
  // fails the range test as -555.
  const RealCase reals[] = {
      {1, 0, -90, 90, 1550, 45.5},
      {2, 0, -90, 90, 1550, 0.0},    // ":" gives 0.0
      {3, 0, -90, 90, -1555, 95.0},  // above max
      {3, 0, 100, 200, -1554, 95.0},
      {4, 999, -90, 90, -555, 999.0},  // X: a defaulted latitude of 999
      {9, 12.25, -90, 90, 550, 12.25},
  };
  for (const RealCase& c : reals) {
    double real = -1.0;
    EXPECT_EQ(arg_fetch_double(handle_, "LAT", c.position, c.def, c.min, c.max, &real), c.code)
        << c.position;
    EXPECT_DOUBLE_EQ(real, c.value) << c.position;
  }
  const char* text = nullptr;
  double real = 0;
  arg_fetch_double(handle_, "LAT", 9, 0.1, 1, 0, &real, &text);
  EXPECT_STREQ(text, "0.10000000000000000555");  // "%.20g"
  EXPECT_EQ(arg_fetch_day(handle_, "DAY", 1, 0, 1, 0, nullptr), kBadParameter);
  EXPECT_EQ(arg_fetch_time(handle_, "TIME", 1, 0, 1, 0, nullptr), kBadParameter);
  EXPECT_EQ(arg_fetch_double(handle_, "LAT", 1, 0, 1, 0, nullptr), kBadParameter);
}

TEST_F(CommandFetchTest, TextsAndTheCurrentCommand) {
  const char* def = "default";
  const char* text = nullptr;
  // 1000 means the text came from the command. 0 means the default, handed back as the same
  // pointer.
  EXPECT_EQ(arg_fetch_text(handle_, "", 1, def, &text), 1000);
  EXPECT_STREQ(text, "42");
  EXPECT_EQ(arg_fetch_text(handle_, "", 5, def, &text), 0);
  EXPECT_EQ(text, def);  // the default itself, not a copy
  EXPECT_EQ(arg_fetch_text(handle_, "", -2, def, &text), kBadParameter);
  EXPECT_EQ(arg_fetch_text(handle_, "", 1, def, nullptr), kBadParameter);

  int value = 0;
  // Handle 0 means the current command. Before arg_select nothing is current and the default comes
  // back; after it the same call reads 42.
  EXPECT_EQ(arg_fetch_int(0, "", 1, 5, 1, 0, &value), 100);  // nothing current: default
  EXPECT_EQ(value, 5);
  ASSERT_EQ(arg_select(handle_), 0);
  EXPECT_EQ(arg_fetch_int(0, "", 1, 5, 1, 0, &value), 1100);
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace hazeview::testing
