#ifndef CORVA_BASE_DYNAMIC_ANNOTATIONS_H_
#define CORVA_BASE_DYNAMIC_ANNOTATIONS_H_

// Hooks through which code tells race and leak checkers about its intent.
// They do nothing, except that under AddressSanitizer the leak hook tells
// LeakSanitizer to ignore the object; they are ordinary functions so that
// a checker can replace them. Thread-safe.

// `object` is deliberately never freed (a replaced table that readers may
// still hold, a thread-exit argument): a leak checker should not report it.
void AnnotateLeakingObjectPtr(const void* object);

// A benign race on `address` (`size` bytes), described by `description`.
void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address,
                             long size, const char* description);

// Reads and writes of the calling thread are (not) to be checked.
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);

// Whether the process runs under a checker that replaced these hooks: 0.
int RunningOnValgrind();

#endif  // CORVA_BASE_DYNAMIC_ANNOTATIONS_H_
