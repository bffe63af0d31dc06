// Typed fetches: look a text up in an argument table, or write the default in the
// operation's notation, convert it, and combine where the text came from with the
// converter's code and the range test.
#include "arg/argfetch.h"

#include <cstdlib>
#include <string>

#include "arg/argctime.h"
#include "arg/args.h"
#include "arg/codes.h"
#include "arg/messages.h"

namespace hazeview {
namespace {

constexpr char kModule[] = "argfetch";

// Default texts: one buffer per operation, overwritten by its next call.
struct DefaultTexts {
  std::string int_text;
  std::string day_text;
  std::string time_text;
  std::string double_text;
};

DefaultTexts& default_texts() {
  static DefaultTexts t;
  return t;
}

const char* printable(const char* text) { return text != nullptr ? text : ""; }

// Combines the source with the conversion code, then applies the range test.
template <typename T>
int combine(int source, int conversion, T value, T min, T max) {
  int result;
  if (conversion >= 0) {
    result = source + conversion;
  } else if (conversion >= -9999) {
    result = conversion - source;
  } else {
    return conversion;
  }
  if (!(min > max) && result >= 0) {
    if (value > max) return -(result + 5);
    if (value < min) return -(result + 4);
  }
  return result;
}

// Shared body of the typed fetches. write_default fills the buffer with the default in the
// operation's notation; missing names the value's type in the report of a missing place.
template <typename T, typename Convert, typename WriteDefault>
int fetch_typed(int handle, const char* keyword, int position, T def, T min, T max, T* value,
                const char** text, std::string& buffer, Convert convert,
                WriteDefault write_default, const char* missing) {
  if (value == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing %s *value - can't get argument for keyword = %s", missing,
                               printable(keyword)).c_str());
    return kBadParameter;
  }
  *value = T{};
  if (text != nullptr) *text = nullptr;
  const char* source_text = nullptr;
  const int source = arg_get_text(handle, keyword, position, &source_text);
  if (source < 0) return source;
  if (source == kFromDefault) {
    buffer = write_default(def);
    source_text = buffer.c_str();
  }
  if (text != nullptr) *text = source_text;
  const int conversion = convert(source_text, value);
  if (source == kFromDefault) *value = def;
  return combine(source, conversion, *value, min, max);
}

std::string time_default_text(int def) {
  // The magnitude of INT_MIN does not fit an int.
  const long long v = def;
  const long long m = v < 0 ? -v : v;
  return format_text("%s%lld:%lld:%lld", v < 0 ? "-" : "", m / 10000, (m / 100) % 100, m % 100);
}

}  // namespace

int arg_fetch_text(int handle, const char* keyword, int position, const char* def,
                   const char** value) {
  if (value == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing char **value - can't get argument for keyword = %s",
                               printable(keyword)).c_str());
    return kBadParameter;
  }
  const char* text = nullptr;
  const int source = arg_get_text(handle, keyword, position, &text);
  if (source < 0) {
    *value = nullptr;
    return source;
  }
  *value = source == kFromDefault ? def : text;
  return source;
}

int arg_fetch_int(int handle, const char* keyword, int position, int def, int min, int max,
                  int* value, const char** text) {
  return fetch_typed(handle, keyword, position, def, min, max, value, text,
                     default_texts().int_text, token_to_int,
                     [](int d) { return format_text("%d", d); }, "int");
}

int arg_fetch_day(int handle, const char* keyword, int position, int def, int min, int max,
                  int* value, const char** text) {
  return fetch_typed(handle, keyword, position, def, min, max, value, text,
                     default_texts().day_text, token_to_day,
                     [](int d) { return format_text("%d", d); }, "int");
}

int arg_fetch_time(int handle, const char* keyword, int position, int def, int min, int max,
                   int* value, const char** text) {
  return fetch_typed(handle, keyword, position, def, min, max, value, text,
                     default_texts().time_text, token_to_hhmmss, time_default_text, "int");
}

int arg_fetch_double(int handle, const char* keyword, int position, double def, double min,
                     double max, double* value, const char** text) {
  return fetch_typed(handle, keyword, position, def, min, max, value, text,
                     default_texts().double_text, token_to_sexagesimal,
                     [](double d) { return format_text("%.20g", d); }, "double");
}

}  // namespace hazeview
