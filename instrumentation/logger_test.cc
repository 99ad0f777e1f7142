/*
 * Drives the logger from its pure helpers up to whole log statements. Table tests call the
 * matching, redaction and formatting functions directly, while the LoggerTest cases run real
 * CORVA_LOG sites and compare what reached a provider or standard error. Level, overrides and
 * provider are process-wide, so a case has to undo what it installs. A site fetches its level cell
 * only on its first run, so cases that depend on that moment use sites in functions of their own.
 */
#include "instrumentation/logger.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/testing/capturing_provider.h"
#include "instrumentation/thread_identity.h"

namespace corva {
namespace {

using ::corva::testing::CapturingProvider;
using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Restores the global level when a test ends.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves the test early. Only the level is reset here; overrides
  // and providers must be removed by the test that set them.
  ~LoggerTest() override { Logger::SetGlobalLogLevel(kInfo); }
};

// The line prefix expected for the calling thread, so call it on the thread that logs. It has no
// context part and therefore fits only lines logged outside an execution context.
std::string Prefix() {
  return absl::StrCat("[", CurrentThreadId(), ":NonCorvaThread] ");
}

// The backtracking rows fail with a matcher that settles for the first fit: in "*a*b" against
// "xaxab" the first '*' takes "x", and the second must stretch over "xa" to leave the final 'b'
// for the pattern.
TEST(MatchLogPatternTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "timer", false},
      {"timer", "", false},
      {"*", "", true},
      {"*", "timer", true},
      {"timer", "timer", true},
      {"timer", "timers", false},
      {"timers", "timer", false},
      {"time*", "timer", true},
      {"time*", "time", true},
      {"t?mer", "timer", true},
      {"t?mer", "tmer", false},
      {"?", "", false},
      {"*er", "timer", true},
      {"*er", "er", true},
      {"*er", "time", false},
      // '*' in the middle must try several split points.
      {"*a*b", "xaxab", true},
      {"a*b*c", "abbbcbc", true},
      {"a*b*c", "abbbcbd", false},
      {"*_*_test", "push_client_test", true},
      // A '*' equal to the name character matches it literally.
      {"a*", "a*", true},
      // An inner '*' needs at least the remaining name; a trailing "**"
      // after the name is used up does not match.
      {"a**", "a", false},
      {"a*?", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchLogPattern(c.pattern, c.name), c.match)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

// A value runs up to the next '&' or white space, and an empty value still gets the marker. Header
// and scheme names match in any case, and "Bearer" counts only after the authorization key.
TEST(RedactionTest, Table) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"GET /x?access_token=abc123&alt=json", "GET /x?access_token=<Redacted>&alt=json"},
      {"refresh_token=1/xyz-abc", "refresh_token=<Redacted>"},
      {"Authorization: Bearer ya29.secret more text",
       "Authorization: Bearer <Redacted> more text"},
      {"authorization:bearer  tok", "authorization:bearer  <Redacted>"},
      // A key inside a longer word is still a key; the blank and the rest stay.
      {"mystate=open next", "mystate=<Redacted> next"},
      {"client_id=a&client_secret=b", "client_id=<Redacted>&client_secret=<Redacted>"},
      {"access_token=&x=1", "access_token=<Redacted>&x=1"},
      {"access_token=", "access_token=<Redacted>"},
      {"code_verifier=v code_challenge=c resourcekey=k",
       "code_verifier=<Redacted> code_challenge=<Redacted> resourcekey=<Redacted>"},
      {"no secrets here", "no secrets here"},
      {"a=b but no key", "a=b but no key"},
      {"Bearer token without header", "Bearer token without header"},
      // Blanks after the key belong to the key.
      {"access_token=  abc&d", "access_token=  <Redacted>&d"},
      {"state=one\nstate=two", "state=<Redacted>\nstate=<Redacted>"},
      // Bytes that are not UTF-8 are part of the value like any other.
      {"x access_token=ab\xff" "cd&y", "x access_token=<Redacted>&y"},
      {"Authorization: Bearer ya29.\x8a\x9a more", "Authorization: Bearer <Redacted> more"},
      {"state= \xc3", "state= <Redacted>"},
      {"resourcekey=k \xff\xfe tail", "resourcekey=<Redacted> \xff\xfe tail"},
      // UTF-8 text around and inside values.
      {"\xc3\xa9tat client_id=\xc3\xb1&\xc3\xbc", "\xc3\xa9tat client_id=<Redacted>&\xc3\xbc"},
  };
  for (const Case& c : cases) {
    // Redaction edits the string in place, so each row works on its own copy.
    std::string text = c.input;
    Logger::RedactSensitiveData(&text);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

TEST(FormatLogLineTest, PrefixForms) {
  const std::string text = "started";
  struct Case {
    Location location;
    std::string expected;
  } cases[] = {
      {{"Schedule", "timer.cc", 110}, Prefix() + "timer.cc:110:Schedule started"},
      {{"trace_end", "", 0}, Prefix() + ":trace_end started"},
      {{"Run", "a.cc", 0}, Prefix() + "a.cc:Run started"},
      {{nullptr, nullptr, -3}, Prefix() + ":-3: started"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(Logger::FormatLogLine(c.location, text.data(), text.size()).get()),
              c.expected);
  }
}

TEST(FormatLogLineTest, RedactsTheWholeLineAndKeepsTheSizeGiven) {
  const std::string text = "url?access_token=abc&x=1 IGNORED";
  // The 8 bytes cut off are " IGNORED". The text goes on in memory after the given size, so this
  // fails if the formatter looks for a terminator instead of using the size.
  auto line = Logger::FormatLogLine({"F", "f.cc", 1}, text.data(), text.size() - 8);
  EXPECT_EQ(std::string(line.get()), Prefix() + "f.cc:1:F url?access_token=<Redacted>&x=1");
}

// Hands out a reference to its own string, so it must outlive its time as the current thread's
// identity.
class NamedThread : public ThreadIdentity {
 public:
  explicit NamedThread(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
};

// Starts with an empty name; the test names it through SetCurrentExecutionContextName while it is
// current.
class NamedContext : public ExecutionContextIdentity {
 public:
  const std::string& name() const override { return name_; }
  void set_name(const std::string& name) override { name_ = name; }

 private:
  std::string name_;
};

TEST(FormatLogLineTest, ShowsTheThreadNameAndTheRunningExecutionContext) {
  std::string line;
  // A separate thread keeps the test's own thread free of these identities. The line is written
  // there and read only after join, so it needs no lock.
  std::thread([&] {
    NamedThread thread("Worker");
    SetCurrentThread(&thread, thread.name());
    NamedContext context;
    SetCurrentExecutionContext(&context);
    SetCurrentExecutionContextName("ctx7");
    line = Logger::FormatLogLine({"Run", "pool.cc", 5}, "x", 1).get();
    // Both identities are locals of this lambda and must be detached before they go out of scope.
    // The second line then shows the fallback: default thread name, no context.
    SetCurrentExecutionContext(nullptr);
    SetCurrentThread(nullptr, "");
    line += "|";
    line += Logger::FormatLogLine({"Run", "pool.cc", 5}, "y", 1).get();
  }).join();
  // The id belongs to the finished thread, so it is matched as digits instead of being compared
  // with Prefix().
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "\\[[0-9]+:Worker\\]\\[ctx7\\] pool.cc:5:Run x"
                        "\\|\\[[0-9]+:NonCorvaThread\\] pool.cc:5:Run y"));
}

