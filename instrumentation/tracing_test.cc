/*
 * Checks Tracer, its Trace handles and the thread announcements by comparing what reaches a
 * recorder with exact text and timestamps. The fixture joins a manual clock, a FakeRecorder and a
 * Tracer, so its time moves when a test advances it and not otherwise. A test typically flips the
 * two enable switches, opens a trace, ends it by Reset or by dropping the handle, and then reads
 * the recorder's lists. Log lines are compared through ScopedCapture, and a second, throwing
 * recorder shows which exceptions may leave a trace.
 */
#include "instrumentation/tracing.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "apps/varno/corva/proto/trace_event.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/logger.h"
#include "instrumentation/testing/capturing_provider.h"
#include "instrumentation/thread_identity.h"

namespace corva {
namespace {

using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Everything a recorder receives, in order, as text.
class FakeRecorder : public TraceRecorder {
 public:
  void RecordTraceEvent(const TraceEvent& event) override {
    // Stored by value, so a test can inspect the event long after this call has returned.
    events.push_back(event);
    calls.push_back(absl::StrCat(TraceEvent::Type_Name(event.type()), " ", event.id()));
  }
  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    calls.push_back(absl::StrCat("BeginField ", FieldEvent_Name(event), " ", id));
  }
  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    // StrCat writes a bool as 1 or 0: a cancelled trace with id 7 ends as "EndField
    // TOTAL_SYNC_TIME 1 7".
    calls.push_back(absl::StrCat("EndField ", FieldEvent_Name(event), " ", cancelled, " ", id));
  }
  // Full trace events; field-event calls leave no entry here, so an index into this list can
  // differ from the matching index into `calls`.
  std::vector<TraceEvent> events;
  // One line per call of any kind, which is what lets a test check the order between trace events
  // and field events.
  std::vector<std::string> calls;
};

// Flattens the arguments to "key=value" strings in their reported order, so that one matcher
// checks keys, values and order together.
std::vector<std::string> ArgsOf(const TraceEvent& event) {
  std::vector<std::string> args;
  for (const TraceEventArgument& arg : event.arg()) args.push_back(arg.key() + "=" + arg.value());
  return args;
}

// The clock starts at 1000000000 ns, so the tracer's start is 1 s, or 1000000 in microseconds.
// Both enable switches start off, and a test that wants output must turn them on.
class TracingTest : public ::testing::Test {
 protected:
  TracingTest()
      : clock_(TimePoint::FromNanos(1000000000)),
        recorder_(std::make_shared<FakeRecorder>()),
        tracer_(recorder_, &clock_) {}

  ManualSteadyClock clock_;
  // The sole strong reference to the recorder once the fixture is built, as the tracer holds it
  // weakly. Resetting this member therefore destroys the recorder under a live tracer.
  std::shared_ptr<FakeRecorder> recorder_;
  // Declared last: it is built from the two members above and is destroyed before the clock it
  // points to.
  Tracer tracer_;
};

TEST_F(TracingTest, NullOrDisabledTracerGivesAnEmptyHandle) {
  Trace none = TraceScope(nullptr, CORVA_LOCATION, "RunTask", {{"k", "v"}});
  EXPECT_FALSE(none);
  none.SetCancelled(true);
  none.AddArgs({{"a", "b"}});
  none.Reset();
  EXPECT_EQ(none.id(), 0u);

  // The switches are still off here, so both ways of opening a trace must give an empty handle and
  // leave the recorder untouched.
  EXPECT_FALSE(TraceScope(&tracer_, CORVA_LOCATION, "RunTask", {}));
  EXPECT_FALSE(tracer_.CreateFieldEventTrace(CORVA_LOCATION, TOTAL_SYNC_TIME, {}));
  EXPECT_THAT(recorder_->calls, IsEmpty());
}

