#include "strings/join.h"

#include <cstddef>

#include "absl/strings/ascii.h"
#include "base/logging.h"

namespace {

bool NeedsQuotes(const std::string& column, char delimiter) {
  if (column.empty()) return false;
  if (absl::ascii_isspace(static_cast<unsigned char>(column.front())) ||
      absl::ascii_isspace(static_cast<unsigned char>(column.back()))) {
    return true;
  }
  for (const char c : column) {
    if (c == delimiter || c == '"') return true;
  }
  return false;
}

// Copies the `size` bytes of `in` to `out` (room for `room` bytes), each
// double quote doubled. Returns the length written, or -1 when it does
// not fit.
ptrdiff_t CopyDoublingQuotes(const char* in, size_t size, char* out, size_t room) {
  size_t written = 0;
  for (size_t i = 0; i < size; ++i) {
    const size_t need = in[i] == '"' ? 2 : 1;
    if (room - written < need) return -1;
    out[written++] = in[i];
    if (in[i] == '"') out[written++] = '"';
  }
  return static_cast<ptrdiff_t>(written);
}

}  // namespace

void JoinCsvLine(const std::vector<std::string>& columns, char delimiter, std::string* output) {
  CHECK(output);
  CHECK(output->empty());
  std::string quoted;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) output->push_back(delimiter);
    const std::string& column = columns[i];
    if (!NeedsQuotes(column, delimiter)) {
      output->append(column);
      continue;
    }
    // One byte for the opening quote, at most two per column byte, the
    // closing quote and a terminator.
    const ptrdiff_t buffer_size = 2 * static_cast<ptrdiff_t>(column.size()) + 3;
    quoted.resize(static_cast<size_t>(buffer_size));
    const ptrdiff_t length = CopyDoublingQuotes(column.data(), column.size(), &quoted[1],
                                                static_cast<size_t>(buffer_size - 1));
    CHECK_GE(length, 0) << "Buffer somehow wasn't large enough.";
    CHECK_GE(buffer_size, length + 3)
        << "Buffer should have one space at the beginning for a double-quote, one at the end "
           "for a double-quote, and one at the end for a closing '\\0'";
    quoted[0] = '"';
    quoted[static_cast<size_t>(length) + 1] = '"';
    output->append(quoted, 0, static_cast<size_t>(length) + 2);
  }
}

void JoinCsvLine(const std::vector<std::string>& columns, std::string* output) {
  JoinCsvLine(columns, ',', output);
}

std::string JoinCsvLine(const std::vector<std::string>& columns) {
  std::string output;
  JoinCsvLine(columns, ',', &output);
  return output;
}
