#include "util/os/core/image_info.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "base/build_info.h"
#include "base/examine_stack.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/zentorinit.h"

// Images are not enumerated here, so nothing reads this flag; it is
// registered at load like the base library's legacy flags.
BASE_LEGACY_FLAG(bool, util_os_core_image_info_use_realpath, true, "util/os/core/image_info",
                 "Call realpath on images loaded into the process");

namespace {

// The symbolization service; links go to its trace page.
constexpr char kTraceAddress[] = "https://symbolize.example/r/?trace=";

// One formatted piece of a link is built in a buffer of this size, which
// bounds an image entry (its name included) to 99 characters.
constexpr size_t kPieceSize = 100;

std::atomic<const ImageTableEntry* const*> image_table{nullptr};

char* CopyCString(const std::string& s) {
  char* copy = new char[s.size() + 1];
  std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

using Writer = void (*)(const char* piece, void* arg);

void WriteLinkPieces(const void* const* stack, int depth, Writer writer, void* arg) {
  CHECK(stack != nullptr);
  CHECK(depth >= 0);
  char piece[kPieceSize];
  writer(kTraceAddress, arg);
  for (int i = 0; i < depth; ++i) {
    uintptr_t address = reinterpret_cast<uintptr_t>(stack[i]);
    if (i > 0 && address != 0) --address;  // return address: back into the call
    std::snprintf(piece, sizeof(piece), "%" PRIxPTR "%s", address, i + 1 < depth ? "," : "");
    writer(piece, arg);
  }
  writer("&map=", arg);
  const ImageTableEntry* const* table = ImageTable();
  if (table == nullptr) return;
  bool first = true;
  for (; *table != nullptr; ++table) {
    const ImageTableEntry& image = **table;
    bool holds_a_frame = false;
    for (int i = 0; i < depth && !holds_a_frame; ++i) {
      const uintptr_t address = reinterpret_cast<uintptr_t>(stack[i]);
      holds_a_frame = address >= image.start && address - image.start < image.size;
    }
    if (!holds_a_frame) continue;
    std::snprintf(piece, sizeof(piece), "%s%s:%" PRIxPTR "-%" PRIxPTR, first ? "" : ",",
                  image.name, image.start, image.start + image.size);
    writer(piece, arg);
    if (image.tag != 0) {
      std::snprintf(piece, sizeof(piece), "@%" PRIx64, image.tag);
      writer(piece, arg);
    }
    first = false;
  }
}

void AppendToString(const char* piece, void* arg) { static_cast<std::string*>(arg)->append(piece); }

}  // namespace

bool GetImageInfo(std::vector<ImageInfo>* /*images*/) {
  LOG(INFO) << "GetImageInfo not implemented.";
  return false;
}

const ImageTableEntry* const* ImageTable() { return image_table.load(std::memory_order_acquire); }

void PublishImageTable(const std::vector<ImageInfo>& images) {
  auto** table = new const ImageTableEntry*[images.size() + 1];
  for (size_t i = 0; i < images.size(); ++i) {
    const ImageInfo& image = images[i];
    table[i] = new ImageTableEntry{CopyCString(image.path), CopyCString(image.name), image.start,
                                   image.size, image.tag};
  }
  table[images.size()] = nullptr;
  const ImageTableEntry* const* replaced = image_table.exchange(table, std::memory_order_acq_rel);
  if (replaced != nullptr) {
    // Readers may still walk the old table: it stays allocated, and
    // reachable, for the life of the process.
    static absl::Mutex retired_mutex(absl::kConstInit);
    static auto* retired = new std::vector<const ImageTableEntry* const*>;
    absl::MutexLock lock(&retired_mutex);
    retired->push_back(replaced);
  }
}

std::string SymbolizationLink(const void* const* stack, int depth) {
  std::string link;
  WriteLinkPieces(stack, depth, &AppendToString, &link);
  return link;
}

void WriteSymbolizationLink(void* const stack[], int depth, Writer writer, void* arg) {
  WriteLinkPieces(stack, depth, writer, arg);
  writer(" \n", arg);
}

namespace image_info_internal {

void InitializeImageInfo() {
  if (std::getenv("TEST_TMPDIR") == nullptr && BuildTimestamp() != 0) {
    base_logging::SetStackTraceDumpHook(&WriteSymbolizationLink);
  }
  std::vector<ImageInfo> images;
  GetImageInfo(&images);
  PublishImageTable(images);
}

}  // namespace image_info_internal

REGISTER_MODULE_INITIALIZER(util_os_core_image_info_initializer,
                            image_info_internal::InitializeImageInfo());
