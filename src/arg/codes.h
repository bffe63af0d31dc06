// Result codes shared by the command-text library and the modules that use it.
#ifndef HAZEVIEW_ARG_CODES_H_
#define HAZEVIEW_ARG_CODES_H_

namespace hazeview {

constexpr int kOutOfMemory = -11111;
constexpr int kBadParameter = -22222;
constexpr int kMismatchedQuotes = -12345;
constexpr int kNoSuchTable = -909;

// Access results of the argument table.
constexpr int kArgFound = 1000;
constexpr int kArgAbsent = 0;
constexpr int kArgNoTable = -1;

// Source part of a typed fetch result.
constexpr int kFromDefault = 0;
constexpr int kFromCommand = 1000;

// Success codes of the converters.
constexpr int kIntDecimal = 100;
constexpr int kIntHex = 110;
constexpr int kRealDecimal = 200;
constexpr int kRealHex = 210;
constexpr int kDayDate = 300;
constexpr int kDayToday = 310;
constexpr int kTimeOfDay = 400;
constexpr int kTimeNow = 410;
constexpr int kHoursDecimal = 450;
constexpr int kHoursNow = 460;
constexpr int kSexagesimal = 550;

// Marker for an absent integer field (bytes 80 80 80 80).
constexpr int kIntegerMarker = -2139062144;

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_CODES_H_
