// The command tokenizer: cuts a command text into positional arguments, keyword names,
// keyword values and quote fields, and files them into an argument table.
#ifndef HAZEVIEW_ARG_ARGPARSE_H_
#define HAZEVIEW_ARG_ARGPARSE_H_

#include <string>

namespace hazeview {

// Ten character sets that drive the tokenizer. A null entry takes the default; an empty
// string is a valid, empty set.
struct ArgDelimiters {
  const char* blanks = nullptr;          // 0: separate tokens, skipped (" ")
  const char* keyword_marks = nullptr;   // 1: a token followed by one names a keyword ("=,")
  const char* separators = nullptr;      // 2: end of command (";")
  const char* group_openers = nullptr;   // 3: "{" and the double quote
  const char* group_closers = nullptr;   // 4: paired with 3 by position ("}")
  const char* quote_openers = nullptr;   // 5: "'"
  const char* quote_closers = nullptr;   // 6: "'"
  const char* escapes = nullptr;         // 7: escape character inside quotes ("")
  const char* default_marker = nullptr;  // 8: "X"
  const char* marker_text = nullptr;     // 9: replacement for the marker ("x")
};

// Token kinds returned by arg_next_token (>= 0: end of command, characters consumed).
constexpr int kTokenValue = -1;
constexpr int kTokenKeyword = -2;
constexpr int kTokenGroup = -3;

// One tokenizer step. text non-null starts over on a copy of it; null continues the pending
// text. delims null means the default set. *token receives the token (cleared at an end of
// command). Returns a token kind, the consumed count at an end of command, or a negative
// failure code (kBadParameter when token is null, kOutOfMemory, kMismatchedQuotes).
int arg_next_token(const char* text, const ArgDelimiters* delims, std::string* token);

// Parses one command of text into a new argument table. Returns its handle (> 0) or a
// negative code (no table is left behind). consumed, when given, receives the number of
// characters consumed.
int arg_parse_with(const char* text, const ArgDelimiters* delims, int* consumed);
// arg_parse_with with the default delimiter set.
int arg_parse(const char* text, int* consumed = nullptr);

// Test hook: drops the tokenizer's pending text.
void arg_parse_reset_for_test();

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_ARGPARSE_H_
