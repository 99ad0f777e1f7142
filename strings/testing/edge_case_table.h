#ifndef CORVA_STRINGS_TESTING_EDGE_CASE_TABLE_H_
#define CORVA_STRINGS_TESTING_EDGE_CASE_TABLE_H_

// Tables of edge cases for the text utilities' tests: each row makes one
// call, renders what it gives as text, and names the text it must give.

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace strings_testing {

// One row of an edge-case table: what the call shows, the call (rendered
// as text), and the text it must give.
struct Row {
  const char* what;
  std::function<std::string()> run;
  std::string want;
};

// Runs every row; a row whose text differs fails with its `what`.
inline void RunTable(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(row.run(), row.want) << row.what;
  }
}

}  // namespace strings_testing

#endif  // CORVA_STRINGS_TESTING_EDGE_CASE_TABLE_H_
