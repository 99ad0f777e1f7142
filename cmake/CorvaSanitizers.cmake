# Sanitizer and fuzzing builds. Both are off by default; tools/sanitize.sh
# and tools/fuzz.sh configure them in build directories of their own.
#
# CORVA_SANITIZE=address  AddressSanitizer with LeakSanitizer and
#                         UndefinedBehaviorSanitizer, every finding fatal.
# CORVA_SANITIZE=thread   ThreadSanitizer.
# CORVA_BUILD_FUZZERS=ON  libFuzzer targets (clang only) with AddressSanitizer
#                         and UndefinedBehaviorSanitizer; everything is
#                         compiled with coverage instrumentation.
#
# The flags apply to every target of the project; under CORVA_SANITIZE the
# generated schema code is the exception (see CorvaProto.cmake). Debian's shared libraries (Abseil, RE2, protobuf, jsoncpp,
# Python) are not instrumented: ThreadSanitizer sees no accesses inside
# them, only the locking they do through pthreads.

set(CORVA_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE CORVA_SANITIZE PROPERTY STRINGS "" address thread)
option(CORVA_BUILD_FUZZERS "Build the libFuzzer targets (needs clang)" OFF)

set(CORVA_SANITIZER_FLAGS)
if(CORVA_SANITIZE STREQUAL "address")
  set(CORVA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                            -fno-omit-frame-pointer)
elseif(CORVA_SANITIZE STREQUAL "thread")
  set(CORVA_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT CORVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVA_SANITIZE must be empty, address or thread, not '${CORVA_SANITIZE}'")
endif()

if(CORVA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVA_BUILD_FUZZERS needs clang (configure with CXX=clang++)")
  endif()
  if(CORVA_SANITIZE)
    message(FATAL_ERROR "CORVA_BUILD_FUZZERS brings its own sanitizers; leave CORVA_SANITIZE empty")
  endif()
  set(CORVA_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined
                            -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

if(CORVA_SANITIZE)
  # Line tables are all a report's stacks need; full debug information
  # doubles the compile time of the instrumented code.
  add_compile_options(-O1 -g1)
endif()

if(CORVA_SANITIZER_FLAGS)
  add_compile_options(${CORVA_SANITIZER_FLAGS})
  # Linking needs the runtimes, not the coverage hooks of fuzzer-no-link.
  list(TRANSFORM CORVA_SANITIZER_FLAGS REPLACE "fuzzer-no-link," "" OUTPUT_VARIABLE link_flags)
  add_link_options(${link_flags})
endif()
