#include "base/dynamic_annotations.h"

void AnnotateLeakingObjectPtr(const void*) {}
void AnnotateBenignRaceSized(const char*, int, const volatile void*, long, const char*) {}
void AnnotateIgnoreReadsBegin(const char*, int) {}
void AnnotateIgnoreReadsEnd(const char*, int) {}
void AnnotateIgnoreWritesBegin(const char*, int) {}
void AnnotateIgnoreWritesEnd(const char*, int) {}
int RunningOnValgrind() { return 0; }
