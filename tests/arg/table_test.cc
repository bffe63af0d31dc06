// Argument tables: keyword matching, the access operations, handles, the current command,
// and the text utilities.
#include <string>
#include <vector>

#include "arg/arg_fixture.h"
#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/codes.h"
#include "arg/fs.h"

namespace hazeview::testing {
namespace {

// The fixture is ArgTest unchanged, so each test starts from the shared setup it provides.
class TableTest : public ArgTest {};

// A dot marks the shortest abbreviation: "TIM.E" accepts TIM and TIME but refuses TI and TIMES.
// Case is ignored and trailing blanks of the name are ignored. "*" accepts any ending after the
// part before it. A dotted name is not matched literally. The call returns 0 for a match and -2
// for a refusal.
TEST_F(TableTest, KeywordPatterns) {
  struct Case {
    const char* pattern;
    std::vector<const char*> accepted;
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      {"TIM.E", {"TIM", "TIME", "time", "Tim"}, {"TI", "TIMES", "TIMX", "TIM.E", ""}},
      {"LMA.G", {"LMA", "LMAG", "lmag"}, {"LM", "LMAGS"}},
      {"EMA.G", {"EMA", "EMAG"}, {"EM", "EMAGX"}},
      {"BAN.D", {"BAN", "BAND", "band"}, {"BA", "BANDS", "BANX"}},
      {"STY.PE", {"STY", "STYP", "STYPE"}, {"ST", "STYPES", "STYX"}},
      {"SPA.CE", {"SPA", "SPAC", "SPACE"}, {"SP", "SPACES"}},
      {"UNI.T", {"UNI", "UNIT"}, {"UN", "UNITS"}},
      {"DAY", {"DAY", "day", "DAY  "}, {"DA", "DAYS"}},
      {"TRACE", {"TRACE", "trace"}, {"TRAC", "TRACES"}},
      {"MASK", {"MASK"}, {"MAS", "MASKS"}},
      {"N1", {"N1", "n1"}, {"N", "N12"}},
      {"AB*", {"AB", "ABC", "abxyz"}, {"A", "XAB"}},
      {"TIM.E  ", {"TIM", "TIME"}, {"TIMES"}},  // trailing blanks of the pattern ignored
      {".AB", {".AB", ".ab"}, {"AB", ".A"}},     // a leading dot is an ordinary character
  };
  for (const Case& c : cases) {
    for (const char* name : c.accepted) {
      EXPECT_EQ(arg_match_keyword(c.pattern, name), 0) << c.pattern << " / " << name;
    }
    for (const char* name : c.refused) {
      EXPECT_EQ(arg_match_keyword(c.pattern, name), -2) << c.pattern << " / " << name;
    }
  }
  // A pattern that is empty or all blanks gives -1 whatever the name, the same as a null pattern.
  for (const char* empty : {"", "   "}) EXPECT_EQ(arg_match_keyword(empty, "A"), -1) << empty;
  EXPECT_EQ(arg_match_keyword(nullptr, "A"), -1);
}

// A positional entry is reached with an empty, blank or null pattern. For a keyword entry,
// position 0 is the keyword's own name. "\"" addresses the quote field built from {q}.
TEST_F(TableTest, TextAccess) {
  const int h = arg_parse("CMD 'x' 'X' X DAY= TIM=1 TIME=2 dup=1 DUP=2 band=3 4 {q} Z=5");
  ASSERT_GT(h, 0);
  struct Case {
    const char* pattern;
    int position;
    int code;
    const char* text;  // null: no text
  };
  const Case cases[] = {
      {"", 0, kArgFound, "CMD"},       {" ", 0, kArgFound, "CMD"},
      {nullptr, 0, kArgFound, "CMD"},  {"", 1, kArgAbsent, nullptr},  // quoted 'x' is the marker
      {"", 2, kArgFound, "X"},         {"", 3, kArgAbsent, nullptr},  // X became x
      {"", 4, kArgAbsent, nullptr},    {"DAY", 0, kArgFound, "DAY"},
      {"DAY", 1, kArgAbsent, nullptr}, {"TIM.E", 1, kArgFound, "1"},  // first match wins
      {"TIME", 1, kArgFound, "2"},     {"DUP", 1, kArgFound, "1"},
      {"BAN.D", 0, kArgFound, "BAND"}, {"BAN.D", 2, kArgFound, "4"},
      {"BAN.D", 3, kArgAbsent, nullptr}, {"\"", 1, kArgFound, "q"},
      {"NOPE", 0, kArgAbsent, nullptr},
  };
  for (const Case& c : cases) {
    // Preset to a non-null text so that each absent case proves the call writes null.
    const char* text = "unset";
    EXPECT_EQ(arg_get_text(h, c.pattern, c.position, &text), c.code)
        << (c.pattern ? c.pattern : "(null)") << " " << c.position;
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr) << (c.pattern ? c.pattern : "(null)") << " " << c.position;
    } else {
      ASSERT_NE(text, nullptr) << (c.pattern ? c.pattern : "(null)") << " " << c.position;
      EXPECT_STREQ(text, c.text) << (c.pattern ? c.pattern : "(null)") << " " << c.position;
    }
  }
  const char* text = nullptr;
  EXPECT_EQ(arg_get_text(h, "Z", 1, &text), kArgFound);
  EXPECT_STREQ(text, "5");
  // A negative position or a null output pointer is refused before any lookup is made.
  EXPECT_EQ(arg_get_text(h, "DAY", -1, &text), kBadParameter);
  EXPECT_EQ(arg_get_text(h, "DAY", 0, nullptr), kBadParameter);
  const VxKwArg* entry = nullptr;
  EXPECT_EQ(arg_find_keyword(h, "DAY", nullptr), kBadParameter);
  EXPECT_EQ(arg_find_keyword(h, "BAN.D", &entry), kArgFound);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->texts, (std::vector<std::string>{"BAND", "3", "4"}));
  EXPECT_EQ(arg_find_keyword(h, "NOPE", &entry), kArgAbsent);
  EXPECT_EQ(entry, nullptr);
}

