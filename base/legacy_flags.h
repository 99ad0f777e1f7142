#ifndef CORVA_BASE_LEGACY_FLAGS_H_
#define CORVA_BASE_LEGACY_FLAGS_H_

// Legacy flags that the base library registers at load for the message
// runtime and the regular-expression engine (defined in legacy_flags.cc). Each keeps its
// default unless set through base/commandlineflags.h.

#include <string>

#include "base/commandlineflags.h"

DECLARE_bool(eagerly_parse_message_sets);
DECLARE_string(format_for_double);
DECLARE_string(format_for_float);
DECLARE_bool(protocol_printer_format_large_ints_as_decimal);
DECLARE_bool(protobuf_enable_debug_format_marker);
DECLARE_bool(re2_reduced_footprint);

#endif  // CORVA_BASE_LEGACY_FLAGS_H_
