// Shell-style wildcard matching of redirection patterns against whole file names.

#include <cstddef>

#include "sitefiles/resolve.h"

namespace hazeview {
namespace {

enum class SetResult { kMatch, kNoMatch, kInvalid };

// Matches c against the set that opens at pattern[0] == '['. On kMatch / kNoMatch *next
// is the pattern position after the closing ']'. kInvalid marks a set that can never
// match: empty, not closed, or a range whose end is the closing bracket.
SetResult match_set(const char* pattern, unsigned char c, const char** next) {
  const char* p = pattern + 1;
  bool negate = false;
  if (*p == '!' || *p == '^') {
    negate = true;
    ++p;
  }
  if (*p == ']') return SetResult::kInvalid;  // "[]" and "[!]" are empty sets
  bool found = false;
  for (;;) {
    if (*p == '\0') return SetResult::kInvalid;
    if (*p == ']') break;
    unsigned char low;
    if (*p == '\\') {
      ++p;
      if (*p == '\0') return SetResult::kInvalid;
    }
    low = static_cast<unsigned char>(*p++);
    unsigned char high = low;
    if (*p == '-') {
      ++p;
      if (*p == '\0' || *p == ']') return SetResult::kInvalid;
      if (*p == '\\') {
        ++p;
        if (*p == '\0') return SetResult::kInvalid;
      }
      high = static_cast<unsigned char>(*p++);
      if (high < low) {
        unsigned char t = low;
        low = high;
        high = t;
      }
    }
    if (c >= low && c <= high) found = true;
  }
  *next = p + 1;
  return found != negate ? SetResult::kMatch : SetResult::kNoMatch;
}

}  // namespace

bool wildcard_match(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return false;
  const char* p = pattern;
  const char* n = name;
  // Position after the last '*' seen and the name position it is currently tried at;
  // one back-tracking point suffices because every other element takes one character.
  const char* star_p = nullptr;
  const char* star_n = nullptr;
  for (;;) {
    if (*p == '*') {
      while (*p == '*') ++p;
      star_p = p;
      star_n = n;
      continue;
    }
    if (*n == '\0') {
      if (*p == '\0') return true;
      // Only trailing stars could still match the empty rest; they were consumed above.
      return false;
    }
    bool step = false;
    const char* after = p + 1;
    if (*p == '\0') {
      step = false;
    } else if (*p == '?') {
      step = true;
    } else if (*p == '[') {
      SetResult r = match_set(p, static_cast<unsigned char>(*n), &after);
      if (r == SetResult::kInvalid) return false;
      step = r == SetResult::kMatch;
    } else if (*p == '\\' && p[1] != '\0') {
      step = p[1] == *n;
      after = p + 2;
    } else {
      // A trailing lone backslash stands for itself.
      step = *p == *n;
    }
    if (step) {
      p = after;
      ++n;
      continue;
    }
    if (star_p == nullptr) return false;
    p = star_p;
    n = ++star_n;
  }
}

}  // namespace hazeview
