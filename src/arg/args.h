// Argument tables: a parsed command held under a small integer handle, the process-wide
// handle table, the current command (handle 0), keyword matching with abbreviations and
// the untyped access operations. Codes are those of codes.h.
#ifndef HAZEVIEW_ARG_ARGS_H_
#define HAZEVIEW_ARG_ARGS_H_

#include <string>
#include <vector>

namespace hazeview {

// One entry of a table. For the positional entry (entry 0) the texts are the positional
// arguments; for a keyword entry text 0 is the keyword name and texts 1.. its values.
struct VxKwArg {
  std::vector<std::string> texts;
};

// One parsed command: its entries in the order the parse created them.
struct ArgumentTable {
  std::vector<VxKwArg> entries;
};

// ---- handle table (module "handle"); slots are 0-based, handle = slot + 1 ----

// Returns the lowest free slot (or a new one at the end), marked in use with no table;
// kOutOfMemory on failure.
int handle_new();
// Stores table in slot. Returns 0 when the slot is in use, -1 when it is marked free (the
// table is stored all the same), kBadParameter for a negative slot or one beyond the table.
int handle_put(int slot, ArgumentTable* table);
// Stores the slot's table in *table (nullptr for a free slot). Returns 0, or kBadParameter
// for a missing place, a negative slot, an empty handle table or a slot beyond it.
int handle_get(int slot, ArgumentTable** table);
// Marks the slot free; when no later slot is in use, the handle table then ends just
// before it. Returns 0, kBadParameter for a negative slot or one beyond the table.
int handle_free(int slot);
// Returns the number of slots in the handle table (free ones included).
int handle_count();
// Test hook: empties the handle table (the tables themselves are argutil's).
void handle_reset_for_test();

// ---- table building (used by the parser) ----

// Creates an empty table with its positional entry. Returns its handle (>= 1) or a
// negative code.
int arg_new_table();
// Appends a keyword entry named name. A null name is allowed only for the first entry; the
// first entry gets no texts when the name is null, empty or begins with a blank. Returns
// the new entry count, kArgNoTable without a table, kBadParameter for a null name after the
// first entry, kOutOfMemory.
int arg_add_keyword(int handle, const std::string* name);
// Appends value to the positional entry (name null or beginning with a blank) or to the
// last entry (from the end, not below entry 1) whose name equals name exactly, case
// included (an empty name therefore finds an entry named by an empty quoted keyword).
// Returns the entry's new text count, -1 without table/entry, kOutOfMemory.
int arg_add_value(int handle, const char* name, std::string value);
// Appends value to entry number entry (0 = positional) of the table. Returns the entry's
// new text count, -1 without a table or such an entry, kOutOfMemory.
int arg_add_value_at(int handle, int entry, std::string value);

// ---- access ----

// Returns 0 when name matches the keyword pattern, -2 when not, -1 for an empty pattern.
// Patterns: "TIM.E" (at least TIM of TIME), "ABC*" (prefix), else the whole word;
// letters compared without case, trailing blanks ignored.
int arg_match_keyword(const char* pattern, const char* name);
// Finds the positional entry (null/empty/blank pattern) or the first keyword entry whose
// name matches pattern. Returns kArgFound with *entry set, kArgAbsent with *entry null
// (also without a table), kBadParameter when entry is null.
int arg_find_keyword(int handle, const char* pattern, const VxKwArg** entry);
// Stores in *text a pointer into the table to the text at position of the entry found by
// pattern (positional: from 0; keyword: its values from 1, 0 its name). Returns kArgFound,
// or kArgAbsent with *text null when there is no such text or it is the default marker
// "x". kBadParameter for a null text place or a negative position. The pointer stays valid
// until the table is freed.
int arg_get_text(int handle, const char* pattern, int position, const char** text);
// Returns the entry's text count minus one (number of values; for the positional entry
// the number of positional arguments minus one), 0 when the keyword is absent or there is
// no table.
int arg_value_count(int handle, const char* pattern);
// Returns the number of keyword entries, not counting the quote field; kNoSuchTable when
// the handle names no table.
int arg_keyword_count(int handle);
// Frees the table and releases its handle's slot. Returns handle_free's result, or -1 when
// the handle names no table. Freeing the current command also clears the current command.
int arg_free(int handle);
// Makes handle the current command. 0 changes nothing and returns 0; a handle that names
// no table gives kBadParameter (reported) and leaves the current command unchanged.
int arg_select(int handle);
// Returns the current command's handle (0 when none).
int arg_current();

// Returns the table for handle (0 = current command), or nullptr.
ArgumentTable* arg_table(int handle);

// Test hook: frees every table and empties the handle table and the current command.
void arg_reset_for_test();

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_ARGS_H_
