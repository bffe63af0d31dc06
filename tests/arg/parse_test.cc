// The command tokenizer and parse: the grammar with the default and other delimiter sets,
// consumed counts, failures, and hostile input.
#include <random>
#include <string>
#include <vector>

#include "arg/arg_fixture.h"
#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/codes.h"

namespace hazeview::testing {
namespace {

using Texts = std::vector<std::vector<std::string>>;

class ParseTest : public ArgTest {};

struct ParseCase {
  const char* text;
  Texts entries;  // entry 0: positional arguments; then keyword name and values
  int consumed;
};

TEST_F(ParseTest, WorkedTableWithDefaultDelimiters) {
  const ParseCase cases[] = {
      {"CMD A B KEY=1 2 C", {{"CMD", "A", "B"}, {"KEY", "1", "2", "C"}}, 17},
      {"GROUP DESC 1 EC 10.5 X 480", {{"GROUP", "DESC", "1", "EC", "10.5", "x", "480"}}, 26},
      {"DAY=123 tim.e = 12:00:00 band = 1 2",
       {{}, {"DAY", "123"}, {"TIM.E", "12:00:00"}, {"BAND", "1", "2"}},
       35},
      {"A,B", {{}, {"A", "B"}}, 3},
      {"A=1,2,3", {{}, {"A"}, {"1"}, {"2", "3"}}, 7},
      {"k1=a 'b c' 'it''s' k2='q'=5",
       {{}, {"K1", "a", "b c", "it's"}, {"K2"}, {"Q", "5"}},
       27},
      {"A B ; C D", {{"A", "B"}}, 5},
      {"   ", {{}}, 0},
      {"", {{}}, 0},
      // Edge cases.
      {"x X 'X' 'x'", {{"x", "x", "X", "x"}}, 11},
      {"X=1 x", {{}, {"X", "1", "x"}}, 5},
      {"A= B=1", {{}, {"A"}, {"B", "1"}}, 6},
      {"DAY=1 DAY=2", {{}, {"DAY", "1"}, {"DAY", "2"}}, 11},
      {"A;B=2", {{"A"}}, 2},
      {"=5 6", {{"5", "6"}}, 4},
      {"{a {b} c} d", {{}, {"\"", "a {b} c", "d"}}, 11},
      {"{a {b c", {{}, {"\"", "a {b c"}}, 7},
      {"KEY={a b} c", {{}, {"KEY"}, {"\"", "a b", "c"}}, 11},
      {"{} \"", {{}, {"\"", "", ""}}, 4},
      {"P \"K=1; 'q", {{"P"}, {"\"", "K=1; 'q"}}, 10},
      {"ab}c 'a b'=5", {{"ab}c"}, {"A B", "5"}}, 12},
      {"'' ''''", {{"", "'"}}, 7},
      {"band=1 Tim.E=2", {{}, {"BAND", "1"}, {"TIM.E", "2"}}, 14},
      {"A   ", {{"A"}}, 1},
      {"A;", {{"A"}}, 2},
      {";", {{}}, 1},
  };
  for (const ParseCase& c : cases) {
    int consumed = -99;
    const int handle = arg_parse(c.text, &consumed);
    ASSERT_GT(handle, 0) << c.text;
    EXPECT_EQ(table_texts(handle), c.entries) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
    EXPECT_EQ(arg_free(handle), 0) << c.text;
  }
}

TEST_F(ParseTest, OtherDelimiterSets) {
  ArgDelimiters granule;  // dots separate, a name part X becomes one blank
  granule.blanks = ".";
  granule.keyword_marks = "=";
  granule.default_marker = "X";
  granule.marker_text = " ";
  ArgDelimiters resolv;  // commas separate, "=" marks keywords
  resolv.blanks = ",";
  resolv.keyword_marks = "=";
  ArgDelimiters tilde;  // dots separate, "~" has every other role
  tilde.blanks = ".";
  tilde.keyword_marks = tilde.separators = tilde.group_openers = tilde.group_closers = "~";
  tilde.quote_openers = tilde.quote_closers = tilde.escapes = "~";
  tilde.default_marker = tilde.marker_text = "~";
  ArgDelimiters escaped;  // backslash escapes inside quotes
  escaped.escapes = "\\";
  ArgDelimiters quote_escapes_itself;
  quote_escapes_itself.escapes = "'";
  ArgDelimiters empty_sets;  // empty strings are empty sets, not defaults
  empty_sets.keyword_marks = "";
  empty_sets.group_openers = "";
  empty_sets.quote_openers = "";
  empty_sets.separators = "";

  struct Case {
    const char* text;
    const ArgDelimiters* delims;
    Texts entries;
    int consumed;
  };
  const Case cases[] = {
      {"/d/MOD04_L2.A2005123.1230.005.hdf", &granule,
       {{"/d/MOD04_L2", "A2005123", "1230", "005", "hdf"}}, 33},
      {"a b.X.x.c", &granule, {{"a b", " ", " ", "c"}}, 9},
      {"N1=AERO,N2=MOD04 L2,MASK=/d/*.hdf", &resolv,
       {{}, {"N1", "AERO"}, {"N2", "MOD04 L2"}, {"MASK", "/d/*.hdf"}}, 33},
      {"AERO.MODIS L2", &tilde, {{"AERO", "MODIS L2"}}, 13},
      {"'a\\'b' 'c\\\\' '' d", &escaped, {{"a'b", "c\\", "", "d"}}, 17},
      // When the escape is the closer itself, only a closer right after the opener ends
      // a string.
      {"'' a", &quote_escapes_itself, {{"", "a"}}, 4},
      {"a=b {c} 'd' e;f", &empty_sets, {{"a=b", "{c}", "'d'", "e;f"}}, 15},
  };
  for (const Case& c : cases) {
    int consumed = -99;
    const int handle = arg_parse_with(c.text, c.delims, &consumed);
    ASSERT_GT(handle, 0) << c.text;
    EXPECT_EQ(table_texts(handle), c.entries) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
    arg_free(handle);
  }
}

TEST_F(ParseTest, MismatchedQuotesLeaveNoTable) {
  ArgDelimiters escaped;
  escaped.escapes = "\\";
  struct Case {
    const char* text;
    const ArgDelimiters* delims;
  };
  const Case cases[] = {
      {"'abc", nullptr}, {"A B='x y", nullptr}, {"'it''", nullptr}, {"A 'b' '", nullptr},
      {"'abc\\'", &escaped}, {"'abc\\", &escaped},
  };
  for (const Case& c : cases) {
    int consumed = -99;
    EXPECT_EQ(arg_parse_with(c.text, c.delims, &consumed), kMismatchedQuotes) << c.text;
    EXPECT_EQ(consumed, -99) << c.text;
    EXPECT_EQ(handle_count(), 0) << c.text;  // the new table was freed
  }
  // The next parse starts over on its own text.
  const int handle = arg_parse("OK");
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(table_texts(handle), (Texts{{"OK"}}));
}

TEST_F(ParseTest, MismatchedQuotesAreReportedOnTheInformationChannel) {
  ChannelCapture capture;
  capture.attach_info(2);
  EXPECT_EQ(arg_parse("A 'b"), kMismatchedQuotes);
  EXPECT_EQ(capture.read_all(), "Unknown command: Mismatched quotes: A 'b\n");
}

TEST_F(ParseTest, TokenizerStepsAndPendingText) {
  std::string token = "stale";
  struct Step {
    const char* text;  // null: continue
    int kind;
    const char* token;
  };
  const Step steps[] = {
      {"a B=c {g} ; d  ", kTokenValue, "a"}, {nullptr, kTokenKeyword, "B"},
      {nullptr, kTokenValue, "c"},           {nullptr, kTokenGroup, "g"},
      {nullptr, 11, ""},                     {nullptr, kTokenValue, "d"},
      {nullptr, 13, ""},                     {nullptr, 0, ""},  // nothing pending any more
      {"x;y", kTokenValue, "x"},             {"z", kTokenValue, "z"},  // a text restarts
      {nullptr, 1, ""},                      {nullptr, 0, ""},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(arg_next_token(s.text, nullptr, &token), s.kind) << (s.text ? s.text : "(continue)");
    EXPECT_EQ(token, s.token) << (s.text ? s.text : "(continue)");
  }
  EXPECT_EQ(arg_next_token("a", nullptr, nullptr), kBadParameter);
}

TEST_F(ParseTest, RestAfterSeparatorIsDiscardedByTheNextText) {
  int consumed = 0;
  const int first = arg_parse("A B ; C=1", &consumed);
  EXPECT_EQ(consumed, 5);
  const int second = arg_parse("D", &consumed);
  EXPECT_EQ(table_texts(second), (Texts{{"D"}}));
  EXPECT_EQ(consumed, 1);
  EXPECT_NE(first, second);
}

// Hostile input: every answer is a table or a negative code, the table holds only bytes
// of the input, and failed parses leave no handle behind.
void expect_sane(const std::string& text, const ArgDelimiters* delims, const std::string& what) {
  int consumed = -1;
  const int handle = arg_parse_with(text.c_str(), delims, &consumed);
  if (handle < 0) {
    EXPECT_EQ(handle, kMismatchedQuotes) << what;
    EXPECT_EQ(handle_count(), 0) << what;
    return;
  }
  EXPECT_GE(consumed, 0) << what;
  EXPECT_LE(static_cast<size_t>(consumed), text.size()) << what;
  size_t stored = 0;
  for (const auto& entry : table_texts(handle)) {
    for (const std::string& t : entry) stored += t.size();
  }
  // Quote reductions and marker replacements never make the table longer than the text
  // (the quote-field name adds one byte).
  EXPECT_LE(stored, text.size() + 1) << what;
  EXPECT_EQ(arg_free(handle), 0) << what;
  EXPECT_EQ(handle_count(), 0) << what;
}

TEST_F(ParseTest, EveryByteValue) {
  ArgDelimiters granule;
  granule.blanks = ".";
  granule.keyword_marks = "=";
  granule.marker_text = " ";
  std::string all;
  for (int b = 1; b <= 255; ++b) all.push_back(static_cast<char>(b));
  for (const ArgDelimiters* delims : {static_cast<const ArgDelimiters*>(nullptr),
                                      static_cast<const ArgDelimiters*>(&granule)}) {
    expect_sane(all, delims, "bytes 1..255");
    for (int b = 1; b <= 255; ++b) {
      const char c = static_cast<char>(b);
      const std::string around = std::string("A") + c + "B";
      expect_sane(std::string(1, c), delims, "byte " + std::to_string(b));
      expect_sane(around, delims, "A byte B " + std::to_string(b));
      expect_sane(std::string(1000, c), delims, "1000 x byte " + std::to_string(b));
    }
  }
  // A lone quote inside a word starts an unterminated string; nothing else fails.
  EXPECT_EQ(arg_parse("A'B"), kMismatchedQuotes);
  const int handle = arg_parse(all.c_str());
  ASSERT_GT(handle, 0);
  // Everything from the double quote (byte 34) on is the quote field.
  EXPECT_EQ(table_texts(handle).back(), (std::vector<std::string>{"\"", all.substr(34)}));
}

TEST_F(ParseTest, LongTexts) {
  constexpr size_t kLength = 100000;
  std::string words;
  while (words.size() < kLength) words += "AB ";
  int consumed = 0;
  int handle = arg_parse(words.c_str(), &consumed);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(arg_value_count(handle, ""), static_cast<int>(words.size() / 3) - 1);
  EXPECT_EQ(consumed, static_cast<int>(words.size()) - 1);  // trailing blank not counted
  arg_free(handle);

  // One value per keyword, then a group that makes the first entry current again:
  // filing must not search the entries per value.
  std::string keywords = "{a}";
  while (keywords.size() < kLength / 2) keywords += " K=v";
  keywords += " {b}";
  size_t w_count = 0;
  for (; keywords.size() < kLength; ++w_count) keywords += " w";
  handle = arg_parse(keywords.c_str());
  ASSERT_GT(handle, 0);
  const auto texts = table_texts(handle);
  ASSERT_GE(texts.size(), 2u);
  ASSERT_EQ(texts[1].size(), 3 + w_count) << "quote field: name, a, b and the values";
  EXPECT_EQ(texts[1][2], "b");
  EXPECT_EQ(texts[1].back(), "w");
  EXPECT_EQ(texts.back(), (std::vector<std::string>{"K", "v"}));
  arg_free(handle);

  const std::string hostile[] = {
      "'" + std::string(kLength - 1, 'a'),
      std::string(kLength, '{'),
      std::string(kLength, '}'),
      std::string(kLength, '\''),
      std::string(kLength, '='),
      std::string(kLength, ';'),
      std::string(kLength, 'x'),
  };
  for (const std::string& text : hostile) expect_sane(text, nullptr, text.substr(0, 3) + "...");
  EXPECT_EQ(arg_parse(hostile[0].c_str()), kMismatchedQuotes);

  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    std::string text(kLength, ' ');
    for (char& c : text) c = static_cast<char>(1 + random() % 255);
    expect_sane(text, nullptr, "random round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace hazeview::testing
