// Fuzzes the nested-line splitters, in place and over views, with and
// without backslash escapes.
//
// Input: byte 0: bit 0 turns escapes on, bits 1-2 pick the delimiter
// (',' ';' ' ' '"'), bits 3-5 the symbol pairs; the rest is the line.
//
// Required: the in-place form reads and writes only its line (an
// exact-size buffer) and the view form only its range (another one); both
// give the same columns (the view over the line up to its first NUL) and
// agree on success; the columns joined by the delimiter give back the
// text; an error position is the terminating NUL (a part left open) or a
// byte that closes some pair; without backslashes in the text, escapes
// change nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "strings/split.h"

namespace {

using corva::fuzz::Escape;

constexpr char kDelimiters[] = {',', ';', ' ', '"'};
constexpr const char* kPairs[] = {"()", "()\"\"", "()[]{}\"\"''", "|", "(", "", "\"", "(\\"};

std::string Join(const std::vector<std::string_view>& columns, char delimiter) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.push_back(delimiter);
    out.append(columns[i]);
  }
  return out;
}

struct Result {
  std::vector<std::string_view> columns;
  bool ok;
  size_t error;  // for the in-place form
};

Result InPlace(const std::string& line, char delimiter, const char* pairs, bool escapes,
               std::string* storage) {
  std::unique_ptr<char[]> buffer(new char[line.size() + 1]);
  std::memcpy(buffer.get(), line.c_str(), line.size() + 1);
  std::vector<char*> columns;
  const char* error =
      escapes ? SplitNestedLineWithEscapes(buffer.get(), delimiter, pairs, &columns)
              : SplitNestedLine(buffer.get(), delimiter, pairs, &columns);
  storage->assign(buffer.get(), line.size());
  Result result{{}, error == nullptr, error == nullptr ? 0 : size_t(error - buffer.get())};
  for (char* column : columns) {
    result.columns.emplace_back(storage->data() + (column - buffer.get()), std::strlen(column));
  }
  return result;
}

Result View(std::string_view text, char delimiter, const char* pairs, bool escapes) {
  std::unique_ptr<char[]> range(new char[text.size() + 1]);
  std::memcpy(range.get(), text.data(), text.size());
  const absl::string_view view(range.get(), text.size());
  std::vector<absl::string_view> columns;
  const bool ok = escapes ? SplitNestedLineViewWithEscapes(view, delimiter, pairs, &columns)
                          : SplitNestedLineView(view, delimiter, pairs, &columns);
  Result result{{}, ok, 0};
  for (const absl::string_view column : columns) {
    result.columns.emplace_back(text.data() + (column.data() - range.get()), column.size());
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool escapes = data[0] & 1;
  const char delimiter = kDelimiters[(data[0] >> 1) & 3];
  const char* pairs = kPairs[(data[0] >> 3) & 7];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string line(text.substr(0, text.find('\0')));
  const std::string detail = "line: " + Escape(text) + " delimiter: " +
                             Escape({&delimiter, 1}) + " pairs: " + Escape(pairs) +
                             (escapes ? " escapes" : "");

  std::string storage;
  const Result in_place = InPlace(line, delimiter, pairs, escapes, &storage);
  const Result view = View(line, delimiter, pairs, escapes);
  CORVA_FUZZ_CHECK(in_place.ok == view.ok, detail);
  CORVA_FUZZ_CHECK(in_place.columns == view.columns, detail);
  CORVA_FUZZ_CHECK(Join(view.columns, delimiter) == line, detail);
  if (!in_place.ok) {
    CORVA_FUZZ_CHECK(in_place.error <= line.size(), detail);
    if (in_place.error < line.size()) {
      const char c = line[in_place.error];
      bool closes = false;
      for (const char* p = pairs; *p != '\0'; ++p) closes |= (*p == c);
      CORVA_FUZZ_CHECK(closes, detail + "\nerror at " + std::to_string(in_place.error));
    }
  }

  // Over the whole input, NUL bytes included.
  const Result whole = View(text, delimiter, pairs, escapes);
  CORVA_FUZZ_CHECK(Join(whole.columns, delimiter) == text, detail);

  if (line.find('\\') == std::string::npos) {
    const Result other = View(line, delimiter, pairs, !escapes);
    CORVA_FUZZ_CHECK(other.ok == view.ok && other.columns == view.columns, detail);
  }
  return 0;
}
