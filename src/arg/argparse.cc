// The command tokenizer and the parse operation that files its tokens into a new
// argument table. The tokenizer keeps one pending text per process and a cursor into it;
// a call with a text starts over, a call without one continues.
#include "arg/argparse.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "arg/args.h"
#include "arg/codes.h"
#include "arg/messages.h"

namespace hazeview {
namespace {

constexpr char kModule[] = "argparse";
constexpr char kQuoteFieldName[] = "\"";

// The ten sets with the caller's null entries replaced by the defaults.
struct Sets {
  const char* blanks;
  const char* keyword_marks;
  const char* separators;
  const char* group_openers;
  const char* group_closers;
  const char* quote_openers;
  const char* quote_closers;
  const char* escapes;
  const char* default_marker;
  const char* marker_text;
};

const char* pick(const char* given, const char* fallback) {
  return given != nullptr ? given : fallback;
}

Sets resolve_sets(const ArgDelimiters* d) {
  static const ArgDelimiters kNone;
  if (d == nullptr) d = &kNone;
  return Sets{pick(d->blanks, " "),         pick(d->keyword_marks, "=,"),
              pick(d->separators, ";"),     pick(d->group_openers, "{\""),
              pick(d->group_closers, "}"),  pick(d->quote_openers, "'"),
              pick(d->quote_closers, "'"),  pick(d->escapes, ""),
              pick(d->default_marker, "X"), pick(d->marker_text, "x")};
}

// c is never NUL here: the callers test for the end of the text first.
bool in_set(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The character paired by position with c of openers, or NUL when there is none.
char paired_closer(const char* openers, const char* closers, char c) {
  const size_t pos = static_cast<size_t>(std::strchr(openers, c) - openers);
  return pos < std::strlen(closers) ? closers[pos] : '\0';
}

bool equal_nocase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

struct Pending {
  std::string text;
  size_t cursor = 0;
  bool active = false;
};

Pending& pending() {
  static Pending p;
  return p;
}

void release_pending() {
  Pending& p = pending();
  std::string().swap(p.text);
  p.cursor = 0;
  p.active = false;
}

// After a word or a quoted string: blanks are skipped, and a keyword mark makes the token
// a keyword name.
int classify(const Sets& sets, std::string* token) {
  Pending& p = pending();
  const char* s = p.text.c_str();
  while (in_set(sets.blanks, s[p.cursor])) ++p.cursor;
  if (in_set(sets.keyword_marks, s[p.cursor])) {
    for (char& c : *token) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return kTokenKeyword;
  }
  return kTokenValue;
}

int group_field(const Sets& sets, std::string* token) {
  Pending& p = pending();
  const char* s = p.text.c_str();
  const char opener = s[p.cursor];
  const char closer = paired_closer(sets.group_openers, sets.group_closers, opener);
  const size_t start = p.cursor + 1;
  size_t i = start;
  size_t end = p.text.size();  // without a closer the group runs to the end of the text
  int depth = 1;
  for (; s[i] != '\0'; ++i) {
    if (closer != '\0' && s[i] == closer) {
      if (--depth == 0) {
        end = i;
        break;
      }
    } else if (s[i] == opener) {
      ++depth;
    }
  }
  token->assign(s + start, end - start);
  p.cursor = end < p.text.size() ? end + 1 : end;
  return kTokenGroup;
}

int quoted_string(const Sets& sets, std::string* token) {
  Pending& p = pending();
  const char* s = p.text.c_str();
  const char closer = paired_closer(sets.quote_openers, sets.quote_closers, s[p.cursor]);
  const char escape = sets.escapes[0];
  size_t i = p.cursor + 1;
  token->clear();
  bool closed = false;
  if (escape == '\0') {
    while (s[i] != '\0') {
      if (closer != '\0' && s[i] == closer) {
        if (s[i + 1] == closer) {  // a doubled closer stands for one
          token->push_back(closer);
          i += 2;
          continue;
        }
        closed = true;
        break;
      }
      token->push_back(s[i++]);
    }
  } else if (closer != '\0' && s[i] == closer) {
    closed = true;  // a closer right after the opener: the empty string
  } else {
    while (s[i] != '\0') {
      if (s[i] == escape) {
        if (s[i + 1] == '\0') break;
        token->push_back(s[i + 1]);
        i += 2;
        continue;
      }
      if (closer != '\0' && s[i] == closer) {
        closed = true;
        break;
      }
      token->push_back(s[i++]);
    }
  }
  if (!closed) {
    token->clear();
    info_message("Mismatched quotes: %s\n", s);
    return kMismatchedQuotes;
  }
  p.cursor = i + 1;
  return classify(sets, token);
}

int plain_word(const Sets& sets, std::string* token) {
  Pending& p = pending();
  const char* s = p.text.c_str();
  const size_t start = p.cursor;
  size_t i = start;
  while (s[i] != '\0' && !in_set(sets.blanks, s[i]) && !in_set(sets.keyword_marks, s[i]) &&
         !in_set(sets.separators, s[i]) && !in_set(sets.group_openers, s[i]) &&
         !in_set(sets.quote_openers, s[i])) {
    ++i;
  }
  token->assign(s + start, i - start);
  p.cursor = i;
  const int kind = classify(sets, token);
  if (kind == kTokenValue && equal_nocase(*token, sets.default_marker)) {
    const size_t keep = std::min(token->size(), std::strlen(sets.marker_text));
    token->assign(sets.marker_text, keep);
  }
  return kind;
}

int next_token(const Sets& sets, std::string* token) {
  Pending& p = pending();
  const char* s = p.text.c_str();
  while (in_set(sets.blanks, s[p.cursor]) || in_set(sets.keyword_marks, s[p.cursor])) {
    ++p.cursor;
  }
  const char c = s[p.cursor];
  if (c == '\0' || in_set(sets.separators, c)) {
    if (c != '\0') ++p.cursor;
    const int consumed = static_cast<int>(p.cursor);
    if (p.cursor >= p.text.size()) release_pending();
    token->clear();
    return consumed;
  }
  if (in_set(sets.group_openers, c)) return group_field(sets, token);
  if (in_set(sets.quote_openers, c)) return quoted_string(sets, token);
  return plain_word(sets, token);
}

}  // namespace

int arg_next_token(const char* text, const ArgDelimiters* delims, std::string* token) {
  if (token == nullptr) {
    const char* shown = text != nullptr ? text : pending().text.c_str();
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing char **argstr - can't get token for txtstr = %s",
                               shown).c_str());
    return kBadParameter;
  }
  Pending& p = pending();
  if (text != nullptr) {
    release_pending();
    size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == ' ') --len;
    try {
      p.text.assign(text, len);
    } catch (const std::bad_alloc&) {
      release_pending();
      info_message("OUT OF MEMORY\n");
      report_failure(kModule, "fsalloc", __LINE__,
                     format_text("Failed fsalloc for \"%s\"", text).c_str());
      return kOutOfMemory;
    }
    p.active = true;
  } else if (!p.active) {
    token->clear();
    return 0;
  }
  const Sets sets = resolve_sets(delims);
  try {
    return next_token(sets, token);
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "malloc", __LINE__,
                          static_cast<long>(p.text.size() - p.cursor) + 1);
    token->clear();
    return kOutOfMemory;
  }
}

