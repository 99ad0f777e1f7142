// Legacy flags of the message runtime and the regular-expression engine.

#include "base/legacy_flags.h"

#include <string>

#include "base/commandlineflags.h"

// Each definition here pairs with a DECLARE_ line of the same type and name in legacy_flags.h, so
// a rename or a change of type has to be made in both.
BASE_LEGACY_FLAG(bool, eagerly_parse_message_sets, true, "base/legacy_flags",
            "Set false to disable eager parsing of linked-in types found in MessageSets. This "
            "could affect the performance, improving performance in some cases, but slowing "
            "down in some other cases. Warning: this implies serialized data is not verified "
            "at parse time.");
// As a printf format, %g keeps six significant digits: 0.1 prints as 0.1, but 1234567.0 as
// 1.23457e+06, which no longer reads back as the same number.
BASE_LEGACY_FLAG(string, format_for_double, "%g", "base/legacy_flags", "format string to use when printing double");
// As a printf format, %f writes six decimals and no exponent, so 0.5 prints as 0.500000 and 1e-7
// as 0.000000.
BASE_LEGACY_FLAG(string, format_for_float, "%f", "base/legacy_flags", "format string to use when printing float");
BASE_LEGACY_FLAG(bool, protocol_printer_format_large_ints_as_decimal, false, "base/legacy_flags",
            "Force int64 to be printed as decimal");
BASE_LEGACY_FLAG(bool, protobuf_enable_debug_format_marker, false, "base/legacy_flags",
            "If true, the debug-string format of messages carries a silent marker that the "
            "text parsers check for. This is a first step towards making debug strings "
            "unparsable: code that needs a parsable text form should use the text format "
            "printer instead of debug strings.");
BASE_LEGACY_FLAG(bool, re2_reduced_footprint, false, "base/legacy_flags",
            "If true, RE2 operates with a reduced footprint. This is intended for "
            "resource-constrained situations such as minimal-image binaries.");
