#include "base/per_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "base/dynamic_annotations.h"
#include "base/logging_internal.h"

namespace {

constexpr int kMaxDestructorPasses = 4;

// Guards `next_free_key` and `destructors`.
ABSL_CONST_INIT absl::base_internal::SpinLock key_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
int next_free_key = 1;
PerThreadDestructor destructors[kPerThreadSlots] = {};

// The thread's static slot array. Plain data, so the C++ runtime registers
// no destructor for it and it stays valid while the pthread key's
// destructor runs at thread end.
thread_local uintptr_t thread_slots[kPerThreadSlots];

constexpr long TLS_OUT_OF_INDEXES = -1;

// The process-wide pthread key whose value is the thread's slot array (the
// static one, or a slow-path one). Installed once by compare-exchange from
// -1; its destructor runs the slot destructors of every ending thread.
std::atomic<long> tls_key{TLS_OUT_OF_INDEXES};

void ThreadDetach(void* value) { RunPerThreadDestructors(static_cast<uintptr_t*>(value)); }

pthread_key_t TlsKey() {
  const long installed = tls_key.load(std::memory_order_acquire);
  if (ABSL_PREDICT_TRUE(installed != TLS_OUT_OF_INDEXES)) {
    return static_cast<pthread_key_t>(installed);
  }
  pthread_key_t new_key;
  const long key = pthread_key_create(&new_key, &ThreadDetach) == 0 ? static_cast<long>(new_key)
                                                                    : TLS_OUT_OF_INDEXES;
  ABSL_RAW_CHECK(key != TLS_OUT_OF_INDEXES, "no pthread key left for per-thread data");
  long expected = TLS_OUT_OF_INDEXES;
  if (tls_key.compare_exchange_strong(expected, static_cast<long>(new_key),
                                      std::memory_order_acq_rel)) {
    return new_key;
  }
  // Another thread installed its key first.
  pthread_key_delete(new_key);
  return static_cast<pthread_key_t>(expected);
}

bool HasTlsKey() { return tls_key.load(std::memory_order_acquire) != TLS_OUT_OF_INDEXES; }

bool SetSlowPathTLS(uintptr_t* data) {
  return data != nullptr && pthread_setspecific(TlsKey(), data) == 0;
}

// The key exists from load on.
const bool tls_key_allocated_at_load = (TlsKey(), true);

// The slow-path cache: all entry keys zero at load.
PerThreadCacheEntry stack_page_cache[kPerThreadCacheGroups][kPerThreadCacheGroupSize];

std::atomic<uintptr_t>* EntryKey(PerThreadCacheEntry* entry) {
  static_assert(sizeof(std::atomic<uintptr_t>) == sizeof(uintptr_t), "atomic word layout");
  return reinterpret_cast<std::atomic<uintptr_t>*>(&entry->stack_page);
}

// The process-detach pass: the thread that unloads the library (or exits
// the process) runs its slot destructors too; the pthread key serves only
// threads that end.
__attribute__((destructor)) void ProcessDetach() { RunCurrentThreadDestructors(); }

}  // namespace

void AllocatePerThreadKey(PerThreadKey* key, PerThreadDestructor destructor) {
  absl::base_internal::SpinLockHolder lock(&key_lock);
  if (*key != 0) return;
  ABSL_RAW_CHECK(next_free_key < kPerThreadSlots, "too many PerThread keys in use");
  destructors[next_free_key] = destructor;
  *key = static_cast<PerThreadKey>(next_free_key * sizeof(uintptr_t));
  ++next_free_key;
}

uintptr_t* InitPerThreadData() {
  thread_slots[0] = reinterpret_cast<uintptr_t>(thread_slots);
  pthread_setspecific(TlsKey(), thread_slots);
  return thread_slots;
}

uintptr_t* PerThread::Data() {
  if (ABSL_PREDICT_FALSE(thread_slots[0] == 0)) return InitPerThreadData();
  return thread_slots;
}

uintptr_t* PerThread::DataIfPresent() { return thread_slots[0] == 0 ? nullptr : thread_slots; }

