// Argument tables: building (for the tokenizer), keyword matching, the untyped access
// operations, and the current command that handle 0 stands for.
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "arg/args.h"
#include "arg/codes.h"
#include "arg/fs.h"
#include "arg/messages.h"

namespace hazeview {
namespace {

// Keeps every argument table in an owning map keyed by its own address, while the handle table
// only records that address under a slot. Creating a table means taking a slot, storing the table
// here and then putting its address in the slot; freeing does the reverse. Handle 0 is resolved
// through slot_of to the current command, so every access function also works on whatever
// arg_select last chose. Lookups go through arg_find_keyword, which picks entry 0 for a blank
// pattern or else the first keyword entry that arg_match_keyword accepts; the caller then indexes
// that entry's texts.
constexpr char kModule[] = "argutil";
constexpr char kCmdModule[] = "argcmd";
// Name of the quote field entry, which arg_keyword_count leaves out of the keyword count.
constexpr char kQuoteFieldName[] = "\"";
// arg_get_text reports a text equal to this as absent, as if the argument had not been given.
constexpr char kDefaultMarkerText[] = "x";

// The handle table only names tables; this module owns them, and the current command.
struct TableStore {
  // Keys are the raw addresses held in handle slots. Erasing a key destroys its table, so every
  // pointer handed out by arg_table or arg_get_text becomes invalid with it.
  std::unordered_map<const ArgumentTable*, std::unique_ptr<ArgumentTable>> owned;
  // Handle of the current command, 0 when none; slot_of substitutes it for handle 0.
  int current = 0;
};

TableStore& store() {
  static TableStore s;
  return s;
}

const char* printable(const char* text) { return text != nullptr ? text : ""; }

// True for a null, empty or blank-led pattern; such a pattern addresses the positional entry
// rather than a keyword.
bool selects_positional(const char* pattern) {
  return pattern == nullptr || pattern[0] == '\0' || pattern[0] == ' ';
}

// Returns the entry's new text count. When push_back fails, the vector is left unchanged and
// kOutOfMemory is returned.
int append_value(VxKwArg* entry, std::string value) {
  try {
    entry->texts.push_back(std::move(value));
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "realloc", __LINE__,
                          static_cast<long>((entry->texts.size() + 1) * sizeof(std::string)));
    return kOutOfMemory;
  }
  return static_cast<int>(entry->texts.size());
}

bool same_letter(char a, char b) { return compare_n_nocase(&a, &b, 1) == 0; }

// Returns the slot of handle (0 = current command), or -1 when there is none.
int slot_of(int handle) {
  // With no current command, handle 0 becomes slot -1, which callers treat as no table; handle 3
  // becomes slot 2.
  if (handle == 0) handle = store().current;
  return handle - 1;
}

}  // namespace

ArgumentTable* arg_table(int handle) {
  const int slot = slot_of(handle);
  if (slot < 0) return nullptr;
  ArgumentTable* table = nullptr;
  if (handle_get(slot, &table) != 0) return nullptr;
  return table;
}

int arg_new_table() {
  const int slot = handle_new();
  // A negative slot is handle_new's error code and is passed on unchanged.
  if (slot < 0) return slot;
  try {
    auto table = std::make_unique<ArgumentTable>();
    table->entries.emplace_back();  // the positional entry, no texts yet
    ArgumentTable* raw = table.get();
    // The table enters the owning map before its address goes into the slot, so the slot never
    // names a table this module does not own.
    store().owned.emplace(raw, std::move(table));
    handle_put(slot, raw);
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "malloc", __LINE__, static_cast<long>(sizeof(ArgumentTable)));
    // Releases the slot taken above, so a failure leaves no slot marked in use without a table.
    handle_free(slot);
    return kOutOfMemory;
  }
  return slot + 1;
}

int arg_add_keyword(int handle, const std::string* name) {
  ArgumentTable* table = arg_table(handle);
  if (table == nullptr) return kArgNoTable;
  const bool first = table->entries.empty();
  if (name == nullptr && !first) {
    report_failure(kModule, "parameter", __LINE__,
                   "missing keyword name - can't add keyword entry");
    return kBadParameter;
  }
  try {
    VxKwArg entry;
    // Every entry after the first starts with its name as text 0; only a first entry may be left
    // without texts.
    if (!first || (name != nullptr && !name->empty() && (*name)[0] != ' ')) {
      entry.texts.push_back(*name);
    }
    table->entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    report_memory_failure(kModule, "realloc", __LINE__,
                          static_cast<long>((table->entries.size() + 1) * sizeof(VxKwArg)));
    return kOutOfMemory;
  }
  return static_cast<int>(table->entries.size());
}

int arg_add_value(int handle, const char* name, std::string value) {
  ArgumentTable* table = arg_table(handle);
  if (table == nullptr || table->entries.empty()) return kArgNoTable;
  VxKwArg* entry = nullptr;
  if (name == nullptr || name[0] == ' ') {
    entry = &table->entries[0];
  } else {
    // Searching backwards means a keyword given twice receives values in its latest entry. i stops
    // at 1, so the positional entry is never matched by name.
    for (size_t i = table->entries.size() - 1; i >= 1; --i) {
      const VxKwArg& e = table->entries[i];
      if (!e.texts.empty() && e.texts[0] == name) {
        entry = &table->entries[i];
        break;
      }
    }
  }
  if (entry == nullptr) return kArgNoTable;
  return append_value(entry, std::move(value));
}

int arg_add_value_at(int handle, int entry, std::string value) {
  ArgumentTable* table = arg_table(handle);
  if (table == nullptr || entry < 0 || static_cast<size_t>(entry) >= table->entries.size()) {
    return kArgNoTable;
  }
  return append_value(&table->entries[static_cast<size_t>(entry)], std::move(value));
}

