// Text utilities of the command-text library: counted-text copies, case conversion,
// caseless comparison, concatenation, and StringList, a growable list of owned strings.
#ifndef HAZEVIEW_ARG_FS_H_
#define HAZEVIEW_ARG_FS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace hazeview {

// Returns the first n characters of text, cut at the first NUL byte (nothing after it is
// read), without trailing blanks. n <= 0, a null text or an all-blank text gives "".
std::string text_copy(const char* text, long n);

// Upper-cases ASCII letters a-z of the whole NUL-terminated text in place.
void upcase_text(char* text);
// Upper-cases / lower-cases ASCII letters among the first n characters (stops at NUL).
void upcase_n(char* text, long n);
void downcase_n(char* text, long n);

// Returns the length of the first n characters of text without trailing blanks.
long trimmed_length(const char* text, long n);

// Compares at most n characters, ASCII letters without regard to case, stopping after a
// terminator. Returns 0 when equal, else the difference of the first unequal characters
// in lower case.
int compare_n_nocase(const char* a, const char* b, long n);

// Returns the concatenation of a null-terminated list of strings ("" for an empty or null list).
std::string text_concat(const char* const* list);

// A growable list of owned strings (the granule file list, search results).
struct StringList {
  std::vector<std::string> items;
};

// Returns a new empty list.
std::unique_ptr<StringList> strlist_new();
// Returns the number of strings, -1 for no list.
int strlist_count(const StringList* list);
// Appends a copy of text. Returns list, or nullptr when the list or the text is missing.
StringList* strlist_append(StringList* list, const char* text);
// Releases the list. Returns 0, -1 when there is no list.
int strlist_free(std::unique_ptr<StringList>& list);

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_FS_H_
