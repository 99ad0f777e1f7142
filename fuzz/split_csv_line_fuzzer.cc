// Fuzzes the CSV splitter in place and on a string, and the CSV writer
// against it.
//
// Input: byte 0 picks the delimiter (low three bits: ',' ';' '\t' ' ' '"'
// '|' '\\' ','); bit 3 set makes the rest columns for the writer,
// separated by byte 0x01; otherwise the rest is one line to split.
//
// Required, splitting: every field lies inside the line's buffer and ends
// there; the string form gives the same fields; with a delimiter other
// than ',' (no quoting) the fields are the delimiter-separated pieces of
// the line up to its first NUL, trimmed of whitespace that is not the
// delimiter. Writing: splitting the written line with ',' gives back the
// columns (NUL bytes left out; a lone empty column writes an empty line,
// which has no fields).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "fuzz/fuzz_check.h"
#include "strings/join.h"
#include "strings/split.h"

namespace {

using corva::fuzz::Escape;

constexpr char kDelimiters[] = {',', ';', '\t', ' ', '"', '|', '\\', ','};

std::string_view Trim(std::string_view piece, char delimiter) {
  auto blank = [delimiter](char c) {
    return c != delimiter && absl::ascii_isspace(static_cast<unsigned char>(c));
  };
  while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
  return piece;
}

void CheckSplit(std::string_view input, char delimiter) {
  const std::string line(input.substr(0, input.find('\0')));
  const std::string detail = "line: " + Escape(line) + " delimiter: " + Escape({&delimiter, 1});
  // An exact-size buffer, so that a read or write past it is caught.
  std::unique_ptr<char[]> buffer(new char[line.size() + 1]);
  std::memcpy(buffer.get(), line.c_str(), line.size() + 1);
  std::vector<char*> fields;
  SplitCsvLine(buffer.get(), delimiter, &fields);
  std::vector<std::string> copies = {"old"};
  SplitCsvLine(std::string(input), delimiter, &copies);
  CORVA_FUZZ_CHECK(copies.size() == fields.size() + 1 && copies[0] == "old", detail);
  for (size_t i = 0; i < fields.size(); ++i) {
    CORVA_FUZZ_CHECK(fields[i] >= buffer.get() && fields[i] <= buffer.get() + line.size(), detail);
    const size_t room = static_cast<size_t>(buffer.get() + line.size() - fields[i]);
    CORVA_FUZZ_CHECK(strnlen(fields[i], room + 1) <= room, detail);
    CORVA_FUZZ_CHECK(copies[i + 1] == fields[i], detail);
  }
  if (delimiter == ',') return;
  std::vector<std::string_view> pieces;
  if (!line.empty()) {
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == delimiter) {
        pieces.push_back(Trim(std::string_view(line).substr(start, i - start), delimiter));
        start = i + 1;
      }
    }
  }
  CORVA_FUZZ_CHECK(pieces.size() == fields.size(),
                   detail + "\nfields: " + std::to_string(fields.size()));
  for (size_t i = 0; i < pieces.size(); ++i) {
    CORVA_FUZZ_CHECK(pieces[i] == fields[i], detail + "\nfield " + std::to_string(i));
  }
}

void CheckJoin(std::string_view input) {
  std::vector<std::string> columns(1);
  for (const char c : input) {
    if (c == '\x01') {
      columns.emplace_back();
    } else if (c != '\0') {
      columns.back().push_back(c);
    }
  }
  const std::string line = JoinCsvLine(columns);
  std::vector<std::string> fields;
  SplitCsvLine(line, ',', &fields);
  if (columns.size() == 1 && columns[0].empty()) {
    CORVA_FUZZ_CHECK(line.empty() && fields.empty(), Escape(line));
    return;
  }
  CORVA_FUZZ_CHECK(fields == columns, "line: " + Escape(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 8) {
    CheckJoin(rest);
  } else {
    CheckSplit(rest, kDelimiters[data[0] & 7]);
  }
  return 0;
}
