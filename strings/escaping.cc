/*
 * Puts backslashes before delimiter bytes, removes them again, finds delimiters that have none,
 * and decodes C-style escapes into bytes. The delimiter functions share templates that need just a
 * Contains test, so one body serves both a single byte and a set. C escapes are decoded by one
 * pass over a zero-terminated string; the forms that take a std::string size a buffer for it and
 * trim the result. A malformed escape is logged and yields no byte of its own, and except for a
 * backslash at the very end, decoding carries on after it.
 */
#include "strings/escaping.h"

#include <cstring>
#include <string>
#include <string_view>

#include "absl/strings/internal/escaping.h"
#include "absl/strings/internal/resize_uninitialized.h"
#include "base/logging.h"
#include "strings/ctype_internal.h"

namespace {

using ctype_internal::DigitValue;
using ctype_internal::IsHexDigit;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 8 and 9 end an octal escape: "\18" is the byte 1 followed by the character 8.
inline bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// A delimiter test shared by the byte and set forms.
struct OneByte {
  // Unsigned on both sides of the comparison: where char is signed, byte 0xE9 would otherwise be
  // -23 on one side and 233 on the other.
  unsigned char delim;
  bool Contains(unsigned char c) const { return c == delim; }
};

// Appends to *dest, and src must not point into it, because growing the string can move its
// storage. The first pass counts the backslashes to add so that one reserve is enough: "a,b" with
// ',' needs 3 + 1 bytes. A backslash in src gets one of its own just when the backslash is in
// delims.
template <typename Delims>
void Escape(const char* src, size_t len, const Delims& delims, std::string* dest) {
  size_t extra = 0;
  for (size_t i = 0; i < len; ++i) extra += delims.Contains(static_cast<unsigned char>(src[i]));
  dest->reserve(dest->size() + len + extra);
  for (size_t i = 0; i < len; ++i) {
    if (delims.Contains(static_cast<unsigned char>(src[i]))) dest->push_back('\\');
    dest->push_back(src[i]);
  }
}

// pending means that a backslash was read but not written yet, as the next byte decides whether it
// is dropped. The output is at most len bytes, since nothing is added.
template <typename Delims>
void Unescape(const char* src, size_t len, const Delims& delims, std::string* dest) {
  dest->reserve(dest->size() + len);
  bool pending = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = src[i];
    if (!pending) {
      if (c == '\\') {
        pending = true;
      } else {
        dest->push_back(c);
      }
    } else if (delims.Contains(static_cast<unsigned char>(c))) {
      dest->push_back(c);
      pending = false;
    } else {
      // The held backslash escaped no delimiter, so it is kept as text. If c is a backslash too,
      // it is held in its turn: two backslashes and a comma, with ',' as delimiter, give one
      // backslash and a comma.
      dest->push_back('\\');
      if (c != '\\') {
        dest->push_back(c);
        pending = false;
      }
    }
  }
  // A backslash that ends the input has nothing to escape and is kept.
  if (pending) dest->push_back('\\');
}

// Returns the index of the first member of delims that no backslash escapes, or -1. In "a\,b,c"
// with ',' the comma at 2 is passed over and the result is 4.
template <typename Delims>
int64_t FindUnescaped(const char* text, size_t len, const Delims& delims) {
  if (!delims.Contains('\\')) {
    for (size_t i = 0; i < len; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\\') {
        ++i;  // the next byte is escaped, whatever it is
      } else if (delims.Contains(c)) {
        return static_cast<int64_t>(i);
      }
    }
    return -1;
  }
  // The backslash is searched for: count the current run of backslashes
  // (an escaped member counts into it).
  size_t run = 0;
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      ++run;
      continue;
    }
    if (run % 2 == 1) {
      // Escaped by the run's last backslash.
      if (delims.Contains(c)) {
        // Counting the escaped member makes the run even, so a backslash right after it starts a
        // new pair. With backslash and comma as members, "\,\," ends with a run of 4 and gives -1.
        ++run;
        continue;
      }
      // The backslashes before the last one pair up, and the last escapes no member, so it is
      // itself the one searched for. In "a\\\b" the run of 3 ends at index 3, which is returned.
      return static_cast<int64_t>(i - 1);
    }
    if (delims.Contains(c)) return static_cast<int64_t>(i);
    run = 0;
  }
  // An odd run at the end leaves the final backslash without a partner. Empty text has a run of 0
  // and gives -1.
  return run % 2 == 1 ? static_cast<int64_t>(len - 1) : -1;
}

}  // namespace

