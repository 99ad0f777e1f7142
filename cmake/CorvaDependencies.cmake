# Third-party dependencies, all from Debian 12 packages.

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Debian's own interpreter is the only one with headers and pytest; pick it
# even when another python3 comes first on PATH.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3.11)
  set(Python3_EXECUTABLE /usr/bin/python3.11 CACHE FILEPATH "Python interpreter to build and test against")
endif()
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 2.10 CONFIG REQUIRED)

find_package(Protobuf 3.21 REQUIRED)
find_package(absl CONFIG REQUIRED)   # headers; the archives are linked below
find_package(jsoncpp CONFIG REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.74 REQUIRED COMPONENTS context)

# RE2 and Abseil are linked from their static, position-independent
# archives, so that their process-wide state (Abseil's flag registry and
# log hooks among it) stays private to the module.
find_library(CORVA_RE2_ARCHIVE NAMES libre2.a REQUIRED)
add_library(corva_re2 INTERFACE)
target_link_libraries(corva_re2 INTERFACE "${CORVA_RE2_ARCHIVE}" Threads::Threads)

file(GLOB CORVA_ABSL_ARCHIVES /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libabsl_*.a)
if(NOT CORVA_ABSL_ARCHIVES)
  message(FATAL_ERROR "Abseil static archives (libabsl-dev) not found")
endif()
add_library(corva_absl INTERFACE)
# The archives depend on each other in no simple order; one link group
# lets the linker resolve them in any order and take only what is used.
target_link_libraries(corva_absl INTERFACE
  "-Wl,--start-group" ${CORVA_ABSL_ARCHIVES} "-Wl,--end-group" Threads::Threads)

if(CORVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