// Value counts leave out the keyword name and positional 0, so "A B C" gives 2 and an empty text
// gives -1. Only the first DAY entry is counted. Keyword counts skip the quote field. In "K={a}",
// K gets no value because the group goes to the quote field.
TEST_F(TableTest, ValueAndKeywordCounts) {
  struct Case {
    const char* text;
    const char* pattern;
    int values;
    int keywords;
  };
  const Case cases[] = {
      {"DAY=", "DAY", 0, 1},
      {"X", "DAY", 0, 0},
      {"DAY=1 DAY=2", "DAY", 1, 2},
      {"BAND=1 2 3", "BAN.D", 3, 1},
      {"A B C", "", 2, 0},
      {"", "", -1, 0},
      {"{a} B=1", "B", 1, 1},       // the quote field is not a keyword
      {"{a} {b} c", "\"", 3, 0},
      {"K={a}", "K", 0, 1},
  };
  for (const Case& c : cases) {
    const int h = arg_parse(c.text);
    ASSERT_GT(h, 0) << c.text;
    EXPECT_EQ(arg_value_count(h, c.pattern), c.values) << c.text;
    EXPECT_EQ(arg_keyword_count(h), c.keywords) << c.text;
    arg_free(h);
  }
  // Handle 1 was freed at the end of the loop, so it is no longer a table; a negative handle never
  // is one.
  EXPECT_EQ(arg_keyword_count(1), kNoSuchTable);
  EXPECT_EQ(arg_keyword_count(-5), kNoSuchTable);
}

// New tables take the lowest free handle. Freeing 1, 2 and 3 in that order trims the count only on
// the last free, from 3 to 2, because freeing a slot that is not the last one leaves the count
// alone.
TEST_F(TableTest, HandlesAreReusedLowestFirst) {
  const int a = arg_parse("A");
  const int b = arg_parse("B");
  const int c = arg_parse("C");
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(arg_free(b), 0);
  EXPECT_EQ(handle_count(), 3);  // slot 2 still in use
  EXPECT_EQ(arg_parse("D"), 2);
  EXPECT_EQ(arg_free(1), 0);
  EXPECT_EQ(arg_free(2), 0);
  EXPECT_EQ(arg_free(3), 0);
  EXPECT_EQ(handle_count(), 2);  // shrinks to end just before the slot freed last
  EXPECT_EQ(arg_parse("E"), 1);
  EXPECT_EQ(arg_free(2), -1);   // a free slot
  EXPECT_EQ(arg_free(9), -1);   // beyond the handle table
  EXPECT_EQ(arg_free(-3), -1);
  EXPECT_EQ(arg_free(1), 0);
  EXPECT_EQ(arg_free(1), -1);   // already freed
}

