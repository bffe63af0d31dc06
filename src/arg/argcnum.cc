// Number converters: integers (decimal, whole reals, hexadecimal), reals and hexadecimal
// words. Only the first word of a token counts.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "arg/argfetch.h"
#include "arg/codes.h"
#include "arg/messages.h"

namespace hazeview {
namespace {

constexpr char kModule[] = "argcnum";

constexpr int kIntEmpty = -109;
constexpr int kRealNotNumber = -201;
constexpr int kRealOverflow = -203;
constexpr int kRealEmpty = -209;
constexpr int kHexSuccess = 10;
constexpr int kHexBad = -11;
constexpr int kHexOverflow = -13;
constexpr int kHexEmpty = -19;

constexpr double kIntMin = -2147483648.0;
constexpr double kIntMax = 2147483647.0;

const char* printable(const char* text) { return text != nullptr ? text : ""; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Shifts a converter's code to another converter's numbering: success codes move by
// delta, failures from -9999 to -1 move the other way, anything else stays.
int shift_code(int code, int delta) {
  // With delta 200, the code 210 becomes 410 and -209 becomes -409. Codes below -9999 pass through
  // unchanged.
  if (code >= 0) return code + delta;
  if (code >= -9999) return code - delta;
  return code;
}

}  // namespace

// Skips leading spaces (tabs are not skipped) and returns the length of the word up to the next
// space or the end. A null text counts as empty, and start and end may be null.
int first_word(const char* text, const char** start, const char** end) {
  if (text == nullptr) text = "";
  while (*text == ' ') ++text;
  const char* stop = text;
  while (*stop != '\0' && *stop != ' ') ++stop;
  if (start != nullptr) *start = text;
  if (end != nullptr) *end = stop;
  return static_cast<int>(stop - text);
}

int token_to_hex(const char* token, int* value) {
  if (value == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing int *value - can't get hex value for token = %s",
                               printable(token)).c_str());
    return kBadParameter;
  }
  const char* start = nullptr;
  const char* end = nullptr;
  if (first_word(token, &start, &end) == 0) return kHexEmpty;
  // A leading dollar is dropped, so "$1F" reads as 1F. A lone dollar leaves an empty word, which
  // is refused as bad rather than empty.
  if (*start == '$') ++start;
  const std::string word(start, end);
  if (word.empty()) return kHexBad;
  errno = 0;
  char* stop = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &stop, 16);
  // Only a word that strtoull consumes to its end is accepted.
  if (stop == word.c_str() || *stop != '\0') return kHexBad;
  if (errno == ERANGE || v > 0xFFFFFFFFull) return kHexOverflow;
  *value = static_cast<int>(static_cast<uint32_t>(v));
  return kHexSuccess;
}

int token_to_double(const char* token, double* value) {
  if (value == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing double *value - can't get value for token = %s",
                               printable(token)).c_str());
    return kBadParameter;
  }
  const char* start = nullptr;
  const char* end = nullptr;
  if (first_word(token, &start, &end) == 0) return kRealEmpty;
  // A dollar word is converted as hexadecimal, and its code is moved into the real numbering by
  // kRealDecimal: failures move down and success moves up.
  if (*start == '$') {
    int hex = 0;
    const int code = token_to_hex(token, &hex);
    if (code >= 0) *value = hex;
    return shift_code(code, kRealDecimal);
  }
  std::string word(start, end);
  const size_t exponent = word.find_first_of("Dd");
  // A Fortran-style D exponent is accepted by rewriting the first D or d to e, so 1.5D3 reads as
  // 1500.
  if (exponent != std::string::npos) word[exponent] = 'e';
  errno = 0;
  char* stop = nullptr;
  const double v = std::strtod(word.c_str(), &stop);
  if (stop == word.c_str() || *stop != '\0') return kRealNotNumber;
  // Only overflow to infinity fails. Underflow also sets ERANGE but keeps its small or zero value.
  if (errno == ERANGE && std::isinf(v)) return kRealOverflow;
  *value = v;
  return kRealDecimal;
}

int token_to_int(const char* token, int* value) {
  if (value == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing int *value - can't get value for token = %s",
                               printable(token)).c_str());
    return kBadParameter;
  }
  const char* start = nullptr;
  const char* end = nullptr;
  if (first_word(token, &start, &end) == 0) return kIntEmpty;

  // A plain base-10 integer with an optional sign.
  const char* p = start;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // A lone sign skips this plain-decimal path and falls through to the real converter.
  if (p < end) {
    const char* q = p;
    long long magnitude = 0;
    bool too_large = false;
    for (; q < end && is_digit(*q); ++q) {
      if (!too_large) magnitude = magnitude * 10 + (*q - '0');
      // Accumulation stops once the value passes 2^31, so the long long cannot overflow however
      // many digits follow. 2147483648 itself is still allowed for the negative bound.
      if (magnitude > 2147483648LL) too_large = true;
    }
    if (q == end) {
      const long long v = negative ? -magnitude : magnitude;
      if (too_large || v < INT32_MIN || v > INT32_MAX) return -(kIntDecimal + 3);
      *value = static_cast<int>(v);
      return kIntDecimal;
    }
  }

  double real = 0.0;
  int code = token_to_double(token, &real);
  // Any other form, such as 1.0E3 or $FF, goes through the real converter. Its failures are moved
  // back into the integer numbering by kIntDecimal, and a success code has kIntDecimal subtracted
  // before the tests below.
  if (code < 0) return shift_code(code, -kIntDecimal);
  code -= kIntDecimal;
  // NaN fails this test too, so it never reaches the integer conversion.
  if (!(real >= kIntMin && real <= kIntMax)) return -(code + 3);
  // Rounds half away from zero, so 2.5 gives 3 and -2.5 gives -3. A value that was not whole is
  // stored rounded but is reported with -(code + 2).
  const double rounded = std::trunc(real >= 0.0 ? real + 0.5 : real - 0.5);
  *value = static_cast<int>(rounded);
  if (rounded != real) return -(code + 2);
  return code;
}

// Reads a leading decimal the way atoi does: it skips spaces and the control blanks tab to
// carriage return, then accumulates digits in unsigned 32 bits, wrapping modulo 2^32, so
// 4294967297 gives 1. A text without digits gives 0.
int leading_decimal(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t v = 0;
  for (; is_digit(*text); ++text) v = v * 10u + static_cast<uint32_t>(*text - '0');
  if (negative) v = 0u - v;
  return static_cast<int>(v);
}

}  // namespace hazeview
