#ifndef CORVA_BASE_LOG_SINK_H_
#define CORVA_BASE_LOG_SINK_H_

// The record of one log message and the sinks that receive records.
//
// A LogMessage (base/logging.h) fills one LogMessageData while its line is
// collected and hands it, when it is written, to the message's own extra
// sinks and to the process-wide sinks registered with AddLogSink. A sink
// sees the file names, line, severity, verbosity, timestamp, thread id and
// the text without prefix; the record lives only for the call of Send.

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/container/inlined_vector.h"
#include "absl/time/time.h"

class LogSink;

namespace base_logging {

// The room for the text of one message; longer text is cut, unmarked.
constexpr size_t kLogMessageBufferSize = 15000;

namespace internal {

// A stream buffer over a fixed array. A bulk write copies what still fits
// and reports how much it copied; a single character that does not fit is
// refused. Either way the stream then goes bad and drops the rest, so a long
// message is cut without any allocation.
class SpanStreambuf : public std::streambuf {
 public:
  SpanStreambuf(char* begin, size_t size) { setp(begin, begin + size); }
  ~SpanStreambuf() override;

  // Bytes written so far.
  size_t used() const { return static_cast<size_t>(pptr() - pbase()); }
  // Empties the buffer.
  void Reset();

  // Copies what fits of [s, s + n); returns the number of bytes copied.
  size_t Append(const char* s, size_t n) {
    char* const p = pptr();
    const size_t room = static_cast<size_t>(epptr() - p);
    const size_t copied = n < room ? n : room;
    // Most pieces of a message are a few bytes: copied in place, as two
    // words that may overlap, rather than through a call.
    if (copied >= 8 && copied <= 16) {
      uint64_t head, tail;
      __builtin_memcpy(&head, s, 8);
      __builtin_memcpy(&tail, s + copied - 8, 8);
      __builtin_memcpy(p, &head, 8);
      __builtin_memcpy(p + copied - 8, &tail, 8);
    } else if (copied >= 4 && copied < 8) {
      uint32_t head, tail;
      __builtin_memcpy(&head, s, 4);
      __builtin_memcpy(&tail, s + copied - 4, 4);
      __builtin_memcpy(p, &head, 4);
      __builtin_memcpy(p + copied - 4, &tail, 4);
    } else if (copied < 4) {
      for (size_t i = 0; i < copied; ++i) p[i] = s[i];
    } else {
      __builtin_memcpy(p, s, copied);
    }
    pbump(static_cast<int>(copied));
    return copied;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
};

}  // namespace internal

// The message stream. A standard output stream over the record's text
// buffer, with the flags showbase and boolalpha set and the classic "C"
// locale; it formats exactly as std::ostream does. Strings, characters,
// booleans and numbers in the default decimal and floating-point notation
// (no field width, no sign or base flags) are written straight into the
// buffer, without the stream's per-insertion machinery; everything else
// goes through std::ostream.
class LogStream : public std::ostream {
 public:
  explicit LogStream(internal::SpanStreambuf* buf) : std::ostream(buf), buf_(buf) {}

  // The fast insertions, used by operator<< below. A null C string is
  // written as "(null)".
  void Insert(const char* s);
  void Insert(const std::string& s);
  void Insert(std::string_view s);
  void Insert(char c);
  void Insert(signed char c) { Insert(static_cast<char>(c)); }
  void Insert(unsigned char c) { Insert(static_cast<char>(c)); }
  void Insert(bool v);
  void Insert(short v);
  void Insert(unsigned short v);
  void Insert(int v);
  void Insert(unsigned int v);
  void Insert(long v);
  void Insert(unsigned long v);
  void Insert(long long v);
  void Insert(unsigned long long v);
  void Insert(float v);
  void Insert(double v);

  // Whether the stream holds nothing of its own beyond what a reused record
  // resets by hand (state, exceptions, flags, precision, width, fill):
  // its locale is `locale`, its buffer `buf`, it is tied to nothing, and no
  // callback, iword or pword was ever set. False where that cannot be told
  // (a standard library other than libstdc++).
  bool HoldsNoOtherState(const std::locale& locale, const std::streambuf* buf) const;

 private:
  // Whether a value may bypass std::ostream: the stream is good and no
  // field width is pending.
  bool Plain() const { return rdstate() == std::ios_base::goodbit && width() == 0; }
  // Whether integers are written in plain decimal.
  bool PlainDecimal() const {
    const fmtflags f = flags();
    const fmtflags base = f & basefield;
    return Plain() && base != oct && base != hex && (f & showpos) == 0;
  }
  // Whether doubles are written as printf's "%g" would.
  bool PlainDouble() const {
    return Plain() && (flags() & (floatfield | uppercase | showpos | showpoint)) == 0 &&
           precision() >= 0 && precision() <= 40;
  }
  // Appends the bytes, or as many as fit (the stream then goes bad). Only
  // while Plain().
  void Write(const char* s, size_t n);
  void WriteSigned(long long v);
  void WriteUnsigned(unsigned long long v);
  void WriteDouble(double v);