int arg_match_keyword(const char* pattern, const char* name) {
  if (pattern == nullptr) return -1;
  const long plen = trimmed_length(pattern, static_cast<long>(std::strlen(pattern)));
  if (plen == 0) return -1;
  if (name == nullptr) name = "";
  const long nlen = trimmed_length(name, static_cast<long>(std::strlen(name)));

  const char* dot = static_cast<const char*>(std::memchr(pattern, '.', plen));
  // A dot in the first position does not mark an abbreviation; such a pattern falls through to the
  // prefix or whole-word test.
  if (dot != nullptr && dot != pattern) {
    // "TIM.E": at least the part before the dot, at most the whole word without the dot.
    const long least = dot - pattern;
    // For TIM.E: plen 5 and least 3 give full 4, so TIM and TIME match while TI and TIMES fail the
    // length test.
    const long full = plen - 1;
    if (nlen < least || nlen > full) return -2;
    for (long i = 0; i < nlen; ++i) {
      // Characters past the dot are read one position later in the pattern, to skip the dot: for
      // name TIME, index 3 compares pattern[4], which is E.
      const char p = i < least ? pattern[i] : pattern[i + 1];
      if (!same_letter(p, name[i])) return -2;
    }
    return 0;
  }
  // With a lone * the prefix is empty, so any name matches.
  if (pattern[plen - 1] == '*') {
    const long prefix = plen - 1;
    if (nlen < prefix) return -2;
    return compare_n_nocase(pattern, name, prefix) == 0 ? 0 : -2;
  }
  // After trimming, the whole-word test needs equal lengths, so ABC does not match ABCD.
  if (nlen != plen) return -2;
  return compare_n_nocase(pattern, name, plen) == 0 ? 0 : -2;
}

int arg_find_keyword(int handle, const char* pattern, const VxKwArg** entry) {
  if (entry == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing VxKwArg **kw - can't get keyword = %s",
                               printable(pattern)).c_str());
    return kBadParameter;
  }
  *entry = nullptr;
  const ArgumentTable* table = arg_table(handle);
  if (table == nullptr || table->entries.empty()) return kArgAbsent;
  if (selects_positional(pattern)) {
    *entry = &table->entries[0];
    return kArgFound;
  }
  // Entry 0 is skipped and the first match in entry order wins, so an abbreviation that fits
  // several keywords picks the earliest one.
  for (size_t i = 1; i < table->entries.size(); ++i) {
    const VxKwArg& e = table->entries[i];
    if (!e.texts.empty() && arg_match_keyword(pattern, e.texts[0].c_str()) == 0) {
      *entry = &e;
      return kArgFound;
    }
  }
  return kArgAbsent;
}

int arg_get_text(int handle, const char* pattern, int position, const char** text) {
  if (text == nullptr) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("missing char **value - can't get arg for keyword = %s",
                               printable(pattern)).c_str());
    return kBadParameter;
  }
  *text = nullptr;
  if (position < 0) {
    report_failure(kModule, "parameter", __LINE__,
                   format_text("invalid parm for position = %d", position).c_str());
    return kBadParameter;
  }
  const VxKwArg* entry = nullptr;
  const int found = arg_find_keyword(handle, pattern, &entry);
  if (found != kArgFound) return found;
  // Position 0 of a keyword is its name and position 1 its first value; a position past the last
  // text is absent rather than an error.
  if (static_cast<size_t>(position) >= entry->texts.size()) return kArgAbsent;
  const std::string& t = entry->texts[static_cast<size_t>(position)];
  if (t == kDefaultMarkerText) return kArgAbsent;
  *text = t.c_str();
  return kArgFound;
}

int arg_value_count(int handle, const char* pattern) {
  const VxKwArg* entry = nullptr;
  if (arg_find_keyword(handle, pattern, &entry) != kArgFound) return 0;
  // A keyword with no values gives 0; a positional entry with no texts gives -1.
  return static_cast<int>(entry->texts.size()) - 1;
}

int arg_keyword_count(int handle) {
  const ArgumentTable* table = arg_table(handle);
  if (table == nullptr) return kNoSuchTable;
  int count = 0;
  for (size_t i = 1; i < table->entries.size(); ++i) {
    const VxKwArg& e = table->entries[i];
    if (e.texts.empty() || e.texts[0] != kQuoteFieldName) ++count;
  }
  return count;
}

int arg_free(int handle) {
  ArgumentTable* table = arg_table(handle);
  if (table == nullptr) return -1;
  // The slot must be taken before current is cleared below, because for handle 0 slot_of reads
  // current.
  const int slot = slot_of(handle);
  TableStore& s = store();
  // No freed table may stay reachable through handle 0.
  if (handle == 0 || handle == s.current) s.current = 0;
  // Erasing destroys the table; its slot is released only afterwards.
  s.owned.erase(table);
  return handle_free(slot);
}

int arg_select(int handle) {
  if (handle == 0) return 0;
  // arg_keyword_count gives kNoSuchTable exactly when the handle names no table, so it serves as
  // the existence check here.
  if (arg_keyword_count(handle) == kNoSuchTable) {
    report_failure(kCmdModule, "parameter", __LINE__,
                   format_text("can't set arg-fetching to illegal arg_handle parm =%d",
                               handle).c_str());
    return kBadParameter;
  }
  // Only the handle number is stored; when that table is later freed through its own handle,
  // arg_free resets this to 0.
  store().current = handle;
  return 0;
}

int arg_current() { return store().current; }

void arg_reset_for_test() {
  TableStore& s = store();
  // Tables are destroyed first; the slots that named them are then dropped by
  // handle_reset_for_test.
  s.owned.clear();
  s.current = 0;
  handle_reset_for_test();
}

}  // namespace hazeview
