#ifndef CORVA_UTIL_OS_CORE_IMAGE_INFO_H_
#define CORVA_UTIL_OS_CORE_IMAGE_INFO_H_

// The executable images loaded into the process (paths, address ranges,
// identifiers), and links for a symbolization service made from a stack
// trace: the frame addresses plus the images that hold them.
//
// On this platform the images are not enumerated: GetImageInfo reports
// failure, the image table stays empty, and a link lists frame addresses
// only.
//
// The legacy flag "util_os_core_image_info_use_realpath" (bool, true) is
// registered at load; nothing reads it. At load the library
// registers the module initializer "util_os_core_image_info_initializer",
// which builds
// the image table and, outside tests and in builds that carry a build time,
// makes the base library's stack dumps end with a symbolization link.
// Nothing in this library runs the initializer.
//
// Thread-safety: every function may be called from any thread. The image
// table is published once and never changed or freed afterwards.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One loaded image.
struct ImageInfo {
  std::string path;   // the image's file path
  std::string name;   // the name written into links
  uintptr_t start = 0;  // first address of the image
  size_t size = 0;    // length of the image's address range
  uint64_t tag = 0;   // identifier appended to the image's link entry when not 0
};

// A record of the image table: ImageInfo with the strings as C strings that
// the table owns.
struct ImageTableEntry {
  const char* path;
  const char* name;
  uintptr_t start;
  size_t size;
  uint64_t tag;
};

// Fills `images` with the loaded images. Not available on this platform:
// logs "GetImageInfo not implemented." at INFO severity and returns false,
// leaving the vector as it is.
bool GetImageInfo(std::vector<ImageInfo>* images);

// The process's image table: a null-terminated array of records, or null
// before the table was built.
const ImageTableEntry* const* ImageTable();

// Builds an image table from `images` and publishes it as the process's
// image table. Done once by the module initializer; a table published
// earlier stays allocated (readers may still hold it).
void PublishImageTable(const std::vector<ImageInfo>& images);

// The symbolization link of `depth` frame addresses: the service's trace
// address, the frames in lower-case hexadecimal separated by ',' (every
// frame but the first minus 1, as return addresses point past their call),
// "&map=", then "name:start-end" (and "@tag" when the tag is not 0) for each
// image of the table that holds a frame, separated by ','. One image entry
// is at most 99 characters. `stack` must not be null and `depth` not
// negative: otherwise the process stops.
std::string SymbolizationLink(const void* const* stack, int depth);

// The same text handed piece by piece to writer(piece, arg), followed by
// " \n". Has the shape of the base library's stack-dump hook.
void WriteSymbolizationLink(void* const stack[], int depth,
                            void (*writer)(const char* piece, void* arg), void* arg);

namespace image_info_internal {
// The body of the module initializer "util_os_core_image_info_initializer":
// installs WriteSymbolizationLink as the base library's stack-dump hook when
// the environment has no TEST_TMPDIR and the build recorded its time, then
// publishes the image table of GetImageInfo (empty here).
void InitializeImageInfo();
}  // namespace image_info_internal

#endif  // CORVA_UTIL_OS_CORE_IMAGE_INFO_H_
