#ifndef CORVA_UTIL_UTF8_INTERNAL_UTF8TABLES_H_
#define CORVA_UTIL_UTF8_INTERNAL_UTF8TABLES_H_

// The library's constant UTF-8 state tables (utf8statetable.h), generated
// by tools/utf8_tables/generate.mjs into utf8tables.cc. Read-only data,
// safe to share between threads.

#include "util/utf8/internal/utf8statetable.h"

// Accepts exactly the characters that are valid for interchange (see
// IsCodePointValidForInterchange in unilib.h); exit 242 at any other
// character, 240 where the bytes stop being well-formed UTF-8. The fourth
// ASCII byte in a row exits with 253, which sends GenericScan back to its
// 8-byte skip. 256-entry rows, a start block of four rows.
extern const Utf8StateTable kInterchangeScanTable;

#endif  // CORVA_UTIL_UTF8_INTERNAL_UTF8TABLES_H_
