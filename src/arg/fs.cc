// Text utilities: counted-text copies, case conversion, caseless comparison and StringList.
#include "arg/fs.h"

#include <cstring>
#include <new>

#include "arg/messages.h"

namespace hazeview {
namespace {

// Provides the blank-trimmed, NUL-bounded text helpers that the argument and message modules use,
// with case handling done by the local ASCII-only helpers rather than any library call. Allocation
// failures are reported through report_memory_failure and become an empty result or a null return,
// so no exception escapes these functions.
constexpr char kModule[] = "fs";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
// Only A-Z and a-z are changed; every other byte, including bytes above 127, passes through
// unchanged.
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string text_copy(const char* text, long n) {
  if (text == nullptr || n <= 0) return std::string();
  // Stop at a NUL first so that a short NUL-terminated text is never read past its end.
  long len = static_cast<long>(strnlen(text, static_cast<size_t>(n)));
  while (len > 0 && text[len - 1] == ' ') --len;
  try {
    return std::string(text, static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "malloc", __LINE__, len + 1);
    return std::string();
  }
}

void upcase_text(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) *text = to_upper(*text);
}

// Stops after n characters or at the first NUL, whichever comes first; n <= 0 changes nothing.
void upcase_n(char* text, long n) {
  if (text == nullptr) return;
  for (long i = 0; i < n && text[i] != '\0'; ++i) text[i] = to_upper(text[i]);
}

void downcase_n(char* text, long n) {
  if (text == nullptr) return;
  for (long i = 0; i < n && text[i] != '\0'; ++i) text[i] = to_lower(text[i]);
}

long trimmed_length(const char* text, long n) {
  if (text == nullptr || n <= 0) return 0;
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

int compare_n_nocase(const char* a, const char* b, long n) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (long i = 0; i < n; ++i) {
    const unsigned char ca = static_cast<unsigned char>(to_lower(a[i]));
    const unsigned char cb = static_cast<unsigned char>(to_lower(b[i]));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    // Texts that are equal up to a shared NUL count as equal, so neither needs n readable
    // characters: "Ab" and "aB" with n 5 give 0.
    if (ca == '\0') break;
  }
  return 0;
}

std::string text_concat(const char* const* list) {
  std::string result;
  if (list == nullptr) return result;
  try {
    // On failure the partly built result is dropped and "" is returned.
    for (; *list != nullptr; ++list) result += *list;
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "malloc", __LINE__, static_cast<long>(result.size()) + 1);
    return std::string();
  }
  return result;
}

std::unique_ptr<StringList> strlist_new() {
  try {
    return std::make_unique<StringList>();
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "malloc", __LINE__, static_cast<long>(sizeof(StringList)));
    return nullptr;
  }
}

int strlist_count(const StringList* list) {
  if (list == nullptr) return -1;
  return static_cast<int>(list->items.size());
}

StringList* strlist_append(StringList* list, const char* text) {
  if (list == nullptr || text == nullptr) return nullptr;
  try {
    // A failed push_back leaves the vector as it was, so the list stays valid.
    list->items.emplace_back(text);
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "realloc", __LINE__,
                          static_cast<long>(std::strlen(text)) + 1);
    return nullptr;
  }
  return list;
}

int strlist_free(std::unique_ptr<StringList>& list) {
  // An empty pointer is refused with -1; otherwise the list is destroyed and the pointer is left
  // empty.
  if (!list) return -1;
  list.reset();
  return 0;
}

}  // namespace hazeview
