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

// The tables of the case, width and kana conversions (unilib.h), generated
// into utf8conversiontables.cc from the Unicode Character Database 13.0. A
// character a table does not name passes unchanged.
//
// Scans, 256-entry rows, a start block of one row, never 253; exit 242 at
// the characters the matching replacing table changes, 240 where the bytes
// stop being well-formed:
//   kFullWidthScanTable       the 104 characters of kFullWidthReplaceTable
//   kFullWidthAlnumScanTable  the 62 full-width digits and Latin letters
//   kKatakanaScanTable        the 95 characters of kKatakanaReplaceTable
//
// Replacing tables, 64-entry rows. All but the uppercase and titlecase
// tables exit with 253 on the fourth ASCII byte in a row that they leave
// unchanged (three consumed), for callers to switch to an ASCII path.
//   kFullWidthReplaceTable       U+FF01-U+FF5E to U+0021-U+007E, U+3000 to
//       a space, U+FF5F/U+FF60 to U+2985/U+2986, U+FFE0-U+FFE6 to the signs
//       they widen; in markup mode (plain-text flag false) the results " &
//       ' < > are written &quot; &amp; &apos; &lt; &gt;
//   kFullWidthAlnumReplaceTable  full-width digits and Latin letters to ASCII
//   kKatakanaReplaceTable        full-width katakana (and their marks and
//       punctuation) to half-width forms; a voiced letter becomes the base
//       letter and U+FF9E, a semi-voiced one the base and U+FF9F
//   kCaseFoldTable               full case folding (C and F, no Turkic
//       mappings): U+00DF to "ss", U+0130 to "i" U+0307
//   kToLowerTable                simple lowercase (U+0130 to "i")
//   kToLowerWidthTable           simple lowercase, and full-width digits and
//       Latin letters to ASCII digits and lowercase letters
//   kToLowerWidthKanaTable       as kToLowerWidthTable, and half-width
//       katakana U+FF65-U+FF9F to full width; U+FF73, U+FF76-U+FF84 and
//       U+FF8A-U+FF8E exit with 252 so that a following U+FF9E (U+FF9F)
//       merges into the voiced (semi-voiced) letter
//   kToUpperTable                simple uppercase (U+00DF unchanged)
//   kToTitleTable                simple titlecase (U+01C4, U+01C6 to U+01C5)
//
// The 64-entry rows tell ill-formed text apart only partly: a continuation
// byte out of range, a bad lead byte or a text that ends inside a
// character exits with 240, but ASCII or a lead byte where a continuation
// byte belongs reads another row's entries and gives an unspecified
// result. Give them well-formed UTF-8 (the conversions of unilib.h
// validate first). On any bytes whatever the walk stays inside the tables
// and the output buffer, and never exits with 253 without progress.
extern const Utf8StateTable kFullWidthScanTable;
extern const Utf8StateTable kFullWidthAlnumScanTable;
extern const Utf8StateTable kKatakanaScanTable;
extern const Utf8StateTable kFullWidthReplaceTable;
extern const Utf8StateTable kFullWidthAlnumReplaceTable;
extern const Utf8StateTable kKatakanaReplaceTable;
extern const Utf8StateTable kCaseFoldTable;
extern const Utf8StateTable kToLowerTable;
extern const Utf8StateTable kToLowerWidthTable;
extern const Utf8StateTable kToLowerWidthKanaTable;
extern const Utf8StateTable kToUpperTable;
extern const Utf8StateTable kToTitleTable;

#endif  // CORVA_UTIL_UTF8_INTERNAL_UTF8TABLES_H_
