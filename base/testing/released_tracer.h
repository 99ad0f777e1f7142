#ifndef CORVA_BASE_TESTING_RELEASED_TRACER_H_
#define CORVA_BASE_TESTING_RELEASED_TRACER_H_

// A tracer for tests whose last release deletes it (its Recycle sets the
// release word), as a pooling or one-shot implementation would; it counts
// its deletions when given a counter. Make it with a new-expression and
// hand it to a context; the context's last release frees it.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/tracer.h"

namespace base_testing {

class ReleasedTracer : public base::Tracer {
 public:
  // `deleted` (may be null) is incremented by the destructor; it must
  // outlive the tracer.
  explicit ReleasedTracer(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~ReleasedTracer() override {
    if (deleted_ != nullptr) deleted_->fetch_add(1);
  }

  void Annotate(std::string_view) override {}
  void AnnotateKeyValue(std::string_view, std::string_view) override {}
  void SetOperationName(std::string_view) override {}
  void SetPeer(std::string_view) override {}
  std::string OperationName() const override { return std::string(); }
  void SetStatusCode(int) override {}
  std::string Summary() const override { return std::string(); }
  int64_t EventCount() const override { return 0; }
  void Start(uint64_t) override {}
  void AddEvent(int, int64_t, std::string_view) override {}
  void Recycle() override { set_release_word(1); }
  void AnnotateInt(std::string_view, int64_t) override {}
  void AddChild(uint64_t, uint64_t, uint64_t) override {}
  void AddTiming(std::string_view, double) override {}
  void Finish() override {}

 private:
  std::atomic<int>* const deleted_;
};

}  // namespace base_testing

#endif  // CORVA_BASE_TESTING_RELEASED_TRACER_H_
