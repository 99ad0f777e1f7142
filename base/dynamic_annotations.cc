#include "base/dynamic_annotations.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Under AddressSanitizer the leak hook tells LeakSanitizer about the
// object (and everything reachable only from it); otherwise every hook
// does nothing.
void AnnotateLeakingObjectPtr(const void* object) {
#if defined(__SANITIZE_ADDRESS__)
  if (object != nullptr) __lsan_ignore_object(object);
#else
  (void)object;
#endif
}

void AnnotateBenignRaceSized(const char*, int, const volatile void*, long, const char*) {}
void AnnotateIgnoreReadsBegin(const char*, int) {}
void AnnotateIgnoreReadsEnd(const char*, int) {}
void AnnotateIgnoreWritesBegin(const char*, int) {}
void AnnotateIgnoreWritesEnd(const char*, int) {}
int RunningOnValgrind() { return 0; }