void RunPerThreadDestructors(uintptr_t* data) {
  if (data == nullptr) return;
  const pthread_key_t key = TlsKey();
  // Destructors that use per-thread data still find this array.
  pthread_setspecific(key, data);
  bool ran = true;
  for (int pass = 0; ran && pass < kMaxDestructorPasses; ++pass) {
    // A snapshot per pass: a destructor may allocate a key and fill its
    // slot (the first thread-exit callback of the process, say), which the
    // next pass then serves.
    PerThreadDestructor snapshot[kPerThreadSlots];
    {
      absl::base_internal::SpinLockHolder lock(&key_lock);
      std::memcpy(snapshot, destructors, sizeof(snapshot));
    }
    ran = false;
    for (int i = 1; i < kPerThreadSlots; ++i) {
      const uintptr_t value = data[i];
      if (value == 0 || snapshot[i] == nullptr) continue;
      data[i] = 0;
      try {
        snapshot[i](reinterpret_cast<void*>(value));
      } catch (...) {
        base_logging::internal::ReportCallbackException("a per-thread data destructor");
      }
      ran = true;
    }
  }
  // What the last pass left (slots filled again, thread-exit callbacks
  // added) is dropped: no destructor runs for it, and a later use of the
  // slots on this thread (another library's pthread-key destructor, say)
  // finds them empty rather than serving the values again.
  std::fill(data + 1, data + kPerThreadSlots, 0);
  pthread_setspecific(key, nullptr);
  // A later use on this thread sets it up afresh.
  thread_slots[0] = 0;
}

void RunCurrentThreadDestructors() {
  if (!HasTlsKey()) return;
  RunPerThreadDestructors(static_cast<uintptr_t*>(pthread_getspecific(TlsKey())));
}

PerThreadCacheEntry* PerThreadCacheGroup(uintptr_t stack_page) {
  PerThreadCacheEntry* row = stack_page_cache[stack_page % kPerThreadCacheGroups];
  return row + ((stack_page / kPerThreadCacheGroups) % (kPerThreadCacheGroupSize / 4)) * 4;
}

uintptr_t* GetSlowPathPerThreadData(bool create, int start, uintptr_t stack_page,
                                    PerThreadCacheEntry* group) {
  for (int i = start; i < 4; ++i) {
    if (EntryKey(&group[i])->load(std::memory_order_acquire) == stack_page) return group[i].data;
  }
  const pthread_key_t key = TlsKey();
  PerThreadCacheEntry* free_entry = nullptr;
  for (int i = 0; i < 4; ++i) {
    if (EntryKey(&group[i])->load(std::memory_order_relaxed) == 0) {
      free_entry = &group[i];
      break;
    }
  }
  uintptr_t* data = static_cast<uintptr_t*>(pthread_getspecific(key));
  if (data == nullptr && create) {
    // Never freed: cache entries may keep pointing at it.
    data = static_cast<uintptr_t*>(std::calloc(kPerThreadSlots, sizeof(uintptr_t)));
    ABSL_RAW_CHECK(SetSlowPathTLS(data), "cannot store the slow-path per-thread data");
  }
  const uintptr_t sp = stack_page;
  ABSL_RAW_CHECK(sp != 1, "PerThread can't tolerate using page frame 1 in a stack");
  if (free_entry != nullptr && data != nullptr) {
    uintptr_t expected = 0;
    if (EntryKey(free_entry)->compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      free_entry->data = data;
      EntryKey(free_entry)->store(stack_page, std::memory_order_release);
    }
  }
  return data;
}

namespace {

// The key of the slot that holds the head of the thread's exit-callback
// list; allocated on first use.
PerThreadKey thread_exit_callback_key = 0;

}  // namespace

void AddThreadExitCallback(ThreadExitCallback* record, void (*function)(void* argument)) {
  AllocatePerThreadKey(&thread_exit_callback_key, &RunThreadExitCallbacks);
  uintptr_t* data = PerThread::Data();
  const size_t index = PerThread::Index(thread_exit_callback_key);
  record->function = function;
  record->next = reinterpret_cast<ThreadExitCallback*>(data[index]);
  data[index] = reinterpret_cast<uintptr_t>(record);
  AnnotateLeakingObjectPtr(record->argument);
}

void RunThreadExitCallbacks(void* head) {
  ThreadExitCallback* record = static_cast<ThreadExitCallback*>(head);
  while (record != nullptr) {
    ThreadExitCallback* const next = record->next;
    void* const argument = record->argument;
    record->argument = nullptr;
    try {
      record->function(argument);
    } catch (...) {
      base_logging::internal::ReportCallbackException("a thread-exit callback");
    }
    record = next;
  }
}

namespace per_thread_internal {
int NextFreeKeyForTesting() {
  absl::base_internal::SpinLockHolder lock(&key_lock);
  return next_free_key;
}
}  // namespace per_thread_internal