ByteSet ByteSet::Of(const char* members) {
  ByteSet set;
  // The zero byte ends the list, so it can't become a member this way.
  for (; *members != '\0'; ++members) set.Add(static_cast<unsigned char>(*members));
  return set;
}

void EscapeWithBackslash(const char* src, size_t len, char delim, std::string* dest) {
  Escape(src, len, OneByte{static_cast<unsigned char>(delim)}, dest);
}

void EscapeWithBackslash(const char* src, size_t len, const ByteSet& delims, std::string* dest) {
  Escape(src, len, delims, dest);
}

void UnescapeBackslashed(const char* src, size_t len, char delim, std::string* dest) {
  Unescape(src, len, OneByte{static_cast<unsigned char>(delim)}, dest);
}

void UnescapeBackslashed(const char* src, size_t len, const ByteSet& delims, std::string* dest) {
  Unescape(src, len, delims, dest);
}

int64_t FindFirstUnescaped(const char* text, size_t len, char delim) {
  return FindUnescaped(text, len, OneByte{static_cast<unsigned char>(delim)});
}

int64_t FindFirstUnescaped(const char* text, size_t len, const ByteSet& delims) {
  return FindUnescaped(text, len, delims);
}

// Writes 1 to 4 bytes without a terminator and returns their number; out needs room for them.
// 0x20AC becomes E2 82 AC. Surrogates and values above 0x10FFFF aren't tested here, so callers
// check first, as UnescapeCLiteralInPlace does.
int EncodeUtf8Char(char* out, uint32_t code_point) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point <= 0xFFFF) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | ((code_point >> 18) & 0x07));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