// Slots here are numbered from 0. A slot fresh from handle_new reads back as null. handle_put on a
// free slot stores anyway but returns -1. After freeing slot 1 the count becomes 1, even though
// slot 0 is free too.
TEST_F(TableTest, HandleTableOperations) {
  ArgumentTable table;
  ArgumentTable* got = &table;
  EXPECT_EQ(handle_get(0, &got), kBadParameter);  // empty handle table
  EXPECT_EQ(handle_new(), 0);
  EXPECT_EQ(handle_new(), 1);
  EXPECT_EQ(handle_put(1, &table), 0);
  EXPECT_EQ(handle_get(1, &got), 0);
  EXPECT_EQ(got, &table);
  EXPECT_EQ(handle_get(0, &got), 0);
  EXPECT_EQ(got, nullptr);  // in use, no table yet
  EXPECT_EQ(handle_get(2, &got), kBadParameter);
  EXPECT_EQ(handle_get(-1, &got), kBadParameter);
  EXPECT_EQ(handle_get(0, nullptr), kBadParameter);
  EXPECT_EQ(handle_put(2, &table), kBadParameter);
  EXPECT_EQ(handle_put(-1, &table), kBadParameter);
  EXPECT_EQ(handle_free(0), 0);
  EXPECT_EQ(handle_count(), 2);  // slot 1 still in use
  EXPECT_EQ(handle_put(0, &table), -1);  // a free slot: stored all the same
  EXPECT_EQ(handle_get(0, &got), 0);
  EXPECT_EQ(got, nullptr);  // a free slot yields no table
  EXPECT_EQ(handle_free(5), kBadParameter);
  EXPECT_EQ(handle_free(-1), kBadParameter);
  EXPECT_EQ(handle_free(1), 0);
  EXPECT_EQ(handle_count(), 1);  // shrinks to end just before slot 1
  EXPECT_EQ(handle_new(), 0);    // the lowest free slot
}

// Handle 0 stands for the current command. With none selected, it finds nothing, counts 0 values
// and cannot be freed.
TEST_F(TableTest, CurrentCommand) {
  const char* text = "unset";
  EXPECT_EQ(arg_current(), 0);
  EXPECT_EQ(arg_get_text(0, "", 0, &text), kArgAbsent);  // handle 0 without a current command
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(arg_value_count(0, ""), 0);
  EXPECT_EQ(arg_free(0), -1);

  const int first = arg_parse("FIRST DAY=1");
  const int second = arg_parse("SECOND");
  EXPECT_EQ(arg_select(0), 0);
  EXPECT_EQ(arg_current(), 0);
  EXPECT_EQ(arg_select(first), 0);
  EXPECT_EQ(arg_current(), first);
  EXPECT_EQ(arg_get_text(0, "DAY", 1, &text), kArgFound);
  EXPECT_STREQ(text, "1");

  ChannelCapture capture;
  capture.attach_error(2);
  EXPECT_EQ(arg_free(second), 0);
  // A freed handle, an unallocated one and a negative code are all refused, and each refusal
  // leaves FIRST current.
  const int refused[] = {second, 7, kMismatchedQuotes};
  for (int handle : refused) {
    EXPECT_EQ(arg_select(handle), kBadParameter) << handle;
    EXPECT_EQ(arg_current(), first) << handle;
  }
  const std::string report = capture.read_all();
  // The report carries the current command's name, FIRST, as its prefix. Only its start is
  // matched, because the line number that follows is not fixed.
  EXPECT_NE(report.find("FIRST* can't set arg-fetching to illegal arg_handle parm =-12345\n"
                        "FIRST* (argcmd): parameter ERROR at line "),
            std::string::npos)
      << report;

  // Freeing the current command leaves nothing reachable through handle 0.
  EXPECT_EQ(arg_free(first), 0);
  EXPECT_EQ(arg_current(), 0);
  EXPECT_EQ(arg_get_text(0, "", 0, &text), kArgAbsent);
  const int third = arg_parse("THIRD");
  EXPECT_EQ(arg_select(third), 0);
  // Freeing through handle 0 frees the current table itself, so its own handle then finds no
  // table.
  EXPECT_EQ(arg_free(0), 0);
  EXPECT_EQ(arg_current(), 0);
  EXPECT_EQ(arg_keyword_count(third), kNoSuchTable);
}

// Each add returns the size of the entry it changed. A null or blank name targets positional entry
// 0 (1, then 2 values). Keywords return the new entry count: 2, 3, then 4. "KEY" goes to the last
// entry of that name, returning 2 texts with its name. arg_add_value_at takes a 0-based entry
// index, where 2 is OTHER. The keyword count of 3 includes both KEY entries.
TEST_F(TableTest, BuildingTables) {
  const int h = arg_new_table();
  ASSERT_EQ(h, 1);
  const std::string name = "KEY";
  const std::string other = "OTHER";
  EXPECT_EQ(arg_add_value(h, nullptr, "p0"), 1);
  EXPECT_EQ(arg_add_value(h, " blank", "p1"), 2);
  EXPECT_EQ(arg_add_value(h, "KEY", "v"), kArgNoTable);  // no such entry yet
  EXPECT_EQ(arg_add_keyword(h, &name), 2);
  EXPECT_EQ(arg_add_keyword(h, &other), 3);
  EXPECT_EQ(arg_add_keyword(h, &name), 4);
  EXPECT_EQ(arg_add_value(h, "KEY", "v1"), 2);   // to the last entry of that name
  EXPECT_EQ(arg_add_value(h, "key", "v2"), kArgNoTable);  // names compare exactly
  EXPECT_EQ(arg_add_value_at(h, 2, "o1"), 2);
  EXPECT_EQ(arg_add_value_at(h, 9, "o1"), kArgNoTable);
  EXPECT_EQ(arg_add_keyword(h, nullptr), kBadParameter);
  EXPECT_EQ(arg_add_keyword(5, &name), kArgNoTable);
  EXPECT_EQ(arg_add_value(5, nullptr, "v"), kArgNoTable);
  EXPECT_EQ(table_texts(h), (std::vector<std::vector<std::string>>{
                                {"p0", "p1"}, {"KEY"}, {"OTHER", "o1"}, {"KEY", "v1"}}));
  EXPECT_EQ(arg_keyword_count(h), 3);
}

