#!/bin/sh
# Builds everything and runs every test: the GoogleTest suites through
# ctest (a process for each test), then each GoogleTest binary whole, once
# (tools/run_whole.sh: a binary's tests share one process, in their order),
# then the Python tests with Debian's pytest, then the wheel: built, installed
# into a fresh virtual environment and checked there
# (tools/check_installed_wheel.sh).
#
# Then, each in a build directory of its own (tools/sanitize.sh;
# docs/sanitizers-and-fuzzing.md says why only these): the transport and
# push suites, the base library's and the text utilities' suites and the
# replays of their fuzz corpora under AddressSanitizer +
# UndefinedBehaviorSanitizer; the transport and push
# suites and the base library's and strings' suites, which run threads,
# under ThreadSanitizer. CORVA_SANITIZE_TESTS=0 leaves the sanitizer runs
# out.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
export CORVA_BUILD_DIR="$BUILD"

"$ROOT/tools/deps.sh" --test
"$ROOT/tools/build.sh"
status=0
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)") || status=1
"$ROOT/tools/run_whole.sh" || status=1
/usr/bin/python3.11 -m pytest -q -p no:cacheprovider "$ROOT/tests" || status=1
"$ROOT/tools/check_installed_wheel.sh" || status=1

if [ "${CORVA_SANITIZE_TESTS:-1}" != "0" ]; then
  CORE_SUITES="transport_test invalidations_test"
  BASE_SUITES="base_test base_flags_test base_runtime_test net_rpc_test"
  UTILITY_SUITES="strings_test strings_numbers_oracle_test util_coding_test util_hash_test
    util_os_core_test util_utf8_test util_utf8_conversions_test i18n_icu_test"
  UTILITY_FUZZ_REPLAYS="vlog_flags_fuzzer_replay flag_text_fuzzer_replay
    int32_parse_fuzzer_replay varint_fuzzer_replay huffman_table_fuzzer_replay
    utf8_state_table_fuzzer_replay offsetmap_fuzzer_replay utf8_conversions_fuzzer_replay
    utf8_validation_fuzzer_replay
    cord_reader_fuzzer_replay
    split_csv_line_fuzzer_replay split_nested_line_fuzzer_replay
    split_with_escapes_fuzzer_replay host_port_fuzzer_replay
    fast_string_matcher_fuzzer_replay unescape_c_literal_fuzzer_replay
    number_range_fuzzer_replay number_readers_fuzzer_replay"
  # shellcheck disable=SC2086
  "$ROOT/tools/sanitize.sh" asan --suites "$(echo $CORE_SUITES $BASE_SUITES $UTILITY_SUITES $UTILITY_FUZZ_REPLAYS)" || status=1
  # shellcheck disable=SC2086
  "$ROOT/tools/sanitize.sh" tsan --suites "$(echo $CORE_SUITES $BASE_SUITES strings_test)" || status=1
fi
exit $status
