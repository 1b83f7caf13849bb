// Name patterns are checked before they reach the formatter.
#include <gtest/gtest.h>

#include <string>

#include "common/fname.h"

namespace {

// With ints at 1 the pattern must hold exactly one number, so "none" fails; with -1 a pattern
// without a number, such as "plain", passes too. allow_char admits one %c, after the number.
struct PatternCase {
  const char *pattern;
  int ints;
  bool allow_char;
  bool ok;
};

TEST(Pattern, OnlyOneNumberThenOneCharAndPercent) {
  const PatternCase cases[] = {
      {"frame%d", 1, false, true},     {"frame%03d.x", 1, false, true},
      {"a%%b%d", 1, false, true},      {"none", 1, false, false},
      {"%d%d", 1, false, false},       {"%s", 1, false, false},
      {"%n%d", 1, false, false},       {"%*d", 1, false, false},
      {"%1$d", 1, false, false},       {"%ld", 1, false, false},
      {"rec%d%c", -1, true, true},     {"rec%c%d", -1, true, false},
      {"rec%d%c", 1, false, false},    {"rec%d%c%c", -1, true, false},
      {"plain", -1, true, true},       {"trail%", -1, true, false},
      // Fields that could never fit a file name are refused before the
      // formatter spends its time on them.
      {"f%255d", 1, false, true},      {"f%.255d", 1, false, true},
      {"f%256d", 1, false, false},     {"f%0.999999999d", 1, false, false},
      {"f%999999999d", 1, false, false}, {"f%d%99999999999999999999c", -1, true, false},
  };
  // The pattern is printed on a mismatch, since all cases share this one line.
  for (const auto &c : cases)
    EXPECT_EQ(qv_pattern_ok(c.pattern, c.ints, c.allow_char), c.ok) << c.pattern;
}

TEST(Pattern, ExpansionNeverOverflows) {
  char buf[16];
  EXPECT_TRUE(qv_format_name(buf, sizeof buf, "f%03d%c", 7, 'a'));
  EXPECT_EQ(std::string(buf), "f007a");
  // The 21 letters and one digit cannot fit in 16 bytes with the terminator. The call must fail
  // and leave an empty string, not a cut-off name.
  EXPECT_FALSE(qv_format_name(buf, sizeof buf, "averyveryverylongname%d", 1));
  EXPECT_EQ(buf[0], 0);
  EXPECT_FALSE(qv_format_name(buf, sizeof buf, "%s", 1));
}

}  // namespace
