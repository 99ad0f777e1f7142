#ifndef CORVA_INSTRUMENTATION_LOCATION_H_
#define CORVA_INSTRUMENTATION_LOCATION_H_

#include <cstdint>
#include <string>

namespace corva {

// A place in the core's source code: function, source file and line.
//
// A plain value, copied freely. Both pointers refer to string literals with
// static lifetime (the compiler's function name and the base name inside its
// file-name literal), so copies stay valid for the life of the process and
// own nothing. Code without a file uses a null or empty file name and line 0.
//
// Sites build one with CORVA_LOCATION; there is no registry of locations.
struct Location {
  // The enclosing function without class or namespace qualifiers
  // ("Schedule", "operator()" inside a lambda).
  const char* function_name_;
  // The source file's base name, extension included.
  const char* file_name_;
  int32_t line_number_;

  // "<file>:<line>:<function>"; empty when the file name is null. A null
  // function name contributes nothing.
  std::string ToString() const;
};

namespace internal {

// The part of `path` after its last '/'.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace internal
}  // namespace corva

// The base name of the current source file, computed at compile time.
#define CORVA_FILE_BASENAME                                         \
  ([]() -> const char* {                                            \
    constexpr const char* kBaseName = ::corva::internal::BaseName(__FILE__); \
    return kBaseName;                                               \
  }())

// The Location of the expanding site.
#define CORVA_LOCATION (::corva::Location{__func__, CORVA_FILE_BASENAME, __LINE__})

#endif  // CORVA_INSTRUMENTATION_LOCATION_H_
