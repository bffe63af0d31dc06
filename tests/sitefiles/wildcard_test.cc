#include <gtest/gtest.h>

#include "sitefiles/resolve.h"

namespace hazeview {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(WildcardMatch, StarsAndQuestionMarks) {
  const MatchCase cases[] = {
      {"SERV*.??", "SERVER.IP", true},
      {"SERV*.??", "SERVER.USR", false},
      {"*", "SERVER.LOG", true},
      {"*", "", true},
      {"*.IP", "G.D.IP", true},
      {"*.IP", "SERVER.IPX", false},
      {"?", "A", true},
      {"?", "", false},
      {"??", "A", false},
      {"a*b*c", "abXbc", true},
      {"*A*B", "xxAyyB", true},
      {"*A*B", "xxAyyBz", false},
      {"SERVER.LOG", "SERVER.LOG", true},
      {"server.log", "SERVER.LOG", false},  // case-sensitive
      {"SERVER.LOG", "SERVER.LOGS", false},  // the whole name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(WildcardMatch, Sets) {
  const MatchCase cases[] = {
      {"[!S]*", "SERVER.LOG", false},
      {"[!S]*", "RESOLV.SRV", true},
      {"[^S]*", "SERVER.LOG", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[c-a]x", "bx", true},  // range ends in either order
      {"[!a-c]x", "bx", false},
      {"[xyz]", "y", true},
      {"[xyz]", "w", false},
      {"[\\]]", "]", true},  // escaped bracket inside a set
      {"[\\-]", "-", true},
      {"[", "[", false},      // not closed
      {"[abc", "a", false},   // not closed
      {"*[", "x[", false},    // not closed, behind a star
      {"[]", "]", false},     // empty set
      {"[]a]", "a", false},   // empty set, then literal text
      {"[!]", "x", false},    // empty negated set
      {"[a-]", "a", false},   // range ending in ']'
      {"[a-]", "-", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(WildcardMatch, Escapes) {
  const MatchCase cases[] = {
      {"\\*", "*", true},
      {"\\*", "A", false},
      {"A\\?", "A?", true},
      {"A\\?", "AB", false},
      {"\\[x]", "[x]", true},
      {"A\\", "A\\", true},  // a trailing backslash stands for itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace hazeview