// Sites whose severity is fixed by the macro; each function is its own site.
void FineSite() { CORVA_LOG(kFine) << "fine"; }
void InfoSite() { CORVA_LOG(kInfo) << "info"; }
void ErrorSite() { CORVA_LOG(kError) << "error"; }

// Runs the three sites in order and reduces each captured line to what follows its last blank, so
// "...:InfoSite info" becomes "info". This works only while the sites log single words.
std::vector<std::string> RunSites(ScopedCapture& capture) {
  capture.provider().Clear();
  FineSite();
  InfoSite();
  ErrorSite();
  std::vector<std::string> logged;
  for (const std::string& line : capture.texts()) logged.push_back(line.substr(line.rfind(' ') + 1));
  return logged;
}

// The sites fetch the global cell on their first run, when no override matches this file. Each
// later level change reaches them through that same cell, with no new fetch.
TEST_F(LoggerTest, GlobalLevelFiltersSitesOnTheGlobalCellAtOnce) {
  ScopedCapture capture;
  EXPECT_THAT(RunSites(capture), ElementsAre("info", "error"));
  Logger::SetGlobalLogLevel(kError);
  EXPECT_THAT(RunSites(capture), ElementsAre("error"));
  Logger::SetGlobalLogLevel(kFine);
  EXPECT_THAT(RunSites(capture), ElementsAre("fine", "info", "error"));
  Logger::SetGlobalLogLevel(kNone);
  EXPECT_THAT(RunSites(capture), IsEmpty());
  // A site logs when its cell's level is not above its severity, so every level above kError
  // silences all three. The value 7 shows that unnamed levels are stored unchanged.
  Logger::SetGlobalLogLevel(kUnassigned);
  EXPECT_THAT(RunSites(capture), IsEmpty());
  Logger::SetGlobalLogLevel(static_cast<LogLevel>(7));
  EXPECT_EQ(Logger::GetGlobalLogLevel(), 7);
  EXPECT_THAT(RunSites(capture), IsEmpty());
}