TEST_F(TracingTest, TraceProducesBeginAndEndEvents) {
  tracer_.EnableTraceEvents();
  clock_.Advance(absl::Milliseconds(5));
  const Location where{"Schedule", "timer.cc", 110};
  Trace trace = TraceScope(&tracer_, where, "RunTask", {{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(trace);
  // Read before Reset, because an emptied handle reports id 0.
  const uint64_t id = trace.id();
  clock_.Advance(absl::Microseconds(12340));
  trace.Reset();

  EXPECT_THAT(recorder_->calls,
              ElementsAre(absl::StrCat("BEGIN ", id), absl::StrCat("END ", id)));
  // References into the vector hold as long as nothing more is recorded; another push_back could
  // move the elements.
  const TraceEvent& begin = recorder_->events[0];
  EXPECT_EQ(begin.name(), "RunTask");
  EXPECT_EQ(begin.location().file(), "timer.cc");
  EXPECT_EQ(begin.location().identifier(), "Schedule");
  EXPECT_EQ(begin.location().line(), 110);
  EXPECT_THAT(ArgsOf(begin), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(begin.thread_id(), CurrentThreadId());
  // Trace times count from the tracer's start: 5 ms after it is 5000, not 1005000.
  EXPECT_EQ(begin.wall_timestamp_usec(), 5000u);
  // Presence is checked apart from the value, since an unset field would read as 0 as well.
  EXPECT_TRUE(begin.has_cpu_timestamp_usec());
  EXPECT_EQ(begin.cpu_timestamp_usec(), 0u);
  EXPECT_FALSE(begin.has_parent_id());

  const TraceEvent& end = recorder_->events[1];
  // The end event is tied to its begin by the id, so name and location are not sent twice.
  EXPECT_FALSE(end.has_name());
  EXPECT_FALSE(end.has_location());
  EXPECT_THAT(ArgsOf(end), IsEmpty());
  EXPECT_EQ(end.wall_timestamp_usec(), 5000u + 12340u);
  EXPECT_EQ(end.cpu_timestamp_usec(), 0u);
}

TEST_F(TracingTest, IdsAreSharedAcrossTracersAndThreadAnnouncements) {
  Tracer other(recorder_, &clock_);
  tracer_.EnableTraceEvents();
  other.EnableTraceEvents();
  // The temporary handle dies at the end of this statement, so the trace has both begun and ended
  // before the next line runs.
  const uint64_t first = TraceScope(&tracer_, CORVA_LOCATION, "a", {}).id();
  const uint64_t second = TraceScope(&other, CORVA_LOCATION, "b", {}).id();
  // Thread id 0 stands for the tracer's own thread, so this is a single event that uses up a
  // single id.
  tracer_.RecordNewThread("T", 0, TimePoint());
  const uint64_t fourth = TraceScope(&tracer_, CORVA_LOCATION, "c", {}).id();
  // Ids start above 0, which keeps them distinct from the id of an empty handle.
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
  // Two finished traces left events 0 to 3, a begin and an end each, so the announcement is at
  // index 4.
  EXPECT_EQ(recorder_->events[4].id(), first + 2);  // the thread announcement
  EXPECT_EQ(fourth, first + 3);
}

TEST_F(TracingTest, ArgumentsAfterTheBeginGoToTheEnd) {
  tracer_.EnableTraceEvents();
  Trace trace = tracer_.CreateTrace(CORVA_LOCATION, "t", {{"pending", "1"}});
  trace.AddArgs({{"x", "1"}});  // pending list empty after the begin: becomes it
  trace.AddArgs({{"y", "2"}, {"z", "3"}});
  trace.Reset();
  ASSERT_THAT(recorder_->events, SizeIs(2));
  EXPECT_THAT(ArgsOf(recorder_->events[0]), ElementsAre("pending=1"));
  EXPECT_THAT(ArgsOf(recorder_->events[1]), ElementsAre("x=1", "y=2", "z=3"));
}

TEST_F(TracingTest, FieldEventTraceWithOnlyFieldEventsEnabled) {
  tracer_.SetFieldEventsEnabled(true);
  Trace trace = tracer_.CreateFieldEventTrace(CORVA_LOCATION, TOTAL_SYNC_TIME, {{"k", "v"}});
  ASSERT_TRUE(trace);
  const uint64_t id = trace.id();
  trace.SetCancelled(true);
  trace.Reset();
  // An unknown event still yields a live handle, but with trace events off it must cause no
  // recorder call at all.
  Trace unknown = tracer_.CreateFieldEventTrace(CORVA_LOCATION, UNKNOWN_FIELD_EVENT, {});
  EXPECT_TRUE(unknown);
  unknown.Reset();
  EXPECT_THAT(recorder_->calls, ElementsAre(absl::StrCat("BeginField TOTAL_SYNC_TIME ", id),
                                            absl::StrCat("EndField TOTAL_SYNC_TIME 1 ", id)));
}

TEST_F(TracingTest, FieldEventTraceIsNamedAfterItsEnumerator) {
  tracer_.EnableTraceEvents();
  tracer_.SetFieldEventsEnabled(true);
  Trace named = tracer_.CreateFieldEventTrace(CORVA_LOCATION, LIST_CHANGES_REQUEST, {});
  // The number 1 has no enumerator, so the trace carries a name that is present but empty.
  Trace unnamed = tracer_.CreateFieldEventTrace(CORVA_LOCATION, static_cast<FieldEvent>(1), {});
  const uint64_t named_id = named.id();
  named.Reset();
  unnamed.Reset();
  // Both handles are open together, so the order is two begins, then two ends; the names are in
  // events 0 and 1.
  ASSERT_THAT(recorder_->events, SizeIs(4));
  EXPECT_EQ(recorder_->events[0].name(), "LIST_CHANGES_REQUEST");
  EXPECT_TRUE(recorder_->events[1].has_name());
  EXPECT_EQ(recorder_->events[1].name(), "");
  // BeginFieldEvent comes ahead of the BEGIN event, hence index 0 in `calls`.
  EXPECT_EQ(recorder_->calls[0], absl::StrCat("BeginField LIST_CHANGES_REQUEST ", named_id));
}

TEST_F(TracingTest, FlagsAreReadAtEachEnd) {
  tracer_.EnableTraceEvents();
  tracer_.SetFieldEventsEnabled(true);
  Trace trace = tracer_.CreateFieldEventTrace(CORVA_LOCATION, TOTAL_SYNC_TIME, {});
  const uint64_t id = trace.id();
  // The end event follows the begin event; EndFieldEvent follows the flag.
  tracer_.DisableTraceEvents();
  // Turned off while the trace is open: the missing EndField line below shows that the switch is
  // read again at the end.
  tracer_.SetFieldEventsEnabled(false);
  trace.Reset();
  EXPECT_THAT(recorder_->calls,
              ElementsAre(absl::StrCat("BeginField TOTAL_SYNC_TIME ", id),
                          absl::StrCat("BEGIN ", id), absl::StrCat("END ", id)));

  // A trace begun without a trace event has no end event, and its
  // arguments go nowhere.
  recorder_->calls.clear();
  tracer_.SetFieldEventsEnabled(true);
  Trace field_only = tracer_.CreateFieldEventTrace(CORVA_LOCATION, TOTAL_SYNC_TIME, {{"k", "v"}});
  const uint64_t field_id = field_only.id();
  // Turning trace events on in mid-trace must not produce an END without its BEGIN.
  tracer_.EnableTraceEvents();
  field_only.Reset();
  EXPECT_THAT(recorder_->calls,
              ElementsAre(absl::StrCat("BeginField TOTAL_SYNC_TIME ", field_id),
                          absl::StrCat("EndField TOTAL_SYNC_TIME 0 ", field_id)));
}

TEST_F(TracingTest, RecorderGoneLogsAndReportsNothing) {
  ScopedCapture capture;
  tracer_.EnableTraceEvents();
  tracer_.SetFieldEventsEnabled(true);
  Trace trace = tracer_.CreateFieldEventTrace(CORVA_LOCATION, TOTAL_SYNC_TIME, {});
  recorder_->calls.clear();
  // Watches for the recorder's destruction, which proves that neither the tracer nor the open
  // trace keeps it alive.
  std::weak_ptr<FakeRecorder> weak = recorder_;
  recorder_.reset();
  ASSERT_TRUE(weak.expired());
  trace.Reset();
  // The switch was set while the recorder lived, so a trace is still created, and it logs once at
  // its begin and once at its end.
  Trace late = tracer_.CreateTrace(CORVA_LOCATION, "late", {});  // flag still set
  late.Reset();
  tracer_.RecordNewThread("T");
  tracer_.EnableTraceEvents();
  tracer_.SetFieldEventsEnabled(true);
  // Enabling with the recorder gone leaves both switches off.
  EXPECT_FALSE(tracer_.trace_events_enabled());
  EXPECT_FALSE(tracer_.field_events_enabled());

  std::vector<std::string> texts = capture.texts();
  // One line for the end of `trace`, two for `late` and one for the thread; the two enabling calls
  // log nothing.
  ASSERT_THAT(texts, SizeIs(4));
  EXPECT_THAT(texts[0], ::testing::HasSubstr("] tracing.cc:"));
  EXPECT_THAT(texts[0], EndsWith(":End Ending trace events beyond trace recorder's lifetime."));
  EXPECT_THAT(texts[1], EndsWith(":Begin Beginning trace events beyond trace recorder's lifetime."));
  EXPECT_THAT(texts[2], EndsWith(":End Ending trace events beyond trace recorder's lifetime."));
  EXPECT_THAT(texts[3],
              EndsWith(":RecordNewThread Recording new thread beyond trace recorder's lifetime."));
  EXPECT_EQ(capture.provider().lines()[0].level, kError);
}

TEST_F(TracingTest, FirstAnnouncementOfAnotherThreadAnnouncesTheTracersThread) {
  const uint64_t own_thread = CurrentThreadId();
  // Moves the clock to 2 s, so the tracer's start at 1 s can be told apart from the current time.
  clock_.Advance(absl::Seconds(1));
  tracer_.RecordNewThread("Worker", 4711, TimePoint::FromNanos(3000000));
  // The tracer's thread is announced once, so this second foreign thread adds one event and makes
  // three in total.
  tracer_.RecordNewThread("Other", 4712, TimePoint::FromNanos(5000000));
  ASSERT_THAT(recorder_->events, SizeIs(3));
  const TraceEvent& corva = recorder_->events[0];
  EXPECT_EQ(corva.type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(corva.name(), "Corva");
  EXPECT_EQ(corva.thread_id(), own_thread);
  EXPECT_EQ(corva.wall_timestamp_usec(), 1000000u);  // the tracer's start
  EXPECT_FALSE(corva.has_cpu_timestamp_usec());
  EXPECT_EQ(recorder_->events[1].name(), "Worker");
  EXPECT_EQ(recorder_->events[1].thread_id(), 4711u);
  EXPECT_EQ(recorder_->events[1].wall_timestamp_usec(), 3000u);
  EXPECT_EQ(recorder_->events[1].id(), corva.id() + 1);
  EXPECT_EQ(recorder_->events[2].name(), "Other");

  // A first announcement of the tracer's own thread (id 0) is one event,
  // and then the thread counts as announced.
  auto recorder = std::make_shared<FakeRecorder>();
  Tracer fresh(recorder, &clock_);
  // An explicit time is reported as given, in whole microseconds: 9000 ns becomes 9.
  fresh.RecordNewThread("Main", 0, TimePoint::FromNanos(9000));
  clock_.Advance(absl::Microseconds(7));
  fresh.RecordNewThread("Now");  // the calling thread, at the clock's time
  ASSERT_THAT(recorder->events, SizeIs(2));
  EXPECT_EQ(recorder->events[0].name(), "Main");
  EXPECT_EQ(recorder->events[0].thread_id(), own_thread);
  EXPECT_EQ(recorder->events[0].wall_timestamp_usec(), 9u);
  EXPECT_EQ(recorder->events[1].name(), "Now");
  EXPECT_EQ(recorder->events[1].thread_id(), CurrentThreadId());
  // The start of 1 s, the advance of 1 s and the 7 microseconds add up to 2000007.
  EXPECT_EQ(recorder->events[1].wall_timestamp_usec(), 2000007u);
}

TEST_F(TracingTest, FineLevelLogsBeginArgumentsAndEndLines) {
  ScopedCapture capture;
  Logger::SetGlobalLogLevel(kFine);
  tracer_.EnableTraceEvents();
  Trace trace = tracer_.CreateTrace({"Schedule", "timer.cc", 110}, "work", {{"key", "value"}});
  const uint64_t id = trace.id();
  clock_.Advance(absl::Microseconds(12340));
  trace.Reset();
  // The level is global to the process, so it is put back before other tests run.
  Logger::SetGlobalLogLevel(kInfo);
  const std::string prefix = absl::StrCat("[", CurrentThreadId(), ":NonCorvaThread] ");
  // The 12340 microseconds are 12.34 ms, printed with one decimal as 12.3.
  EXPECT_THAT(capture.texts(),
              ElementsAre(absl::StrCat(prefix, "timer.cc:110:Schedule > work[", id, "]"),
                          prefix + "timer.cc:110:Schedule : key = value",
                          absl::StrCat(prefix, ":trace_end < work[", id, "] 12.3(wall) 0.0(cpu)")));
  EXPECT_EQ(capture.provider().lines()[0].level, kFine);
}

// A C++ recorder that throws on begin events and on EndFieldEvent.
class ThrowingRecorder : public TraceRecorder {
 public:
  void RecordTraceEvent(const TraceEvent&) override { throw std::runtime_error("record"); }
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override { throw std::runtime_error("end"); }
};

TEST(TracingErrorsTest, BeginPropagatesAndEndSwallowsRecorderExceptions) {
  auto recorder = std::make_shared<ThrowingRecorder>();
  Tracer tracer(recorder);
  tracer.EnableTraceEvents();
  // The throw comes out of TraceImpl's constructor, so no trace exists and no end follows.
  EXPECT_THROW(tracer.CreateTrace(CORVA_LOCATION, "t", {}), std::runtime_error);
  // With trace events off, the begin makes just the BeginFieldEvent call, which does not throw, so
  // a live trace reaches the throwing end.
  tracer.DisableTraceEvents();
  tracer.SetFieldEventsEnabled(true);
  Trace trace = tracer.CreateFieldEventTrace(CORVA_LOCATION, TOTAL_SYNC_TIME, {});
  ASSERT_TRUE(trace);
  trace.Reset();  // EndFieldEvent throws inside the destructor: contained
}

}  // namespace
}  // namespace corva
