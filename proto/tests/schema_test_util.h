// Helpers shared by the schema tests: byte strings, serialization, capture of
// the message runtime's log, enum validity scans and table-driven wire cases.

#ifndef CORVA_PROTO_TESTS_SCHEMA_TEST_UTIL_H_
#define CORVA_PROTO_TESTS_SCHEMA_TEST_UTIL_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corva {
namespace schema_testing {

using google::protobuf::Message;

// ---------------------------------------------------------------------------
// Byte strings

// Bytes({0x08, 0x96, 0x01}): those three bytes.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Bytes("08 96 01"): the same three bytes, written as hex digit pairs; spaces
// are ignored.
inline std::string Bytes(const char* hex) {
  std::string out;
  std::string digits;
  for (const char* p = hex; *p; ++p) {
    if (*p == ' ') continue;
    digits.push_back(*p);
    if (digits.size() == 2) {
      out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

inline std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// The key that starts a field on the wire.
inline std::string Tag(int field, int wire_type) {
  return Varint((static_cast<uint64_t>(field) << 3) | wire_type);
}

// A length-delimited field: tag, length, payload.
inline std::string Record(int field, const std::string& payload) {
  return Tag(field, 2) + Varint(payload.size()) + payload;
}

// The ten-byte varint of -1, as written for any negative int32 or int64.
inline const std::string kMinusOne =
    Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// "08 96 01": bytes as upper-case hex pairs, so that a failed comparison of
// two byte strings can be read.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The message's bytes without the required-field check, map entries in key
// order, so that the result does not depend on the order of insertion. A
// failure to serialize fails the test.
inline std::string Serialize(const Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(message.SerializePartialToCodedStream(&coded));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Messages built in code

// Makes a fresh T and fills it with `build`, which takes it as T& or as T*.
template <typename T, typename B>
std::function<std::unique_ptr<Message>()> Maker(B build) {
  return [build] {
    auto m = std::make_unique<T>();
    if constexpr (std::is_invocable_v<const B&, T&>) {
      build(*m);
    } else {
      build(m.get());
    }
    return std::unique_ptr<Message>(std::move(m));
  };
}

// Makes a fresh, empty T.
template <typename T>
std::function<std::unique_ptr<Message>()> Maker() {
  return [] { return std::unique_ptr<Message>(std::make_unique<T>()); };
}

// A message built in code, and whether it holds all its required fields.
struct InitCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  bool initialized;
};

// ---------------------------------------------------------------------------
// The message runtime's log

// Takes the runtime's log lines while alive, so that they neither reach the
// test output nor go unseen.
class LogCapture {
 public:
  LogCapture() : outer_(Current()), previous_(google::protobuf::SetLogHandler(&Handle)) {
    Current() = this;
  }
  ~LogCapture() {
    google::protobuf::SetLogHandler(previous_);
    Current() = outer_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // True when one error line names both `a` and `b`.
  bool Saw(const std::string& a, const std::string& b) const {
    for (const Line& l : lines_) {
      if (l.level >= google::protobuf::LOGLEVEL_ERROR && l.text.find(a) != std::string::npos &&
          l.text.find(b) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Every line taken, one a line.
  std::string Text() const {
    std::string all;
    for (const Line& l : lines_) all += l.text + "\n";
    return all;
  }

 private:
  struct Line {
    google::protobuf::LogLevel level;
    std::string text;
  };

  static LogCapture*& Current() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void Handle(google::protobuf::LogLevel level, const char*, int, const std::string& text) {
    if (Current() != nullptr) Current()->lines_.push_back({level, text});
  }

  std::vector<Line> lines_;
  LogCapture* outer_;
  google::protobuf::LogHandler* previous_;
};

// ---------------------------------------------------------------------------
// Descriptors

// Every field of every message of `file`: a message's own fields first, then
// those of its nested messages, in declaration order.
inline std::vector<const google::protobuf::FieldDescriptor*> AllFields(
    const google::protobuf::FileDescriptor* file) {
  std::vector<const google::protobuf::FieldDescriptor*> out;
  std::function<void(const google::protobuf::Descriptor*)> add =
      [&](const google::protobuf::Descriptor* d) {
        for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i));
        for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
      };
  for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
  return out;
}

// The numbers of a message's fields, in declaration order.
inline std::vector<int> FieldNumbers(const google::protobuf::Descriptor* message) {
  std::vector<int> out;
  for (int i = 0; i < message->field_count(); ++i) out.push_back(message->field(i)->number());
  return out;
}

// The numbers of an enum's values, in declaration order.
inline std::vector<int> ValueNumbers(const google::protobuf::EnumDescriptor* e) {
  std::vector<int> out;
  for (int i = 0; i < e->value_count(); ++i) out.push_back(e->value(i)->number());
  return out;
}

// ---------------------------------------------------------------------------
// Enum validity sets

// The numbers from `lo` to `hi` that an enum's generated validity test
// accepts.
inline std::set<int> ValidNumbers(bool (*is_valid)(int), int lo, int hi) {
  std::set<int> out;
  for (int n = lo; n <= hi; ++n) {
    if (is_valid(n)) out.insert(n);
  }
  return out;
}

// The numbers from `lo` to `hi`, but for `except`.
inline std::set<int> Range(int lo, int hi, std::set<int> except = {}) {
  std::set<int> out;
  for (int n = lo; n <= hi; ++n) {
    if (!except.count(n)) out.insert(n);
  }
  return out;
}

inline std::set<int> Union(std::initializer_list<std::set<int>> parts) {
  std::set<int> out;
  for (const std::set<int>& p : parts) out.insert(p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------------------
// Wire cases
//
// One row of a wire table: a message built in code, or bytes parsed into a
// fresh message. Unless its parse is expected to fail, the message must then
// serialize (see Serialize) to the expected output, and `check` looks at it.

// How the input of a parsed case parses.
enum WireParse {
  kParses,      // it parses with the required-field check
  kIncomplete,  // it lacks required fields: a parse with the check fails, one
                // without it succeeds and the case goes on with that message
  kPartial,     // it parses without the check; completeness is not looked at
  kFails,       // a parse with the check fails; the case ends after `check`
};

struct WireCase {
  std::string name;
  // A fresh message: built in code, or empty for the input to be parsed into.
  std::function<std::unique_ptr<Message>()> make;
  std::optional<std::string> input;  // set for a parsed case
  WireParse parse = kParses;
  std::optional<std::string> output;  // the input itself when unset
  std::function<void(const Message&)> check;
  // When set, the runtime must log an error line naming it and the operation:
  // "parsing" when the parse fails, else "serializing".
  std::string log;

  // The case with `log` set to `text`.
  WireCase Logs(std::string text) && {
    log = std::move(text);
    return std::move(*this);
  }
};

// A look at a message of type T; TypedCheck lets a WireCase hold it.
template <typename T>
using Check = std::function<void(const T&)>;

template <typename T>
std::function<void(const Message&)> TypedCheck(Check<T> check) {
  if (!check) return nullptr;
  return [check](const Message& m) { check(static_cast<const T&>(m)); };
}

// A T built by `build`, which takes the message as T& or as T*.
template <typename T, typename B>
WireCase Built(std::string name, B build, std::string output, Check<T> check = nullptr) {
  WireCase c;
  c.name = std::move(name);
  c.make = Maker<T>(std::move(build));
  c.output = std::move(output);
  c.check = TypedCheck<T>(std::move(check));
  return c;
}

// `input` parsed into a fresh T.
template <typename T>
WireCase Parsed(std::string name, std::string input, WireParse parse = kParses,
                std::optional<std::string> output = std::nullopt, Check<T> check = nullptr) {
  WireCase c;
  c.name = std::move(name);
  c.make = Maker<T>();
  c.input = std::move(input);
  c.parse = parse;
  c.output = std::move(output);
  c.check = TypedCheck<T>(std::move(check));
  return c;
}

// Checks that a table adds to each of its cases.
enum WireCheck : unsigned {
  // The output parses back (without the required-field check) and serializes
  // to itself.
  kRoundTrip = 1u << 0,
  // A built message equals its output parsed back (without the check),
  // presence included.
  kEqualAfterReparse = 1u << 1,
  // The message is initialized when it is serialized.
  kInitialized = 1u << 2,
  // ByteSizeLong() is the output's length.
  kSizeMatches = 1u << 3,
};

// Runs each case under its name, with the runtime's log captured; `checks`
// is a set of WireCheck flags.
inline void RunWireCases(const std::vector<WireCase>& cases, unsigned checks = 0) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::unique_ptr<Message> m = c.make();
    if (c.input) {
      switch (c.parse) {
        case kParses:
          ASSERT_TRUE(m->ParseFromString(*c.input)) << Hex(*c.input);
          break;
        case kIncomplete:
          EXPECT_FALSE(std::unique_ptr<Message>(m->New())->ParseFromString(*c.input));
          ASSERT_TRUE(m->ParsePartialFromString(*c.input)) << Hex(*c.input);
          break;
        case kPartial:
          ASSERT_TRUE(m->ParsePartialFromString(*c.input)) << Hex(*c.input);
          break;
        case kFails:
          EXPECT_FALSE(m->ParseFromString(*c.input)) << Hex(*c.input);
          if (c.check) c.check(*m);
          if (!c.log.empty()) {
            EXPECT_TRUE(log.Saw(c.log, "parsing")) << log.Text();
          }
          continue;
      }
    }
    const std::string& output = c.output ? *c.output : *c.input;
    if (checks & kInitialized) {
      EXPECT_TRUE(m->IsInitialized());
    }
    EXPECT_EQ(Hex(Serialize(*m)), Hex(output));
    if (checks & kSizeMatches) {
      EXPECT_EQ(m->ByteSizeLong(), output.size());
    }
    if (c.check) c.check(*m);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Saw(c.log, "serializing")) << log.Text();
    }
    if (checks & kRoundTrip) {
      std::unique_ptr<Message> again(m->New());
      ASSERT_TRUE(again->ParsePartialFromString(output));
      EXPECT_EQ(Hex(Serialize(*again)), Hex(output));
    }
    if ((checks & kEqualAfterReparse) && !c.input) {
      std::unique_ptr<Message> again(m->New());
      ASSERT_TRUE(again->ParsePartialFromString(output));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *again));
    }
  }
}

}  // namespace schema_testing
}  // namespace corva

#endif  // CORVA_PROTO_TESTS_SCHEMA_TEST_UTIL_H_
