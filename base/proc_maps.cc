/*
 * Reads a process's memory map from /proc line by line and turns each line into numbers and text
 * pointers; also formats such a line. Init opens the file through OpenProcFile, which puts the
 * flag's prefix before the path. NextExt then pulls lines from NextLine, which refills one fixed
 * buffer through Fill, and ParseMapsLine cuts each line up in place. The flags and filename handed
 * out therefore point into that buffer and hold only until the next call or Init. The prefix is
 * shared by all threads under a spin lock; an iterator's own state has no lock.
 */
#include "base/proc_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/flag_registration.h"
#include "base/logging_flags.h"

namespace base_logging {
namespace {
// Declared ahead of the flag because the flag's definition names it as its update callback.
void OnProcfsPrefixUpdate();
}  // namespace
}  // namespace base_logging

BASE_FLAG(std::string, procfs_prefix, "", "base/proc_maps",
          "string to prepend to /proc filenames opened via OpenProcFile")
    .OnUpdate(base_logging::OnProcfsPrefixUpdate);

namespace base_logging {
namespace {

// Constant-initialized, so an update callback that runs during static initialization finds the
// lock ready.
ABSL_CONST_INIT absl::base_internal::SpinLock g_prefix_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// The copy of `procfs_prefix`, made on first update and never freed.
std::string* g_procfs_prefix = nullptr;

void OnProcfsPrefixUpdate() {
  // The flag is read before the lock is taken, and after the swap `value` holds the old text,
  // which is freed once the lock is released.
  std::string value = absl::GetFlag(FLAGS_procfs_prefix);
  g_prefix_lock.Lock();
  if (g_procfs_prefix == nullptr) g_procfs_prefix = new std::string;
  g_procfs_prefix->swap(value);
  g_prefix_lock.Unlock();
}

// Returns a copy, so the caller can use it without the lock while an update swaps the text. Empty
// until the first update.
std::string ProcfsPrefix() {
  g_prefix_lock.Lock();
  std::string prefix = g_procfs_prefix == nullptr ? std::string() : *g_procfs_prefix;
  g_prefix_lock.Unlock();
  return prefix;
}

// Parses one maps line (zero-terminated, written over in place):
// "start-end flags offset major:minor inode   path".
bool ParseMapsLine(char* line, uint64_t* start, uint64_t* end, char** flags, uint64_t* offset,
                   int64_t* inode, char** filename, uint64_t* dev) {
  char* p = line;
  char* q = nullptr;
  *start = std::strtoull(p, &q, 16);
  // `q == p` means that no digits were read; the same test guards each number below.
  if (q == p || *q != '-') return false;
  p = q + 1;
  *end = std::strtoull(p, &q, 16);
  if (q == p || *q != ' ') return false;
  p = q + 1;
  // Stops at a zero, so a line that ends early is never read past its end.
  for (int i = 0; i < 4; ++i) {
    if (p[i] == '\0' || p[i] == ' ') return false;
  }
  if (p[4] != ' ') return false;
  *flags = p;
  p[4] = '\0';
  p += 5;
  *offset = std::strtoull(p, &q, 16);
  if (q == p || *q != ' ') return false;
  p = q + 1;
  const uint64_t major = std::strtoull(p, &q, 16);
  if (q == p || *q != ':') return false;
  p = q + 1;
  const uint64_t minor = std::strtoull(p, &q, 16);
  if (q == p || *q != ' ') return false;
  *dev = major * 256 + minor;
  p = q + 1;
  *inode = std::strtoll(p, &q, 10);
  if (q == p || (*q != ' ' && *q != '\0')) return false;
  p = q;
  while (*p == ' ') ++p;
  *filename = p;
  return true;
}

}  // namespace

// The prefix is joined as it is, with no separator added: "/tmp/x" and "/proc/self/maps" give
// "/tmp/x/proc/self/maps". The caller closes the descriptor; it is negative on failure.
int OpenProcFile(const std::string& path) {
  const std::string full = ProcfsPrefix() + path;
  return open(full.c_str(), O_RDONLY | O_CLOEXEC);
}

ProcMapsIterator::ProcMapsIterator(pid_t pid) { Init(pid, nullptr); }

ProcMapsIterator::ProcMapsIterator(pid_t pid, Buffer* buffer) { Init(pid, buffer); }

ProcMapsIterator::~ProcMapsIterator() {
  if (fd_ >= 0) close(fd_);
  if (owns_buffer_) delete buffer_;
}

// Also restarts a used iterator, so it reads `fd_`, `owns_buffer_` and `buffer_` before setting
// them. A null `buffer` makes the iterator allocate and own one.
void ProcMapsIterator::Init(pid_t pid, Buffer* buffer) {
  if (fd_ >= 0) close(fd_);
  if (owns_buffer_ && buffer_ != buffer) delete buffer_;
  owns_buffer_ = buffer == nullptr;
  buffer_ = buffer != nullptr ? buffer : new Buffer;
  pid_ = pid;
  const std::string path =
      pid == 0 || pid == getpid() ? std::string("/proc/self/maps") : absl::StrCat("/proc/", pid, "/maps");
  fd_ = OpenProcFile(path);
  current_line_ = buffer_->buf;
  data_end_ = buffer_->buf;
  line_ = buffer_->buf;
  current_line_[0] = '\0';
  at_eof_ = fd_ < 0;
  skipping_ = false;
}

bool ProcMapsIterator::Valid() const { return fd_ >= 0; }

// Appends to the buffer until a newline arrives, the buffer is full or the file ends; a read error
// counts as the end. Returns whether unconsumed bytes remain.
bool ProcMapsIterator::Fill() {
  // One byte stays free for the zero that ends the last line.
  char* const limit = buffer_->buf + kBufSize - 1;
  while (!at_eof_ && data_end_ < limit) {
    const ssize_t n = read(fd_, data_end_, static_cast<size_t>(limit - data_end_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      at_eof_ = true;
      break;
    }
    data_end_ += n;
    if (std::memchr(data_end_ - n, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  return data_end_ > line_;
}

// Unconsumed bytes lie between `line_` and `data_end_`. Each round returns a line, or drops or
// moves bytes and reads more.
bool ProcMapsIterator::NextLine() {
  if (fd_ < 0) return false;
  for (;;) {
    char* const newline =
        static_cast<char*>(std::memchr(line_, '\n', static_cast<size_t>(data_end_ - line_)));
    if (skipping_) {
      if (newline != nullptr) {
        line_ = newline + 1;
        skipping_ = false;
      } else {
        // All buffered bytes belong to the overlong line, so the whole buffer is reused.
        line_ = data_end_ = buffer_->buf;
        if (!Fill()) return false;
      }
      continue;
    }
    if (newline != nullptr) {
      *newline = '\0';
      current_line_ = line_;
      line_ = newline + 1;
      return true;
    }
    const size_t pending = static_cast<size_t>(data_end_ - line_);
    // The last line may lack a newline; it is returned once, then `pending` is 0.
    if (at_eof_) {
      if (pending == 0) return false;
      *data_end_ = '\0';
      current_line_ = line_;
      line_ = data_end_;
      return true;
    }
    // A line of exactly kBufSize - 1 characters comes here too: it is returned whole, and the skip
    // then drops just its newline.
    if (pending == kBufSize - 1) {
      // A line longer than the buffer: keep what fits, drop the rest.
      *data_end_ = '\0';
      current_line_ = line_;
      line_ = data_end_;
      skipping_ = true;
      return true;
    }
    // Moving the partial line to the front makes room for Fill. Its result can be ignored, since
    // the next round sees either new bytes or `at_eof_`.
    std::memmove(buffer_->buf, line_, pending);
    line_ = buffer_->buf;
    data_end_ = buffer_->buf + pending;
    Fill();
  }
}

bool ProcMapsIterator::Next(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset,
                            int64_t* inode, char** filename) {
  return NextExt(start, end, flags, offset, inode, filename, nullptr);
}

bool ProcMapsIterator::NextExt(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset,
                               int64_t* inode, char** filename, uint64_t* dev) {
  uint64_t s, e, o, d;
  int64_t i;
  char* f;
  char* name;
  while (NextLine()) {
    // Lines that don't parse are passed over. Parsing into locals leaves the caller's outputs
    // untouched unless a line succeeds.
    if (!ParseMapsLine(current_line_, &s, &e, &f, &o, &i, &name, &d)) continue;
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    if (flags != nullptr) *flags = f;
    if (offset != nullptr) *offset = o;
    if (inode != nullptr) *inode = i;
    if (filename != nullptr) *filename = name;
    if (dev != nullptr) *dev = d;
    return true;
  }
  return false;
}

int ProcMapsIterator::FormatLine(char* buffer, int bufsize, uint64_t start, uint64_t end,
                                 const char* flags, uint64_t offset, int64_t inode,
                                 const char* filename, uint64_t dev) {
  if (buffer == nullptr || bufsize <= 0) return 0;
  // Each of these shows that the next index is still inside the string, so a short `flags` isn't
  // read past its zero.
  const bool has0 = flags != nullptr && flags[0] != '\0';
  const bool has1 = has0 && flags[1] != '\0';
  const bool has2 = has1 && flags[2] != '\0';
  const char r = flags != nullptr && flags[0] == 'r' ? 'r' : '-';
  const char w = has0 && flags[1] == 'w' ? 'w' : '-';
  const char x = has1 && flags[2] == 'x' ? 'x' : '-';
  const char p = has2 && flags[3] != 'p' ? '-' : 'p';
  // `dev` is split as the parser joins it: 08:01 is 8 * 256 + 1 = 2049, and 2049 / 256 = 8, 2049 %
  // 256 = 1.
  const int n = absl::SNPrintF(buffer, static_cast<size_t>(bufsize),
                               "%08x-%08x %c%c%c%c %08x %02x:%02x %-11d %s\n", start, end, r, w,
                               x, p, offset, dev / 256, dev % 256, inode,
                               filename == nullptr ? "" : filename);
  // SNPrintF returns the full length even when it cuts the text, so `n == bufsize` already means a
  // cut line. That gives 0, though the buffer has been written to.
  return n >= 0 && n < bufsize ? n : 0;
}

}  // namespace base_logging