  internal::SpanStreambuf* buf_;
};

namespace internal {

// The types LogStream inserts itself: exactly these, so that a type that
// merely converts to one of them keeps its own operator<<.
template <typename T>
struct IsLogStreamType
    : std::bool_constant<std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                         std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                         std::is_same_v<T, unsigned char> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, short> || std::is_same_v<T, unsigned short> ||
                         std::is_same_v<T, int> || std::is_same_v<T, unsigned int> ||
                         std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
                         std::is_same_v<T, long long> ||
                         std::is_same_v<T, unsigned long long> || std::is_same_v<T, float> ||
                         std::is_same_v<T, double>> {};
template <size_t N>
struct IsLogStreamType<char[N]> : std::true_type {};
template <size_t N>
struct IsLogStreamType<const char[N]> : std::true_type {};

}  // namespace internal

template <typename T, std::enable_if_t<internal::IsLogStreamType<T>::value, int> = 0>
LogStream& operator<<(LogStream& stream, const T& value) {
  if constexpr (std::is_array_v<T>) {
    // A literal's length is known where it is written.
    stream.Insert(std::string_view(static_cast<const char*>(value)));
  } else {
    stream.Insert(value);
  }
  return stream;
}

}  // namespace base_logging

// One message's record. Owned by its LogMessage; not copyable.
struct LogMessageData {
  LogMessageData();
  LogMessageData(const LogMessageData&) = delete;
  LogMessageData& operator=(const LogMessageData&) = delete;

  // The prefix (when `prefix` is set) followed by the text; no newline.
  std::string ToString() const;

  // Back to the state of a new record, for the next message: the stream
  // formats as a newly built one. Only for a record whose stream holds no
  // other state (HoldsNoOtherState): such a record is not kept for reuse.
  void Reset();

  // The file name as the log site passed it (not copied: sites pass
  // literals) and the part after its last '/' or '\'.
  std::string_view full_filename;
  std::string_view base_filename;
  int line = 0;
  // Whether the written line gets the prefix.
  bool prefix = true;
  // base_logging::INFO .. FATAL.
  int severity = 0;
  // The level of a verbose-log message; -1 for none.
  int verbosity = -1;
  absl::Time timestamp;
  // The kernel's id of the thread that made the message.
  uint32_t tid = 0;
  // The collected text, without prefix and newline; set when the message
  // is written.
  std::string_view text;
  bool flushed = false;
  // The first FATAL message of the process.
  bool first_fatal = false;
  // A FATAL message that ends the process with _exit(1), without a trace.
  bool fail_quietly = false;
  // Append the text of the saved errno when written.
  bool is_perror = false;
  absl::InlinedVector<LogSink*, 16> extra_sinks;
  // Deliver to the extra sinks only.
  bool extra_sinks_only = false;
  char text_buffer[base_logging::kLogMessageBufferSize];

  // The message stream over text_buffer (showbase and boolalpha set, the
  // classic "C" locale).
  base_logging::internal::SpanStreambuf streambuf;
  base_logging::LogStream stream;