TEST_F(LoggerTest, LinesCarryPrefixLevelAndStreamedValues) {
  ScopedCapture capture;
  // The log statement must stay directly below this line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  CORVA_LOG(kError) << "n=" << 42 << " ok=" << true << " x=" << 1.5 << ' ' << std::string("s");
  // ASSERT rather than EXPECT, because the next checks index the first element.
  ASSERT_THAT(capture.provider().lines(), SizeIs(1));
  EXPECT_EQ(capture.provider().lines()[0].level, kError);
  EXPECT_EQ(capture.texts()[0],
            absl::StrCat(Prefix(), "logger_test.cc:", line, ":TestBody n=42 ok=true x=1.5 s"));
}

// Compares cell pointers as well as levels. "timer" matches both "time*" and "timer" and takes
// kError from the later one; "timeout" matches only "time*" and gets kFine.
TEST_F(LoggerTest, ModuleLevelCellsFollowTheLastMatchingOverride) {
  const LogLevelCell* global = Logger::GetModuleLogLevel("push_client.cc");
  EXPECT_EQ(global, Logger::GetModuleLogLevel(nullptr));

  Logger::SetLogLevel("time*", kFine);
  Logger::SetLogLevel("timer", kError);
  Logger::SetLogLevel("pus?_client", kNone);
  const LogLevelCell* timer = Logger::GetModuleLogLevel("timer.cc");
  // The module name ends at the first '.', so "timer.h.inc" is also "timer" and shares its cell.
  const LogLevelCell* timer_other_ext = Logger::GetModuleLogLevel("timer.h.inc");
  const LogLevelCell* timeout = Logger::GetModuleLogLevel("timeout.cc");
  const LogLevelCell* push = Logger::GetModuleLogLevel("push_client.cc");
  // With the later override gone, the earlier "time*" decides again and the same file name now
  // yields kFine.
  Logger::ClearLogLevel("timer");
  const LogLevelCell* timer_after_clear = Logger::GetModuleLogLevel("timer.cc");
  Logger::ClearLogLevel("time*");
  Logger::ClearLogLevel("pus?_client");

  EXPECT_EQ(timer->load(), kError);
  EXPECT_EQ(timer_other_ext, timer);
  EXPECT_EQ(timeout->load(), kFine);
  EXPECT_EQ(push->load(), kNone);
  EXPECT_EQ(timer_after_clear->load(), kFine);
  // With no override left, the lookup returns the very cell fetched at the start.
  EXPECT_EQ(Logger::GetModuleLogLevel("timer.cc"), global);

  // Fixed cells do not follow the global level; the global cell does.
  Logger::SetGlobalLogLevel(kError);
  EXPECT_EQ(timeout->load(), kFine);
  EXPECT_EQ(global->load(), kError);

  // "*" addresses the global level itself.
  Logger::SetLogLevel("*", kNone);
  EXPECT_EQ(Logger::GetGlobalLogLevel(), kNone);
  Logger::ClearLogLevel("*");
  EXPECT_EQ(Logger::GetGlobalLogLevel(), kInfo);
}

void SiteFetchedUnderOverride() { CORVA_LOG(kInfo) << "under override"; }
void SiteFetchedBeforeOverride() { CORVA_LOG(kInfo) << "before override"; }

// Both sites log at kInfo and differ only in when they first run. The one on the global cell logs
// twice and stops at kNone; the one on the fixed kError cell stays silent even after its override
// is cleared and the global level drops to kFine.
TEST_F(LoggerTest, ASiteKeepsTheCellItFetchedFirst) {
  ScopedCapture capture;
  SiteFetchedBeforeOverride();  // fetches the global cell
  Logger::SetLogLevel("logger_test", kError);
  SiteFetchedUnderOverride();   // fetches the fixed kError cell
  SiteFetchedBeforeOverride();
  Logger::ClearLogLevel("logger_test");
  SiteFetchedUnderOverride();   // keeps the kError cell
  Logger::SetGlobalLogLevel(kFine);
  SiteFetchedUnderOverride();
  Logger::SetGlobalLogLevel(kNone);
  SiteFetchedBeforeOverride();  // follows the global cell
  std::vector<std::string> texts = capture.texts();
  // Cuts away the thread id and line number, which vary, and keeps the tail of the function name
  // with the message.
  for (std::string& text : texts) text = text.substr(text.find("Fetched"));
  EXPECT_THAT(texts, ElementsAre("FetchedBeforeOverride before override",
                                 "FetchedBeforeOverride before override"));
}

