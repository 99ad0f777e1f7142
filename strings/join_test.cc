/*
 * Compares joined lines with exact expected bytes, then feeds joined rows to SplitCsvLine to check
 * that quoting can be undone. The last test checks that a null or non-empty output ends the
 * process.
 */
#include "strings/join.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "strings/split.h"

namespace {

using namespace std::string_literals;

TEST(JoinCsvLineTest, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<std::string> columns;
    char delimiter;
    std::string want;
  };
  // A lone quote becomes four: the opening one, the doubled pair and the closing one. The s suffix
  // keeps the full length of literals with a NUL, where a plain literal would be cut at it. No
  // columns and one empty column give the same empty line.
  const Case kCases[] = {
      {"inner blank: none; quote: doubled; leading blank: quoted; empty stays",
       {"a", "b c", "x\"y", " d", ""}, ',', R"(a,b c,"x""y"," d",)"},
      {"trailing whitespace", {"a\t"}, ',', "\"a\t\""},
      {"the delimiter", {"a,b", "c;d"}, ',', R"("a,b",c;d)"},
      {"another delimiter", {"a,b", "c;d"}, ';', R"(a,b;"c;d")"},
      {"only a quote", {"\""}, ',', R"("""")"},
      {"no columns", {}, ',', ""},
      {"one empty column", {""}, ',', ""},
      {"two empty columns", {"", ""}, ',', ","},
      {"a NUL in a plain column", {"a\0b"s}, ',', "a\0b"s},
      {"a NUL in a quoted column is kept with what follows", {"\"a\0b\"c"s}, ',',
       "\"\"\"a\0b\"\"c\""s},
      {"a NUL before the delimiter", {"\0,x"s}, ',', "\"\0,x\""s},
  };
  for (const Case& c : kCases) {
    // Each case needs a new string, since JoinCsvLine refuses an output that is not empty.
    std::string out;
    JoinCsvLine(c.columns, c.delimiter, &out);
    EXPECT_EQ(out, c.want) << c.what;
  }
  EXPECT_EQ(JoinCsvLine({"a", "b,c"}), R"(a,"b,c")");
  std::string out;
  JoinCsvLine({"x y", " z"}, &out);
  EXPECT_EQ(out, R"(x y," z")");
}

TEST(JoinCsvLineTest, SplitReadsBackWhatJoinWrote) {
  const std::vector<std::vector<std::string>> kRows = {
      {"a", "b c", "x\"y", " d", ""},
      {"\"", "\"\"", ",", " , ", "\t"},
      {"", "", ""},
      {"plain"},
  };
  for (const std::vector<std::string>& row : kRows) {
    std::vector<std::string> fields;
    SplitCsvLine(JoinCsvLine(row), ',', &fields);
    EXPECT_EQ(fields, row);
  }
}

TEST(JoinCsvLineDeathTest, OutputMustBeGivenAndEmpty) {
  std::string full = "x";
  EXPECT_DEATH(JoinCsvLine({"a"}, ',', nullptr), "Check failed: output");
  EXPECT_DEATH(JoinCsvLine({"a"}, ',', &full), "Check failed: output->empty\\(\\)");
}

}  // namespace