// text_copy reads at most n bytes, stops at a NUL and drops trailing blanks. A null text or an n
// of 0 or less gives "". trimmed_length applies the same trimming: the 8-byte field trims to 5,
// and its first 4 bytes trim to 2.
TEST_F(TableTest, TextUtilities) {
  struct CopyCase {
    const char* text;
    long n;
    const char* expected;
  };
  const char field[8] = {'A', 'B', ' ', ' ', 'C', ' ', ' ', ' '};  // not NUL-terminated
  const CopyCase copies[] = {
      {"ABC   ", 6, "ABC"}, {"ABC   ", 2, "AB"}, {"   ", 3, ""}, {"ABC", 0, ""},
      {"ABC", -1, ""},      {nullptr, 3, ""},    {"AB\0CD", 5, "AB"}, {"A B ", 4, "A B"},
      {"AB \0", 4, "AB"},  // cut at the NUL, then trimmed: nothing past the NUL is read
  };
  for (const CopyCase& c : copies) {
    EXPECT_EQ(text_copy(c.text, c.n), c.expected) << (c.text ? c.text : "(null)") << " " << c.n;
  }
  EXPECT_EQ(text_copy(field, 8), "AB  C");
  EXPECT_EQ(trimmed_length(field, 8), 5);
  EXPECT_EQ(trimmed_length(field, 4), 2);
  EXPECT_EQ(trimmed_length("    ", 4), 0);
  EXPECT_EQ(trimmed_length(nullptr, 4), 0);

  char text[] = "abc-XYZ-\xe9z";
  upcase_n(text, 2);
  EXPECT_STREQ(text, "ABc-XYZ-\xe9z");
  downcase_n(text, 100);  // stops at the terminator
  EXPECT_STREQ(text, "abc-xyz-\xe9z");
  upcase_text(text);
  EXPECT_STREQ(text, "ABC-XYZ-\xe9Z");  // only ASCII letters change

  struct CompareCase {
    const char* a;
    const char* b;
    long n;
    int expected;
  };
  const CompareCase compares[] = {
      {"abc", "ABC", 3, 0},  {"abc", "ABD", 3, 'c' - 'd'}, {"abc", "ABD", 2, 0},
      {"ab", "ab\0x", 4, 0}, {"Ab", "a", 2, 'b'},          {"a", "B", 1, 'a' - 'b'},
  };
  // Comparison is case-blind for up to n bytes and stops at a NUL. It returns the difference of
  // the lowered bytes, so "Ab" against "a" gives 'b' minus the terminator, which is 'b'.
  for (const CompareCase& c : compares) {
    EXPECT_EQ(compare_n_nocase(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b;
  }

  const char* parts[] = {"a", "", "bc", "d", nullptr};
  // Parts are joined until the null element, and empty parts add nothing. A list holding only
  // null, or a null list, gives "".
  EXPECT_EQ(text_concat(parts), "abcd");
  const char* none[] = {nullptr};
  EXPECT_EQ(text_concat(none), "");
  EXPECT_EQ(text_concat(nullptr), "");
}

TEST_F(TableTest, StringLists) {
  std::unique_ptr<StringList> list = strlist_new();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(strlist_count(list.get()), 0);
  // strlist_append returns the list on success and null when the list or the text is null. An
  // empty string is stored as an item.
  EXPECT_EQ(strlist_append(list.get(), "/d/a.hdf"), list.get());
  EXPECT_EQ(strlist_append(list.get(), ""), list.get());
  EXPECT_EQ(strlist_append(list.get(), nullptr), nullptr);
  EXPECT_EQ(strlist_append(nullptr, "x"), nullptr);
  EXPECT_EQ(strlist_count(list.get()), 2);
  EXPECT_EQ(list->items, (std::vector<std::string>{"/d/a.hdf", ""}));
  EXPECT_EQ(strlist_count(nullptr), -1);
  // strlist_free takes the owning pointer and empties it, so a second free sees null and returns
  // -1.
  EXPECT_EQ(strlist_free(list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(strlist_free(list), -1);
}

}  // namespace
}  // namespace hazeview::testing