TEST_F(LoggerTest, WithoutAProviderLinesGoToStandardError) {
  Logger::Initialize(nullptr);
  ::testing::internal::CaptureStderr();
  // Both statements must follow this line without a gap, since the expected text uses line and
  // line + 1.
  const int line = __LINE__ + 1;
  CORVA_LOG(kInfo) << "to stderr";
  CORVA_LOG(kError) << "token access_token=s3cret&x";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, absl::StrCat(Prefix(), "logger_test.cc:", line, ":TestBody to stderr\n", Prefix(),
                              "logger_test.cc:", line + 1,
                              ":TestBody token access_token=<Redacted>&x\n"));
}

TEST_F(LoggerTest, ADroppedProviderSendsLinesToStandardErrorSilently) {
  auto provider = std::make_shared<CapturingProvider>();
  Logger::Initialize(provider);
  CORVA_LOG(kInfo) << "kept";
  EXPECT_THAT(provider->texts(), SizeIs(1));
  std::weak_ptr<CapturingProvider> weak = provider;
  // This was the only strong reference in the test, so an expired weak pointer proves that the
  // logger holds none.
  provider.reset();
  EXPECT_TRUE(weak.expired()) << "the logger must not keep the provider alive";
  ::testing::internal::CaptureStderr();
  CORVA_LOG(kInfo) << "after drop";
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), EndsWith(":TestBody after drop\n"));
  Logger::Initialize(nullptr);
}

// Takes its log mode from the constructor and keeps what arrives through LogRaw. Text is
// overwritten by each message while spans pile up, so a test can tell whether a later message
// added any.
class ModeProvider : public CapturingProvider {
 public:
  explicit ModeProvider(int32_t mode) { log_mode_ = mode; }
  void LogRaw(LogLevel level, const Location& location, const RawLogMessage& message) override {
    raw_level = level;
    raw_function = location.function_name_;
    raw_text.assign(message.text, message.size);
    for (const SensitiveSpan& span : message.spans) {
      // Spans point into the message's text, so they are kept as offsets, which stay meaningful
      // after the call.
      raw_spans.emplace_back(span.data - message.text, span.size);
    }
  }
  LogLevel raw_level = kNone;
  std::string raw_function, raw_text;
  std::vector<std::pair<ptrdiff_t, size_t>> raw_spans;
};

// The text check sees the second message, unredacted; the single span comes from the first, where
// 4 bytes of "key " precede the 16 of the secret. A second span would mean that unregistering had
// no effect.
TEST_F(LoggerTest, RawModeGetsUnformattedTextWithSensitiveSpans) {
  auto provider = std::make_shared<ModeProvider>(InstrumentationProvider::kRawMessages);
  Logger::Initialize(provider);
  static const char kSecret[] = "access_token=abc";
  // Sensitivity goes by address, not content, so the array itself must be streamed; a copy
  // elsewhere would not be marked.
  RegisterSensitiveRegion(kSecret, sizeof(kSecret));
  CORVA_LOG(kError) << "key " << kSecret << " " << 5;
  UnregisterSensitiveRegion(kSecret);
  CORVA_LOG(kError) << "key " << kSecret;  // no longer sensitive
  Logger::Initialize(nullptr);

  EXPECT_THAT(provider->texts(), IsEmpty());
  EXPECT_EQ(provider->raw_level, kError);
  EXPECT_EQ(provider->raw_function, "TestBody");
  EXPECT_EQ(provider->raw_text, "key access_token=abc");
  EXPECT_THAT(provider->raw_spans, ElementsAre(std::make_pair(ptrdiff_t{4}, size_t{16})));
}

// In mode 2 the message reaches neither provider callback, and it does not fall back to standard
// error either.
TEST_F(LoggerTest, OtherLogModesDropMessages) {
  auto provider = std::make_shared<ModeProvider>(2);
  Logger::Initialize(provider);
  ::testing::internal::CaptureStderr();
  CORVA_LOG(kError) << "dropped";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  Logger::Initialize(nullptr);
  EXPECT_THAT(provider->texts(), IsEmpty());
  EXPECT_TRUE(provider->raw_text.empty());
}

