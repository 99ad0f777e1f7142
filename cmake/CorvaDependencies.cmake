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

# RE2 and Abseil are linked as Debian's shared libraries. Debian's static
# archives of both cannot go into a shared object such as the module: the
# Abseil archives are not position-independent (throw_delegate.o, reached
# from StrCat, has PC32 relocations) and both keep thread_locals in the
# local-exec TLS model (re2.o, absl base/sysinfo.o). Nothing else in the
# process uses them, so their process-wide state stays the module's.
find_library(CORVA_RE2_LIBRARY NAMES libre2.so REQUIRED)
add_library(corva_re2 INTERFACE)
target_link_libraries(corva_re2 INTERFACE "${CORVA_RE2_LIBRARY}" Threads::Threads)

file(GLOB CORVA_ABSL_LIBRARIES /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libabsl_*.so)
if(NOT CORVA_ABSL_LIBRARIES)
  message(FATAL_ERROR "Abseil shared libraries (libabsl-dev) not found")
endif()
add_library(corva_absl INTERFACE)
# Only the libraries actually used end up as dependencies of a binary.
target_link_libraries(corva_absl INTERFACE
  "-Wl,--push-state,--as-needed" ${CORVA_ABSL_LIBRARIES} "-Wl,--pop-state" Threads::Threads)

if(CORVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