 private:
  // The message stream's locale and flags.
  void SetUpStream();
};

// Receives the records of written messages. Send may be called from any
// thread, also from several at once; a sink registered with AddLogSink must
// be thread-safe.
//
// What Send may do:
// - log: a message that a global sink logs from within Send goes to
//   standard error as bare text (no prefix, no newline) and to no sink, not
//   even an extra sink it names with ToSinkAlso; one it sends with
//   ToSinkOnly goes to that sink alone. A message that an extra sink logs
//   is an ordinary message, unless the extra sink is served inside a
//   global sink's Send (that sink's message sent with ToSinkOnly): then it
//   too goes to standard error as bare text;
// - add or remove global sinks, itself included: from a global sink's Send
//   the change is queued and made once the message has been through every
//   global sink (see AddLogSink);
// - throw: what it throws goes no further. One bare line on standard
//   error says so ("ERROR: a log sink threw an exception", with ": " and
//   what() for a std::exception): its control characters are written as
//   blanks, bytes 0x80-0xFF stay as they are, and a line longer than 511
//   bytes is cut there, which may split a UTF-8 sequence. The message
//   still goes to every later sink, is sent once, and a FATAL one still
//   ends the process after its sinks. Logging never throws and never ends
//   the process because of a sink.
// What it must not do, as a global sink's Send holds the list's lock
// shared, and a thread waiting to add or remove a sink holds back every
// message that reaches the global sinks after it:
// - wait for a thread that adds or removes global sinks (RemoveLogSink
//   waits for every Send of a global sink in progress), for another
//   thread's message to the global sinks, or for a lock that a thread may
//   hold while it logs;
// - call any verbose-level setter (SetGlobalVLogLevel, SetVLOGLevel, a
//   write of the flag `v` or `vmodule`), also not with a level it read as
//   in force (base/vlog_is_on.h): a setter may have to wait for the run of
//   a verbose-level update callback, which may be this Send's own caller
//   (a message the callback logs), or wait for this Send (a message the
//   callback logs waits for every Send in progress while a thread waits to
//   add or remove a global sink);
// - suspend its thread's execution context (an ExecutionContext's Yield):
//   the thread would stay inside the sinks, still holding the list;
// - end its thread (pthread_exit, cancellation): a message's end does not
//   throw, so the process ends (std::terminate).
//
// Signal handlers: LOG, PLOG, VLOG, CHECK and the message classes are not
// async-signal-safe, and a signal handler must not use them. A message
// allocates, formats into standard streams and strings and writes through
// stdio, so a handler's message may wait for a lock its own interrupted
// thread holds (the allocator's, standard error's stream lock, a sink's
// own) or enter a sink its thread is inside. A handler may write with the
// raw log (ABSL_RAW_LOG, see base/logging.h). It must not add or remove
// global sinks.
//
// A thread counts as inside the global sinks, or as changing them, from
// before it asks for the list's lock until after it has let go of it, so a
// message that its thread writes meanwhile (a sink's, or one an allocator
// hook or an operator<< writes) never asks for the list again: inside the
// sinks it goes to standard error as bare text, while the thread changes
// them it skips the global sinks.
//
// fork(): a child's message carries the child's own thread id, and waits
// for no lock of the log that another thread of the parent may have held
// at the fork, but two:
// - the global sinks' list. Its lock stays with the threads that held it
//   or waited for it at the fork, which the child does not have:
//   - when a thread was adding or removing a global sink (or waiting to),
//     every message of the child that reaches the global sinks (one that
//     is not sent to extra sinks only, while a global sink is registered)
//     blocks for ever, and so does every change of them;
//   - when a thread was inside the global sinks (a message on its way
//     through them, or waiting for the list to get there), every change of
//     the global sinks in the child blocks for ever, also one asked for
//     from a global sink's Send; messages go on;
// - the time-zone library's lock, when a thread was looking up the zone of
//   a value of TZ (or LOCALTIME) that the process had not seen: then a
//   child's message that needs the zone of a value not kept before the
//   fork (its own TZ, when that was the value being looked up) blocks for
//   ever (see the prefix's zone in base/logging.h).
// What else a child may wait for (a FATAL message's stack dump, the C++
// library's locale lock) is in base/logging.h.
class LogSink {
 public:
  virtual ~LogSink();
  virtual void Send(const LogMessageData& data) = 0;
  // Blocks until what Send accepted has reached its destination; the
  // default does nothing. The library never calls it: a sink's owner does,
  // on any thread, as its own contract with the sink says.
  virtual void WaitTillSent();
};

namespace base_logging {

// Registers `sink` for every message that reaches the global sinks from
// now on, after the sinks registered before it. A message whose extra
// sinks are being served meanwhile (on any thread: also when an extra
// sink's Send adds it) reaches it too. The sink is not owned; remove it
// before it dies. Thread-safe.
//
// Called from a global sink's Send, it returns at once: the sink is added
// once the message being sent has been through every global sink, before
// that thread's next message, and before any change that another thread
// starts after this call returned. When there is no memory for the list to
// grow then, the queued changes (removals asked for from Send too) wait
// for the next thread that changes the list, or for that thread's next
// message that reaches the global sinks.
void AddLogSink(LogSink* sink);

// Removes the first registration of `sink`; no registration: nothing
// happens. When it returns, that registration is gone (the sink is still
// registered only if it was registered twice, or someone has added it
// since) and no thread is inside its Send through the registry.
// Thread-safe.
//
// Called from a global sink's Send (a sink that removes itself, say), it
// returns at once: the removal is made once the message being sent has
// been through every global sink, before that thread's next message, and
// before any change that another thread starts after this call returned.
// Until then other threads may still reach the sink, so it must stay
// alive.
void RemoveLogSink(LogSink* sink);

}  // namespace base_logging

#endif  // CORVA_BASE_LOG_SINK_H_