// Regions are half-open: 8 bytes from offset 8 cover 8 to 15, and 4 bytes from offset 20 cover 20
// to 23. Unregistering takes the start address alone.
TEST(SensitiveRegionTest, AddressesInsideRegisteredRegions) {
  char buffer[32] = {};
  EXPECT_FALSE(IsSensitiveAddress(buffer));
  RegisterSensitiveRegion(buffer + 8, 8);
  RegisterSensitiveRegion(buffer + 20, 4);
  EXPECT_FALSE(IsSensitiveAddress(buffer + 7));
  EXPECT_TRUE(IsSensitiveAddress(buffer + 8));
  EXPECT_TRUE(IsSensitiveAddress(buffer + 15));
  EXPECT_FALSE(IsSensitiveAddress(buffer + 16));
  EXPECT_TRUE(IsSensitiveAddress(buffer + 23));
  EXPECT_FALSE(IsSensitiveAddress(buffer + 24));
  UnregisterSensitiveRegion(buffer + 8);
  UnregisterSensitiveRegion(buffer + 20);
  EXPECT_FALSE(IsSensitiveAddress(buffer + 8));
}

TEST(LogLevelToStringTest, Names) {
  EXPECT_STREQ(Logger::LogLevelToString(kFine), "FINE");
  EXPECT_STREQ(Logger::LogLevelToString(kInfo), "INFO");
  EXPECT_STREQ(Logger::LogLevelToString(kError), "ERROR");
  EXPECT_STREQ(Logger::LogLevelToString(kNone), "NONE");
  EXPECT_STREQ(Logger::LogLevelToString(kUnassigned), "UNASSIGNED");
  // A value without a name yields an empty string, not null.
  EXPECT_STREQ(Logger::LogLevelToString(static_cast<LogLevel>(5)), "");
}

// Must not run before the cleanup test, because its cell is fetched once and kept from then on.
void SiteFirstRunAfterCleanup() { CORVA_LOG(kFine) << "first run after cleanup"; }

TEST_F(LoggerTest, CleanupDropsMessagesWithAWarningUntilInitialize) {
  auto provider = std::make_shared<CapturingProvider>();
  Logger::Initialize(provider);
  Logger::Cleanup();
  Logger::Cleanup();  // harmless

  // Each first run of a site warns twice (fetching its cell, then logging).
  ::testing::internal::CaptureStderr();
  CORVA_LOG(kError) << "lost";
  // A site first reached now gets the kFine cell: it will log everything.
  SiteFirstRunAfterCleanup();
  Logger::SetLogLevel("x", kError);  // ignored, warns
  Logger::SetGlobalLogLevel(kInfo);  // needs no state, no warning
  const std::string warning = "WARNING: Corva Logger is used after Cleanup!\n";
  // Two warnings come from each of the two sites and one from SetLogLevel, five in all.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning + warning + warning + warning + warning);
  // Instance() warns as well, so it is called after the captured text has been compared.
  EXPECT_EQ(Logger::Instance(), nullptr);

  ::testing::internal::CaptureStderr();
  Logger::Initialize(provider);
  CORVA_LOG(kError) << "resumed";
  // This site still holds the fixed kFine cell, so its message passes although the global level is
  // kInfo.
  SiteFirstRunAfterCleanup();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  std::vector<std::string> texts = provider->texts();
  ASSERT_THAT(texts, SizeIs(2));
  EXPECT_THAT(texts[0], EndsWith(" resumed"));
  EXPECT_THAT(texts[1], EndsWith(" first run after cleanup"));
  Logger::Initialize(nullptr);
}

// Providers come and go while other threads log: every call either reaches
// a live provider or goes elsewhere; nothing touches a freed state or
// provider (run under a sanitizer to see it).
TEST_F(LoggerTest, InitializeAndCleanupWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  // The four threads share one log site, so its first cell fetch can race too.
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) CORVA_LOG(kError) << "concurrent state=1";
    });
  }
  // Outlives the loop, so a live provider is installed at the end of each round.
  auto silent = std::make_shared<CapturingProvider>();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i) {
    auto provider = std::make_shared<CapturingProvider>();
    Logger::Initialize(provider);
    // Every third round deletes the state while the provider still lives; in the others the
    // provider dies while it is installed.
    if (i % 3 == 0) Logger::Cleanup();
    provider.reset();
    Logger::Initialize(silent);
  }
  stop = true;
  // Joining first ensures that no thread is still logging when the captured lines are read and the
  // flag goes out of scope.
  for (std::thread& t : loggers) t.join();
  ::testing::internal::GetCapturedStderr();
  // How many lines arrive depends on scheduling, so only their endings are checked.
  for (const std::string& text : silent->texts()) {
    EXPECT_THAT(text, EndsWith(" concurrent state=<Redacted>"));
  }
  Logger::Initialize(nullptr);
}

}  // namespace
}  // namespace corva