size_t UnescapeCLiteralInPlace(const char* source, char* dest) {
  const char* p = source;
  char* d = dest;
  if (p == d) {
    // Nothing moves before the first backslash.
    p = strchrnul(p, '\\');
    d += p - source;
  }
  for (;;) {
    // Copy the plain run up to the next backslash or the end.
    char c = *p;
    while (c != '\\' && c != '\0') {
      *d++ = c;
      c = *++p;
    }
    if (c == '\0') break;

    // *p is a backslash; p + 1 is the escape's first byte. Every
    // diagnostic quotes the escape from there, so `start` marks it.
    const char* const start = ++p;
    c = *p;
    switch (c) {
      case '\0':
        LOG(ERROR) << "String cannot end with \\: " << source;
        *d = '\0';
        return static_cast<size_t>(d - dest);
      case 'a': *d++ = '\a'; ++p; break;
      case 'b': *d++ = '\b'; ++p; break;
      case 'f': *d++ = '\f'; ++p; break;
      case 'n': *d++ = '\n'; ++p; break;
      case 'r': *d++ = '\r'; ++p; break;
      case 't': *d++ = '\t'; ++p; break;
      case 'v': *d++ = '\v'; ++p; break;
      case '\\':
      case '?':
      case '\'':
      case '"':
        *d++ = c;
        ++p;
        break;
      case '0': case '1': case '2': case '3':
      case '4': case '5': case '6': case '7': {
        unsigned value = static_cast<unsigned>(c - '0');
        ++p;
        // At most three digits belong to the escape: "\1234" is 0123, the letter S, followed by
        // the character 4. Three digits reach 0777, so "\400" (256) is reported.
        for (int k = 0; k < 2 && IsOctalDigit(*p); ++k, ++p) value = value * 8 + (*p - '0');
        if (value > 0xFF) {
          LOG(ERROR) << "Value of \\" << std::string_view(start, p - start) << " exceeds 8 bits";
        } else {
          *d++ = static_cast<char>(value);
        }
        break;
      }
      case 'x':
      case 'X': {
        ++p;
        if (*p == '\0') {
          LOG(ERROR) << "String cannot end with \\x";
          break;
        }
        if (!IsHexDigit(*p)) {
          // Scanning goes on at the offending byte.
          LOG(ERROR) << "\\x cannot be followed by a non-hex digit: \\" << c << *p;
          break;
        }
        // Every digit is taken; once the value passes 8 bits it is only
        // reported, never wrapped into a byte.
        unsigned value = 0;
        bool too_big = false;
        // Leading zeros are harmless: "\x0041" is A. "\x123" passes 0xFF at its third digit, so
        // its digits are consumed and no byte is written.
        for (; IsHexDigit(*p); ++p) {
          if (!too_big) {
            value = value * 16 + DigitValue(*p);
            too_big = value > 0xFF;
          }
        }
        if (too_big) {
          LOG(ERROR) << "Value of \\" << std::string_view(start, p - start) << " exceeds 8 bits";
        } else {
          *d++ = static_cast<char>(value);
        }
        break;
      }
      case 'u': {
        ++p;
        uint32_t value = 0;
        int digits = 0;
        // Exactly four digits are taken, and a fifth is ordinary text. With fewer, the digits
        // already read are dropped along with the escape.
        for (; digits < 4 && IsHexDigit(*p); ++digits, ++p) value = value * 16 + DigitValue(*p);
        if (digits < 4) {
          LOG(ERROR) << "\\u must be followed by 4 hex digits: \\"
                     << std::string_view(start, p - start);
        } else if (value >= 0xD800 && value <= 0xDFFF) {
          LOG(ERROR) << "surrogate character (0xD800-DFFF): \\"
                     << std::string_view(start, p - start);
        } else {
          d += EncodeUtf8Char(d, value);
        }
        break;
      }
      case 'U': {
        ++p;
        uint32_t value = 0;
        int digits = 0;
        bool too_big = false;
        while (digits < 8 && IsHexDigit(*p)) {
          value = value * 16 + DigitValue(*p);
          ++p;
          ++digits;
          // Four digits can't exceed 0xFFFF, so the test starts at the fifth. "\U12345678" stops
          // at 0x123456, and 78 is copied as text.
          if (digits >= 5 && value > 0x10FFFF) {
            too_big = true;
            break;
          }
        }
        if (too_big) {
          // The digits not read yet are copied as ordinary text.
          LOG(ERROR) << "Value of \\" << std::string_view(start, p - start)
                     << " exceeds Unicode limit (0x10FFFF)";
        } else if (digits < 8) {
          LOG(ERROR) << "\\U must be followed by 8 hex digits: \\"
                     << std::string_view(start, p - start);
        } else if (value >= 0xD800 && value <= 0xDFFF) {
          LOG(ERROR) << "surrogate character (0xD800-DFFF): \\"
                     << std::string_view(start, p - start);
        } else {
          d += EncodeUtf8Char(d, value);
        }
        break;
      }
      default:
        LOG(ERROR) << "Unknown escape sequence: \\" << c;
        // The letter is dropped together with its backslash, so "\q" yields nothing.
        ++p;
        break;
    }
  }
  *d = '\0';
  return static_cast<size_t>(d - dest);
}

size_t UnescapeCLiteralToString(const std::string& src, std::string* dest) {
  CHECK(dest);
  // Every byte up to the returned length is written before it is read.
  absl::strings_internal::STLStringResizeUninitialized(dest, src.size() + 1);
  // The extra byte in the buffer is for the terminator. Reading stops at the first zero byte in
  // src, even if src is longer.
  const size_t n = UnescapeCLiteralInPlace(src.c_str(), &(*dest)[0]);
  dest->resize(n);
  return n;
}

std::string UnescapedCLiteral(const std::string& src) {
  std::string dest;
  UnescapeCLiteralToString(src, &dest);
  return dest;
}

// Without '=' the output length isn't a multiple of 4 for each input: the single byte M gives
// "TQ", not "TQ==".
void Base64EscapeUnpadded(const unsigned char* src, size_t len, std::string* dest) {
  absl::strings_internal::Base64EscapeInternal(src, len, dest, /*do_padding=*/false,
                                               kBase64Alphabet);
}
