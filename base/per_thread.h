#ifndef CORVA_BASE_PER_THREAD_H_
#define CORVA_BASE_PER_THREAD_H_

// Per-thread data slots with destructors, and thread-exit callbacks built
// on one of them.
//
// Every thread has kPerThreadSlots pointer-sized slots. A key names one
// slot (it is the slot's byte offset) and is shared by all threads; it is
// handed out once per key variable by AllocatePerThreadKey together with
// the destructor of that slot. When a thread ends (any thread, also one the
// library did not create), every non-zero slot that has a destructor is
// cleared and its destructor called with the old value, in up to four
// passes (a destructor may fill slots again). After the last pass what is
// left is dropped: the array is emptied (slots without a destructor too)
// and detached from the thread, and no destructor runs for the dropped
// values. The thread that unloads the library or exits the process gets
// the same treatment then.
//
//   static PerThreadKey key;  // zero-initialized
//   AllocatePerThreadKey(&key, &DestroyMyData);
//   PerThread::Set(key, reinterpret_cast<uintptr_t>(new MyData));
//   MyData* data = reinterpret_cast<MyData*>(PerThread::Get(key));
//
// Slot destructors and thread-exit callbacks run on the ending thread with
// no lock of this library held. They may log, use slots (the array stays
// the thread's while they run), allocate keys, fill slots, add thread-exit
// callbacks (a slot too: the one that holds the thread's list) and make the
// thread's current context (base/tracecontext.h) anew. A pass serves the
// destructors as they were when it began (they are copied once a pass): a
// slot filled during a pass is served later in the same pass when its key
// was allocated before the pass began and the pass has not reached it yet,
// else by the next pass; so a slot whose key is allocated during a pass
// (the process's first thread-exit callback, added then) waits for the
// next pass. The fourth pass has no next pass: what is in the slots when
// it ends is dropped without its destructor. So a slot it fills after
// going by it (its own, say), or whose key it allocates, is never served,
// and a thread-exit callback added once it has gone by the list's slot
// does not run (its record stays the caller's; a current context made then
// is not destroyed). What one throws is reported on standard error
// ("ERROR: a thread-exit callback threw an exception", or "a per-thread
// data destructor") and the others still run.
//
// Code that uses the slots on the ending thread after the run (another
// library's pthread-key destructor):
// - through PerThread (the static array) finds a fresh, empty array, set
//   up anew and attached to the thread again, which the slots' pthread key
//   serves with up to four passes of its own. In each round of key
//   destructors the system serves the keys in the order of their numbers
//   (a new key gets the lowest free number), and the slots' key is made at
//   load. A key that comes before it (made before it, by a library loaded
//   earlier) is followed by the slots' key in the same round, which serves
//   the array then; after a key that comes after it (any key the program
//   makes later, unless it takes the number of a key deleted meanwhile)
//   the array is served in the system's next round. In the system's last
//   round
//   (PTHREAD_DESTRUCTOR_ITERATIONS, 4 here) there is no next round: a
//   value put into a slot then from a key that comes after the slots' key,
//   or an exit callback added then, is never destroyed or run;
// - through the stack-page cache (GetSlowPathPerThreadData) finds the same
//   slow-path array, emptied and no longer attached to the thread: what is
//   put there is never destroyed, and a later thread whose stack reuses
//   that stack page is served the same array, with what was left in it.
// A thread that uses a slow-path array and then the static array drops the
// slow-path array's values: the thread is then attached to the static
// array, and only that one is served when it ends.
//
// Thread-safety: slots belong to their thread and take no lock. Key
// allocation and the destructor table share one spin lock; destructors are
// called outside it.

#include <cstddef>
#include <cstdint>

// The number of slots per thread. Slot 0 is reserved (it marks the thread's
// array as set up), so at most kPerThreadSlots - 1 keys exist; asking for
// one more ends the process ("too many PerThread keys in use").
constexpr int kPerThreadSlots = 64;

// A key: the byte offset of its slot in a thread's slot array (slot index
// times the size of a slot). 0 means "not allocated yet".
typedef intptr_t PerThreadKey;

// Destructor of one slot; receives the slot's old value.
typedef void (*PerThreadDestructor)(void* value);

// Under the key lock: when `*key` is still 0, gives it the next free slot
// and records `destructor` for that slot; a key that is set is left alone,
// so racing callers get one slot.
void AllocatePerThreadKey(PerThreadKey* key, PerThreadDestructor destructor);

// Sets up the calling thread's slot array (idempotent) and returns it.
uintptr_t* InitPerThreadData();

// Runs the slot destructors of `data` (a thread's slot array, the static
// one or a slow-path one; null does nothing) in up to four passes, then
// zeroes every slot of `data` (what the fourth pass left is dropped) and
// detaches the array from the thread.
void RunPerThreadDestructors(uintptr_t* data);

// RunPerThreadDestructors for the calling thread's array, when it has one.
void RunCurrentThreadDestructors();

// Slot access for the calling thread.
class PerThread {
 public:
  // The calling thread's slot array, set up on first use.
  static uintptr_t* Data();
  // The array when the thread has one, else null; sets up nothing.
  static uintptr_t* DataIfPresent();

  static uintptr_t Get(PerThreadKey key) { return Data()[Index(key)]; }
  static void Set(PerThreadKey key, uintptr_t value) { Data()[Index(key)] = value; }

  static size_t Index(PerThreadKey key) { return static_cast<size_t>(key) / sizeof(uintptr_t); }
};

// ---- Slow path: slot arrays found through the stack page ----
//
// For code that cannot use the thread's static block, slot arrays are kept
// on the heap and found through a cache keyed by stack page number: 256
// groups of 16 entries (key 0 is free, 1 is being claimed).

struct PerThreadCacheEntry {
  uintptr_t stack_page;  // atomic; 0 free, 1 being claimed
  uintptr_t* data;
};
constexpr int kPerThreadCacheGroups = 256;
constexpr int kPerThreadCacheGroupSize = 16;

// The group of cache entries for `stack_page` (the caller's choice of
// group; any group works).
PerThreadCacheEntry* PerThreadCacheGroup(uintptr_t stack_page);

// Looks for `stack_page` among entries `start` to 3 of `group`; on a miss
// takes the calling thread's slow-path array (with `create`, allocating a
// zeroed one when the thread has none), claims a free entry of the group
// for it when there is one, and returns it (null without `create` when the
// thread has none). A stack page of 1 ends the process.
uintptr_t* GetSlowPathPerThreadData(bool create, int start, uintptr_t stack_page,
                                    PerThreadCacheEntry* group);

// ---- Thread-exit callbacks ----

// One registered callback; the caller owns the memory, which must stay
// valid until the callback has run (thread end).
struct ThreadExitCallback {
  ThreadExitCallback* next;
  void (*function)(void* argument);
  void* argument;
};

// Pushes `record` with `function` onto the calling thread's list; the
// caller fills `record->argument` first. Callbacks run when the thread
// ends, newest first, each with its argument; one added late in the
// fourth destructor pass is dropped and never runs (see above).
void AddThreadExitCallback(ThreadExitCallback* record, void (*function)(void* argument));

// Runs the list that starts at `head` (a ThreadExitCallback*), newest
// first; each record's argument is cleared before its function runs.
void RunThreadExitCallbacks(void* head);

namespace per_thread_internal {
// For tests: the number of keys handed out so far (slot 0 included).
int NextFreeKeyForTesting();
}  // namespace per_thread_internal

#endif  // CORVA_BASE_PER_THREAD_H_