int arg_parse_with(const char* text, const ArgDelimiters* delims, int* consumed) {
  const int handle = arg_new_table();
  if (handle < 0) return handle;
  // Values go to the current keyword's entry: the entry just added for a keyword name, or
  // the most recently added entry named by the double quote for a group field. Keeping
  // the entry number makes filing independent of the number of entries.
  int current_entry = 0;  // the positional entry until the first keyword name
  int quote_entry = -1;   // most recent entry named by the double quote
  std::string token;
  int kind = arg_next_token(text, delims, &token);
  for (;;) {
    int status = 0;
    if (kind >= 0) {
      if (consumed != nullptr) *consumed = kind;
      return handle;
    }
    if (kind == kTokenKeyword) {
      const bool quote_name = token == kQuoteFieldName;
      status = arg_add_keyword(handle, &token);
      if (status > 0) {
        current_entry = status - 1;
        if (quote_name) quote_entry = current_entry;
      }
    } else if (kind == kTokenValue) {
      status = arg_add_value_at(handle, current_entry, std::move(token));
    } else if (kind == kTokenGroup) {
      if (quote_entry < 0) {
        const std::string name = kQuoteFieldName;
        status = arg_add_keyword(handle, &name);
        if (status > 0) quote_entry = status - 1;
      }
      if (status >= 0) {
        current_entry = quote_entry;
        status = arg_add_value_at(handle, current_entry, std::move(token));
      }
    } else {
      status = kind;
    }
    if (status < 0) {
      arg_free(handle);
      return status;
    }
    kind = arg_next_token(nullptr, delims, &token);
  }
}

int arg_parse(const char* text, int* consumed) { return arg_parse_with(text, nullptr, consumed); }

void arg_parse_reset_for_test() { release_pending(); }

}  // namespace hazeview
