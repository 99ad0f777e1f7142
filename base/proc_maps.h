#ifndef CORVA_BASE_PROC_MAPS_H_
#define CORVA_BASE_PROC_MAPS_H_

// The memory mappings of a process, read from /proc/<pid>/maps (for the
// calling process /proc/self/maps), under the prefix that the flag
// `procfs_prefix` gives to every /proc file this library opens.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace base_logging {

// Opens `path` (a /proc file name such as "/proc/self/maps") with the flag
// `procfs_prefix` in front, read-only. Returns the descriptor or -1 (errno
// set).
int OpenProcFile(const std::string& path);

// Steps through the mappings one line at a time. The texts it returns
// (flags, file name) point into its line buffer and stay valid until the
// next step. Not thread-safe; one iterator per thread.
class ProcMapsIterator {
 public:
  // Room for one line; a longer line's file name is cut to what fits.
  static constexpr size_t kBufSize = 1284;
  struct Buffer {
    char buf[kBufSize];
  };

  // The mappings of process `pid` (0: the calling process), read into a
  // buffer of the iterator's own or into `buffer` (not owned; must outlive
  // the iterator; null: the iterator's own).
  explicit ProcMapsIterator(pid_t pid);
  ProcMapsIterator(pid_t pid, Buffer* buffer);
  ProcMapsIterator(const ProcMapsIterator&) = delete;
  ProcMapsIterator& operator=(const ProcMapsIterator&) = delete;
  ~ProcMapsIterator();

  // Starts over for `pid` with `buffer` as in the constructors.
  void Init(pid_t pid, Buffer* buffer);

  // Whether the maps file could be opened.
  bool Valid() const;

  pid_t pid() const { return pid_; }

  // Steps to the next mapping; false at the end (or when not Valid). Every
  // out-parameter may be null. `flags` is the four permission letters
  // ("r-xp"), `filename` the mapped file's path or an empty string.
  // Malformed lines are skipped.
  bool Next(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset, int64_t* inode,
            char** filename);
  // Also gives the device number (major * 256 + minor).
  bool NextExt(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset, int64_t* inode,
               char** filename, uint64_t* dev);

  // Formats one mapping as a maps line:
  // "%08x-%08x %c%c%c%c %08x %02x:%02x %-11d %s\n". Permission letters: r
  // when flags[0] is 'r', w when flags[1] is 'w', x when flags[2] is 'x',
  // else '-', and p unless all of flags[0..2] are set and flags[3] is not
  // 'p' (null or short flags read as "---p"). Returns the length written,
  // or 0 when it does not fit in `bufsize` (with its terminating zero).
  static int FormatLine(char* buffer, int bufsize, uint64_t start, uint64_t end,
                        const char* flags, uint64_t offset, int64_t inode, const char* filename,
                        uint64_t dev);

 private:
  // Makes current_line_ the next line (zero-terminated in place; cut to
  // the buffer when longer); false at the end of the file.
  bool NextLine();
  bool Fill();

  pid_t pid_ = 0;
  int fd_ = -1;
  Buffer* buffer_ = nullptr;
  bool owns_buffer_ = false;
  // The line last returned by NextLine (zero-terminated in the buffer);
  // the unread data in the buffer is [line_, data_end_).
  char* current_line_ = nullptr;
  char* data_end_ = nullptr;
  char* line_ = nullptr;
  bool at_eof_ = false;
  // The rest of an over-long line is being dropped.
  bool skipping_ = false;
};

}  // namespace base_logging

#endif  // CORVA_BASE_PROC_MAPS_H_
