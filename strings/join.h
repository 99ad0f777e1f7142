#ifndef CORVA_STRINGS_JOIN_H_
#define CORVA_STRINGS_JOIN_H_

// Joining strings into one line of comma-separated values.
//
// A column that holds the delimiter or a double quote, or starts or ends
// with whitespace, is written between double quotes with each double quote
// inside doubled; every byte of the column is kept, NUL bytes included.
// Other columns, the empty one among them, are written as they are.
// Reentrant; touches only its arguments.

#include <string>
#include <vector>

// Writes the columns joined by `delimiter` into `*output`, which must be
// non-null and empty (else the process ends).
void JoinCsvLine(const std::vector<std::string>& columns, char delimiter, std::string* output);
// The same with the delimiter ','.
void JoinCsvLine(const std::vector<std::string>& columns, std::string* output);
std::string JoinCsvLine(const std::vector<std::string>& columns);

#endif  // CORVA_STRINGS_JOIN_H_
