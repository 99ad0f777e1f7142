// Tests of the core message schemas (push connection, stream body, push
// credentials, status codes, trace and field events, cache-type and data-API
// options) and of the annotation schemas they import.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "gtest/gtest.h"

#include "apps/varno/corva/proto/cache_type.pb.h"
#include "apps/varno/corva/proto/field_event.pb.h"
#include "apps/varno/corva/proto/invalidations.pb.h"
#include "apps/varno/corva/proto/trace_event.pb.h"
#include "apps/varno/corva/proto/varno_api_options.pb.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "java/com/zentor/apps/jspb/jspb.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "proto/tests/schema_test_util.h"
#include "zentor/api/annotations.pb.h"
#include "zentor/api/authz.pb.h"
#include "zentor/api/field_behavior.pb.h"
#include "zentor/api/http.pb.h"
#include "zentor/api/media.pb.h"
#include "zentor/api/visibility.pb.h"
#include "zentor/ashvale/tarn/connection/v1alpha1/connection_api.pb.h"
#include "zentor/rpc/status.pb.h"
#include "zentor/rpc/stream_body.pb.h"

namespace {

using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::FieldNumbers;
using corva::schema_testing::kEqualAfterReparse;
using corva::schema_testing::kFails;
using corva::schema_testing::kInitialized;
using corva::schema_testing::kParses;
using corva::schema_testing::Parsed;
using corva::schema_testing::Record;
using corva::schema_testing::RunWireCases;
using corva::schema_testing::Tag;
using corva::schema_testing::Varint;
using corva::schema_testing::WireCase;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldOptions;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownFieldSet;

namespace conn = zentor::ashvale::tarn::connection::v1alpha1;

// The single varint held among a message's unknown fields.
std::optional<std::pair<int, uint64_t>> OnlyUnknownVarint(const Message& m) {
  // Returns nullopt when there are no unknown fields, more than one, or one with another wire
  // type. Callers compare the result with a plain pair, and an empty optional is unequal to any
  // pair, so a stray extra field fails the check just as a missing one does.
  const UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  if (unknown.field_count() != 1 ||
      unknown.field(0).type() != google::protobuf::UnknownField::TYPE_VARINT) {
    return std::nullopt;
  }
  return std::make_pair(unknown.field(0).number(), unknown.field(0).varint());
}

// Entries are import paths exactly as the files are registered, so a moved or renamed schema has
// to change here as well as in the include list above.
const std::vector<std::string> kCoreSchemaFiles = {
    "zentor/ashvale/tarn/connection/v1alpha1/connection_api.proto",
    "zentor/rpc/stream_body.proto",
    "zentor/rpc/status.proto",
    "apps/varno/corva/proto/invalidations.proto",
    "apps/varno/dataservice/proto/status.proto",
    "apps/varno/corva/proto/trace_event.proto",
    "apps/varno/corva/proto/field_event.proto",
    "apps/varno/corva/proto/cache_type.proto",
    "apps/varno/corva/proto/varno_api_options.proto",
    "zentor/api/field_behavior.proto",
    "zentor/api/annotations.proto",
    "zentor/api/http.proto",
    "zentor/api/media.proto",
    "zentor/api/authz.proto",
    "zentor/api/visibility.proto",
    "java/com/zentor/apps/jspb/jspb.proto",
    "logs/proto/logs_annotations/logs_annotations.proto",
};

// A lookup in the generated pool succeeds for schemas whose generated code is linked into this
// binary. A null result therefore points at a missing dependency or a changed path, and the
// streamed name tells which entry failed.
TEST(CoreSchemaTest, EveryFileIsInTheGeneratedPool) {
  for (const std::string& name : kCoreSchemaFiles) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
  }
}

// Built cases fill a message through a setter lambda and state the bytes it must produce. Parsed
// cases start from bytes and can add an expected rewritten form and a lambda that inspects the
// result. The short byte literals can be read by hand: a tag byte is the field number times 8 plus
// the wire type, so 0x0A is field 1 with a length and 0x10 is field 2 as a varint.
std::vector<WireCase> WireCases() {
  using conn::AckRequest;
  using conn::ConnectDownstreamResponse;
  using corva::HarkCredentials;
  using corva::HarkToken;
  using zentor::rpc::StreamBody;
  // On the wire a map is a repeated nested message with the key as field 1 and the value as field
  // 2. This entry for field 4 is 22 06 0A 01 6B 12 01 31, which maps "k" to "1".
  const std::string entry_k1 = Record(4, Record(1, "k") + Record(2, "1"));
  // Uses the same key as the entry above with another value, so joining the two gives a duplicate
  // key in one payload.
  const std::string entry_k2 = Record(4, Record(1, "k") + Record(2, "2"));
  // One packed record of length 1 holding the value 2. The tag is 1052 * 8 + 2 = 8418, which takes
  // two varint bytes, E2 41. Both the packed write and the unpacked read below must end in these
  // bytes.
  const std::string packed_required = Tag(1052, 2) + Bytes({0x01, 0x02});
  return {
      // Push connection (proto3).
      Built<AckRequest>(
          "ack id abc", [](auto* m) { m->mutable_ack()->set_message_id("abc"); },
          Bytes({0x0A, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63})),
      Built<AckRequest>(
          "empty ack id: ack present, id not written",
          [](auto* m) { m->mutable_ack()->set_message_id(""); }, Bytes({0x0A, 0x00})),
      Parsed<ConnectDownstreamResponse>(
          "empty payload is a keep-alive", "", kParses, std::nullopt,
          [](const auto& m) {
            // Zero bytes are a valid message with every field absent, so a receiver has to look at
            // the oneof case and not at the parse result to notice that nothing was sent.
            EXPECT_EQ(m.response_type_case(), ConnectDownstreamResponse::RESPONSE_TYPE_NOT_SET);
          }),
      Parsed<ConnectDownstreamResponse>(
          "message then no_op ends with no_op", Bytes({0x0A, 0x00, 0x12, 0x00}), kParses,
          Bytes({0x12, 0x00}),
          [](const auto& m) {
            // Both members belong to one oneof. Reading 0A 00 selects message, then 12 00 clears
            // it and selects no_op, which is why the rewritten form holds just the second record.
            EXPECT_EQ(m.response_type_case(), ConnectDownstreamResponse::kNoOp);
            EXPECT_FALSE(m.has_message());
            // Reading an inactive oneof member gives the default instance, so this access is valid
            // and yields an empty topic instead of stale data.
            EXPECT_EQ(m.message().topic(), "");
          }),
      Parsed<conn::Message>("a repeated data key keeps the last value", entry_k1 + entry_k2,
                            kParses, entry_k2,
                            [](const auto& m) {
                              // Stops this lambda if the entries did not collapse into one. An
                              // empty map must not reach at(), which aborts the process on a
                              // missing key.
                              ASSERT_EQ(m.data().size(), 1u);
                              EXPECT_EQ(m.data().at("k"), "2");
                            }),
      Parsed<conn::Message>("valid topic", Record(6, "t")),
      Parsed<conn::Message>("topic with invalid UTF-8", Record(6, Bytes({0xFF})), kFails),
      Parsed<conn::Message>("data value with invalid UTF-8",
                            Record(4, Record(1, "k") + Record(2, Bytes({0xC3}))), kFails),
      Parsed<AckRequest>("ack id with invalid UTF-8", Record(1, Record(1, Bytes({0x80}))), kFails),
      Parsed<conn::Message>("binary_data is not checked", Record(5, Bytes({0xFF, 0xFE}))),
      Parsed<conn::Message>("undeclared field survives", Record(6, "t") + Tag(99, 0) + Varint(7)),

      // Stream-body envelope (proto3).
      Parsed<StreamBody>("empty envelope", ""),
      Parsed<StreamBody>("one empty entry", Bytes({0x0A, 0x00}), kParses, std::nullopt,
                         [](const auto& m) {
                           // A record of length 0 still adds an element to a repeated field, so
                           // the count is 1 and not 0. The assertion has to come before the
                           // indexed read, which needs an existing element.
                           ASSERT_EQ(m.messages_size(), 1);
                           EXPECT_EQ(m.messages(0), "");
                         }),
      Parsed<StreamBody>("entry cut after three of five bytes",
                         Bytes({0x0A, 0x05, 0x61, 0x62, 0x63}), kFails),
      Parsed<StreamBody>("entry completed by two more bytes",
                         Bytes({0x0A, 0x05, 0x61, 0x62, 0x63, 0x64, 0x65}), kParses, std::nullopt,
                         [](const auto& m) {
                           // The length byte promises five bytes. With 61 62 63 alone the parse in
                           // the case above fails; adding 64 65 satisfies the length and gives a
                           // single entry.
                           ASSERT_EQ(m.messages_size(), 1);
                           EXPECT_EQ(m.messages(0), "abcde");
                         }),
      Parsed<StreamBody>("complete entry kept before a cut one",
                         Record(1, "A") + Bytes({0x0A, 0x05, 0x61}), kFails, std::nullopt,
                         [](const auto& m) {
                           // The runtime may also leave the cut entry behind.
                           ASSERT_GE(m.messages_size(), 1);
                           // A failed parse does not roll back what was already read. From 0A 01
                           // 41 0A 05 61 the first entry is complete, so it stays in the message
                           // although the call reports failure.
                           EXPECT_EQ(m.messages(0), "A");
                         }),
      Parsed<StreamBody>("noop entries only", Bytes({0x7A, 0x00, 0x7A, 0x01, 0x20}), kParses,
                         std::nullopt,
                         [](const auto& m) {
                           // Tag 0x7A is 15 * 8 + 2, so both records belong to field 15: one is
                           // empty and one holds a single space. They must not show up as
                           // messages, or padding would be taken for data.
                           EXPECT_EQ(m.messages_size(), 0);
                           EXPECT_EQ(m.noop_size(), 2);
                         }),
      Parsed<StreamBody>(
          "two status records merge",
          Record(2, Bytes({0x08, 0x01}) + Record(2, "a") + Record(3, "")) +
              Record(2, Bytes({0x08, 0x02}) + Record(3, "")),
          kParses, Record(2, Bytes({0x08, 0x02}) + Record(2, "a") + Record(3, "") + Record(3, "")),
          [](const auto& m) {
            // A singular message field that occurs twice is merged, not replaced. The code is
            // overwritten from 1 to 2 because the second record carries one.
            EXPECT_EQ(m.status().code(), 2);
            // The second record has no text, so the "a" from the first survives the merge.
            EXPECT_EQ(m.status().message(), "a");
            // Repeated fields are appended during a merge: one empty detail from each record makes
            // two.
            EXPECT_EQ(m.status().details_size(), 2);
          }),
      Parsed<StreamBody>("status text with invalid UTF-8 fails the envelope",
                         Record(1, "x") + Record(2, Record(2, Bytes({0xFF}))), kFails),
      Parsed<StreamBody>("bytes entries are not checked",
                         Record(1, Bytes({0xFF})) + Record(15, Bytes({0xC0}))),

      // Push credentials and token (proto2: presence, no UTF-8 check).
      Built<HarkCredentials>(
          "credentials set to empty strings stay present",
          [](auto* m) {
            // Proto2 tracks presence apart from the value, so setting an empty string still writes
            // a tag and a zero length, two bytes per field. A credential that was never set writes
            // nothing, as the next case shows.
            m->set_client_id("");
            m->set_security_token("");
            m->set_version_info("");
          },
          Bytes({0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00})),
      Built<HarkCredentials>("never-set credentials", [](auto*) {}, ""),
      Built<HarkToken>(
          "token xyz created at 1",
          [](auto* m) {
            // Gives 0A 03 78 79 7A, and the creation time follows as 10 01. Fields come out in
            // number order whatever the order of the setters.
            m->set_value("xyz");
            m->set_creation_time_ms(1);
          },
          Bytes({0x0A, 0x03, 0x78, 0x79, 0x7A, 0x10, 0x01})),
      Built<HarkToken>(
          "creation time 0 and no value", [](auto* m) { m->set_creation_time_ms(0); },
          Bytes({0x10, 0x00})),
      Built<HarkToken>(
          "negative creation time takes ten bytes", [](auto* m) { m->set_creation_time_ms(-1); },
          Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})),
      Parsed<HarkToken>("token value with invalid UTF-8", Bytes({0x0A, 0x02, 0xFF, 0xFE}), kParses,
                        std::nullopt,
                        [](const auto& m) {
                          // The same bytes in a proto3 string field would fail the parse. Here
                          // they are accepted and must come back unchanged, so code reading this
                          // value cannot assume valid UTF-8.
                          EXPECT_EQ(m.value(), Bytes({0xFF, 0xFE}));
                        }),
      Parsed<HarkToken>("token cut inside its value", Bytes({0x10, 0x05, 0x0A, 0x03, 0x78}), kFails,
                        std::nullopt, [](const auto& m) { EXPECT_EQ(m.creation_time_ms(), 5); }),

      // Status codes: a closed enumeration without 0.
      Parsed<varno::ds::ExtendedStatus>(
          "status 0 goes to the unknown fields", Bytes({0x08, 0x00}), kParses, std::nullopt,
          [](const auto& m) {
            // In a closed enumeration an undeclared number never reaches the field. The parse
            // succeeds, the field stays absent and the number is kept among the unknown fields.
            EXPECT_FALSE(m.has_status());
            // With the field absent the getter falls back to the default, so a reader that skips
            // has_status() sees an error code for an unrecognised number.
            EXPECT_EQ(m.status(), varno::ds::GENERIC_ERROR);
            // The original number can still be recovered here, which keeps it from being lost when
            // the message is written again.
            EXPECT_EQ(OnlyUnknownVarint(m), std::make_pair(1, uint64_t{0}));
          }),
      Parsed<varno::ds::ExtendedStatus>(
          "status 300 goes to the unknown fields", Bytes({0x08, 0xAC, 0x02}), kParses, std::nullopt,
          [](const auto& m) {
            EXPECT_FALSE(m.has_status());
            // The varint AC 02 decodes as 44 + 2 * 128 = 300, which lies above the highest
            // declared value, 266.
            EXPECT_EQ(OnlyUnknownVarint(m), std::make_pair(1, uint64_t{300}));
          }),
      Parsed<varno::ds::ExtendedStatus>(
          "an invalid status after a valid one keeps the valid one",
          Bytes({0x08, 0x0E, 0x08, 0x00}), kParses, std::nullopt,
          [](const auto& m) { EXPECT_EQ(m.status(), varno::ds::INVALID_ARGUMENT); }),
      Built<varno::ds::ExtendedStatus>(
          "location is written after system_error_code",
          [](auto* m) {
            // The setters run in the reverse of the expected byte order on purpose. Output follows
            // field numbers, so field 6 (tag 0x30) comes before field 7 (tag 0x3A), although the
            // descriptor declares location earlier than its number suggests.
            m->set_location("x");
            m->set_system_error_code(5);
          },
          Bytes({0x30, 0x05, 0x3A, 0x01, 0x78})),
      Parsed<varno::ds::ExtendedStatus>("proto2 strings are not checked",
                                        Record(4, Bytes({0xFF}))),

      // Trace events and engine options: closed enumerations.
      Parsed<corva::TraceEvent>("trace event type 4 goes to the unknown fields",
                                Bytes({0x08, 0x04}), kParses, std::nullopt,
                                [](const auto& m) {
                                  // The unknown number must not count as presence, since a reader
                                  // could not otherwise tell it from an event that really carried
                                  // the default type.
                                  EXPECT_FALSE(m.has_type());
                                  EXPECT_EQ(m.type(), corva::TraceEvent::THREAD_NAME);
                                  EXPECT_EQ(OnlyUnknownVarint(m), std::make_pair(1, uint64_t{4}));
                                }),
      Parsed<corva::VarnoApiOptions>("backend_instance 9 goes to the unknown fields",
                                     Tag(23, 0) + Varint(9), kParses, std::nullopt,
                                     [](const auto& m) {
                                       // Same rule as for the status codes, with a field number
                                       // above 15, so the tag takes two bytes: 23 * 8 = 184 is
                                       // written as B8 01.
                                       EXPECT_FALSE(m.has_backend_instance());
                                       EXPECT_EQ(OnlyUnknownVarint(m),
                                                 std::make_pair(23, uint64_t{9}));
                                     }),
      Parsed<corva::VarnoApiOptions>("inet_family 4 goes to the unknown fields",
                                     Tag(35, 0) + Varint(4), kParses, std::nullopt,
                                     [](const auto& m) {
                                       EXPECT_FALSE(m.has_inet_family());
                                       // The default is returned for the unrecognised number as
                                       // well as for an unset field; has_inet_family() is false in
                                       // both cases, so the unknown fields are what tells them
                                       // apart.
                                       EXPECT_EQ(m.inet_family(), corva::ANY);
                                     }),
      Built<corva::VarnoApiOptions>("new data-API options", [](auto*) {}, ""),
      Built<corva::NullableCachedCorpusType>(
          "cached corpus type set to its default is written",
          [](auto* m) { m->set_value(corva::FENCE_ONLY); }, Bytes({0x08, 0x00})),

      // API annotations (proto3).
      Parsed<zentor::api::HttpRule>("a second verb replaces the first",
                                    Record(2, "a") + Record(4, "b"), kParses, Record(4, "b"),
                                    [](const auto& m) {
                                      // The verbs share a oneof, so the last one read wins and the
                                      // earlier path is dropped from the rewritten bytes.
                                      EXPECT_EQ(m.pattern_case(), zentor::api::HttpRule::kPost);
                                      EXPECT_FALSE(m.has_get());
                                    }),
      Built<zentor::api::HttpRule>(
          "an empty verb is written, an empty body is not",
          [](auto* m) {
            // The verb is a oneof member and so has presence: even an empty path is written as 12
            // 00. The body is a plain proto3 string without presence, and its empty value is left
            // out.
            m->set_get("");
            m->set_body("");
          },
          Bytes({0x12, 0x00})),
      Built<zentor::api::Http>(
          "decoding flag false is not written",
          [](auto* m) { m->set_fully_decode_reserved_expansion(false); }, ""),
      Built<FieldOptions>(
          "field_behavior is written packed",
          [](auto* m) { m->AddExtension(zentor::api::field_behavior, zentor::api::REQUIRED); },
          packed_required),
      Parsed<FieldOptions>(
          "field_behavior is read unpacked", Tag(1052, 0) + Bytes({0x02}), kParses, packed_required,
          [](const auto& m) {
            // Parsers accept a repeated enum both packed and unpacked, whatever the declaration
            // says, but writing uses the declared packed form. That is why the expected bytes
            // differ from the input. The assertion guards the read of element 0.
            ASSERT_EQ(m.ExtensionSize(zentor::api::field_behavior), 1);
            EXPECT_EQ(m.GetExtension(zentor::api::field_behavior, 0), zentor::api::REQUIRED);
          }),
      Parsed<FieldOptions>("field_behavior 9 stays unknown", Tag(1052, 2) + Bytes({0x01, 0x09}),
                           kParses, Tag(1052, 0) + Bytes({0x09}),
                           [](const auto& m) {
                             // Undeclared values are taken out of a packed list one by one. The 9
                             // becomes a separate unknown varint, so writing it back uses wire
                             // type 0 in place of the packed wire type 2.
                             EXPECT_EQ(m.ExtensionSize(zentor::api::field_behavior), 0);
                             EXPECT_EQ(OnlyUnknownVarint(m), std::make_pair(1052, uint64_t{9}));
                           }),
      Parsed<google::protobuf::MethodOptions>("http rule with invalid UTF-8",
                                              Record(72295728, Record(4, Bytes({0xFF}))), kFails),

      // Script-binding and logging annotations (proto2).
      Parsed<FieldOptions>(
          "jstype 100", Tag(17703, 0) + Varint(100), kParses, std::nullopt,
          [](const auto& m) { EXPECT_EQ(static_cast<int>(m.GetExtension(jspb::jstype)), 100); }),
      Parsed<FieldOptions>("jstype 3 stays unknown", Tag(17703, 0) + Varint(3), kParses,
                           std::nullopt,
                           [](const auto& m) {
                             // The declared numbers are not contiguous: 2 and 100 are valid, 3 is
                             // not. A range check in place of the generated validity check would
                             // wrongly accept it.
                             EXPECT_FALSE(m.HasExtension(jspb::jstype));
                             EXPECT_EQ(OnlyUnknownVarint(m), std::make_pair(17703, uint64_t{3}));
                           }),
      Parsed<logs_proto::MessageDetails_Type>("message details strings are not checked",
                                              Record(1, Bytes({0xFF})) + Record(2, Bytes({0xC0}))),
  };
}

// The table is built while the test runs and not during static initialization, so its rows may
// rely on generated messages and extensions being registered.
TEST(CoreSchemaTest, WireForms) { RunWireCases(WireCases(), kEqualAfterReparse | kInitialized); }

TEST(CoreSchemaTest, Proto3StringWithInvalidUtf8IsStillWritten) {
  // UTF-8 enforcement is one-sided in proto3. Writing logs the problem but still emits 32 01 FF,
  // while the table above shows that reading the same bytes as a topic fails. A sender therefore
  // has to validate text itself, because the error surfaces at the receiver.
  conn::Message m;
  m.set_topic(Bytes({0xFF}));
  EXPECT_EQ(m.SerializeAsString(), Record(6, Bytes({0xFF})));
}

// Declaration order is pinned apart from the numbers because code that walks the descriptor by
// index depends on it. The listed ranges cover 1 to 266 once each, without a gap, which agrees
// with the count of 266 checked below.
TEST(CoreSchemaTest, StatusValuesInDeclarationOrder) {
  const EnumDescriptor* status = varno::ds::Status_descriptor();
  // Ranges of numbers in the order the enumeration declares them.
  const std::vector<std::pair<int, int>> declared = {
      {1, 76},    {190, 192}, {126, 126}, {128, 133}, {127, 127}, {134, 138},
      {194, 197}, {189, 189}, {139, 182}, {106, 106}, {183, 188}, {244, 244},
      {77, 105},  {107, 121}, {193, 193}, {122, 125}, {198, 243}, {245, 266}};
  std::vector<int> expected;
  // Both ends are inclusive: {190, 192} adds three numbers and {126, 126} adds one.
  for (auto [first, last] : declared) {
    for (int n = first; n <= last; ++n) expected.push_back(n);
  }
  std::vector<int> actual;
  std::vector<int> deprecated;
  // value(i) takes a position in the declaration, not a status number. Deprecated numbers are
  // gathered in the same pass and so keep declaration order too.
  for (int i = 0; i < status->value_count(); ++i) {
    actual.push_back(status->value(i)->number());
    if (status->value(i)->options().deprecated()) deprecated.push_back(status->value(i)->number());
  }
  EXPECT_EQ(actual, expected);
  // Must hold before the fixed positions below are read, because value() does not accept an index
  // past the end.
  ASSERT_EQ(status->value_count(), 266);
  // The first range, 1 to 76, fills positions 0 to 75, so position 76 holds the first number of
  // the next range.
  EXPECT_EQ(status->value(76)->number(), 190);
  EXPECT_EQ(status->value(265)->name(), "UNREADABLE_CHANGE_GENERATED");
  EXPECT_EQ(deprecated, (std::vector<int>{194, 195, 196, 197}));
  EXPECT_EQ(varno::ds::Status_MIN, 1);
  EXPECT_EQ(varno::ds::Status_MAX, 266);
  // The array size is the maximum plus one, so a table indexed by status number has a slot for 266
  // and also an unused slot 0.
  EXPECT_EQ(varno::ds::Status_ARRAYSIZE, 267);

  // Probes just outside both ends, both ends themselves, and 190, which is declared far from its
  // numeric place.
  for (auto [n, valid] : std::vector<std::pair<int, bool>>{
           {0, false}, {-1, false}, {267, false}, {1, true}, {190, true}, {266, true}}) {
    EXPECT_EQ(varno::ds::Status_IsValid(n), valid) << n;
  }
  // The names the core prints for the codes it uses.
  for (auto [n, name] : std::vector<std::pair<int, std::string>>{
           {1, "SUCCESS"}, {2, "UNAVAILABLE_WHILE_OFFLINE"}, {4, "AUTH_ERROR"}, {8, "CANCELLED"},
           {10, "TEMPORARILY_UNAVAILABLE"}, {14, "INVALID_ARGUMENT"},
           {58, "NETWORK_TRANSPORT_ERROR"}, {86, "TIMEOUT_EXCEEDED"}}) {
    EXPECT_EQ(status->FindValueByNumber(n)->name(), name);
  }
}

// Descriptor positions count from 0 in declaration order, so field(4) is the fifth field even
// though its number is 7.
TEST(CoreSchemaTest, ExtendedStatusDeclaresItsDefaultAndLocationFifth) {
  const auto* d = varno::ds::ExtendedStatus::descriptor();
  // The getter alone cannot show whether a default was declared. Without one, a proto2 enum falls
  // back to its first value, here number 1, SUCCESS, and a missing status would read as a success.
  EXPECT_TRUE(d->FindFieldByName("status")->has_default_value());
  EXPECT_EQ(varno::ds::ExtendedStatus().status(), varno::ds::GENERIC_ERROR);
  EXPECT_EQ(d->field(4)->name(), "location");
  EXPECT_EQ(d->field(4)->number(), 7);
}

TEST(CoreSchemaTest, FieldEventLeavesOneUnused) {
  const EnumDescriptor* e = corva::FieldEvent_descriptor();
  // Numbers 0 to 54 make 55 candidates; leaving out 1 gives 54 values. The count is asserted first
  // because position 53 is read below.
  ASSERT_EQ(e->value_count(), 54);
  EXPECT_EQ(e->value(0)->name(), "UNKNOWN_FIELD_EVENT");
  EXPECT_EQ(e->value(53)->name(), "TOLMA_GENERATE_CSE_TOKEN");
  // The gap shows up both as a null lookup and as an invalid number, so code that turns a number
  // into a name has to handle null for 1.
  EXPECT_EQ(e->FindValueByNumber(1), nullptr);
  // Pins a name to its number in the middle of the range, where an inserted or removed value would
  // shift later ones without changing the first name or the last.
  EXPECT_EQ(corva::TOTAL_SYNC_TIME, 18);
  EXPECT_EQ(corva::LIST_CHANGES_REQUEST, 34);
  for (auto [n, valid] : std::vector<std::pair<int, bool>>{
           {0, true}, {2, true}, {54, true}, {1, false}, {55, false}, {-1, false}}) {
    EXPECT_EQ(corva::FieldEvent_IsValid(n), valid) << n;
  }
}

TEST(CoreSchemaTest, TraceEventRequiredFields) {
  corva::TraceEvent event;
  // An empty event is complete because none of its own fields is required. Required fields inside
  // a submessage count once that submessage exists.
  EXPECT_TRUE(event.IsInitialized());
  EXPECT_FALSE(event.has_type());
  EXPECT_EQ(event.type(), corva::TraceEvent::THREAD_NAME);

  // Calling the mutable accessor creates the location, and from here on the whole event is
  // incomplete until the location has its required fields. The line number is the last one
  // missing.
  corva::TraceLocation* location = event.mutable_location();
  location->set_identifier("f");
  location->set_file("a.cc");
  EXPECT_FALSE(event.IsInitialized());
  location->set_line(3);
  EXPECT_TRUE(event.IsInitialized());

  // An argument with just a key is incomplete, and one such element makes the entire event
  // uninitialized again.
  event.add_arg()->set_key("k");
  EXPECT_FALSE(event.IsInitialized());
  // The partial serializer skips the required-field check, so it can produce these bytes. The
  // parse then returns false although the encoding is well formed. The string is complete before
  // the parse clears the event, so using the same object on both sides works.
  EXPECT_FALSE(event.ParseFromString(event.SerializePartialAsString()));

  const auto* location_d = corva::TraceLocation::descriptor();
  // The first declared field carries number 2, another case where position and number differ.
  EXPECT_EQ(location_d->field(0)->number(), 2);
  EXPECT_TRUE(location_d->field(0)->is_required());

  const auto* parent_span = corva::WisketTraceContext::descriptor()->FindFieldByName("parent_span_id");
  // A declared default of 0 reads the same as no default at all, so the descriptor is the place
  // where the difference can be checked.
  EXPECT_TRUE(parent_span->has_default_value());
  EXPECT_EQ(corva::WisketTraceContext().parent_span_id(), 0u);
}

TEST(CoreSchemaTest, VarnoApiOptionsDefaultsAndReservedNumbers) {
  // Nothing is set on this object, so each getter below shows a schema default. Changing one of
  // them alters behaviour for every caller that leaves the field unset, without changing any bytes
  // on the wire.
  corva::VarnoApiOptions options;
  EXPECT_EQ(options.backend_instance(), corva::PROD);
  EXPECT_EQ(options.inet_family(), corva::ANY);
  EXPECT_EQ(options.cloud_store_timeout_ms(), 60000);
  EXPECT_EQ(options.num_prefetched_cloud_ids(), 1000);
  EXPECT_TRUE(options.use_legacy_domain_permission_behavior());
  // A default may be non-empty while the field is absent. Code that needs to know whether a server
  // was chosen has to ask has_qa_server(), not test for an empty string.
  EXPECT_FALSE(options.qa_server().empty());
  EXPECT_FALSE(options.has_qa_server());

  const auto* d = corva::VarnoApiOptions::descriptor();
  std::vector<int> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    const auto* range = d->reserved_range(i);
    // The end of a reserved range is exclusive in the descriptor, so a single number n is stored
    // as n to n + 1. The loop relies on this when it collects just the start; a wider range would
    // lose its other numbers.
    EXPECT_EQ(range->end, range->start + 1) << "reserved numbers are declared one by one";
    reserved.push_back(range->start);
  }
  // Reserved numbers cannot be declared again, which keeps old data from being read as a new
  // field. Numbers in use, such as 23 and 35 from the wire cases, have to stay out of this list.
  EXPECT_EQ(reserved, (std::vector<int>{1,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 20, 21, 22, 25, 30, 32, 34, 37, 42, 43, 45}));

  // Reading the default does not create presence. Setting the same value explicitly does, and then
  // writes 08 00, as the wire table checks.
  EXPECT_EQ(corva::NullableCachedCorpusType().value(), corva::FENCE_ONLY);
  EXPECT_FALSE(corva::NullableCachedCorpusType().has_value());
}

TEST(CoreSchemaTest, FileOptionValues) {
  // The file descriptor is reached through a type it defines, so this test does not depend on the
  // path strings listed at the top.
  const FileDescriptor* ds_status = varno::ds::Status_descriptor()->file();
  EXPECT_EQ(ds_status->options().GetExtension(jspb::js_namespace), "varno.ds");
  EXPECT_TRUE(ds_status->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  const FileDescriptor* field_event = corva::FieldEvent_descriptor()->file();
  EXPECT_TRUE(field_event->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  // Checks presence because GetExtension would return a default value for an absent option and
  // could not show that it was never declared.
  EXPECT_FALSE(field_event->options().HasExtension(jspb::js_namespace));
}

TEST(CoreSchemaTest, ConnectionApiMethods) {
  const auto* service = conn::ConnectDownstreamResponse::descriptor()->file()->FindServiceByName(
      "ConnectionApi");
  // The lookup takes the name without its package and returns null if there is none, so the test
  // stops here before using the pointer.
  ASSERT_NE(service, nullptr);
  // Methods are read by declaration position below, so both the count and the order are part of
  // what is pinned.
  ASSERT_EQ(service->method_count(), 3);

  const auto* connect = service->method(0);
  EXPECT_EQ(connect->name(), "Connect");
  EXPECT_TRUE(connect->client_streaming());
  EXPECT_TRUE(connect->server_streaming());
  // Connect streams in both directions and carries no HTTP rule; reading the option would give an
  // empty default rule, so its absence is tested instead.
  EXPECT_FALSE(connect->options().HasExtension(zentor::api::http));

  const auto* downstream = service->method(1);
  EXPECT_EQ(downstream->name(), "ConnectDownstream");
  EXPECT_FALSE(downstream->client_streaming());
  EXPECT_TRUE(downstream->server_streaming());
  EXPECT_EQ(downstream->input_type()->full_name(), "google.protobuf.Empty");
  // The reference points into options owned by the method descriptor. Generated descriptors live
  // as long as the process, so no copy is needed.
  const zentor::api::HttpRule& get = downstream->options().GetExtension(zentor::api::http);
  EXPECT_EQ(get.pattern_case(), zentor::api::HttpRule::kGet);
  EXPECT_EQ(get.get(), "/v1alpha1:connectDownstream");
  EXPECT_EQ(get.body(), "");

  const auto* ack = service->method(2);
  EXPECT_EQ(ack->name(), "Ack");
  EXPECT_FALSE(ack->client_streaming() || ack->server_streaming());
  EXPECT_EQ(ack->output_type()->full_name(), "google.protobuf.Empty");
  // Unlike the GET rule, whose body is empty, this one names a body, so both the verb and the body
  // have to match.
  const zentor::api::HttpRule& post = ack->options().GetExtension(zentor::api::http);
  EXPECT_EQ(post.pattern_case(), zentor::api::HttpRule::kPost);
  EXPECT_EQ(post.post(), "/v1alpha1:ack");
  EXPECT_EQ(post.body(), "*");

  const auto* data = conn::Message::descriptor()->FindFieldByName("data");
  // The map is really a repeated nested message, and its entry type name is derived from the field
  // name: data becomes DataEntry. This is the structure the hand-built map entries in the wire
  // table imitate.
  EXPECT_TRUE(data->is_map());
  EXPECT_EQ(data->message_type()->full_name(),
            "zentor.ashvale.tarn.connection.v1alpha1.Message.DataEntry");
}

TEST(CoreSchemaTest, HttpRuleDeclaresCustomBeforeBodyAndRestrictsInternalFields) {
  const auto* d = zentor::api::HttpRule::descriptor();
  // The list follows the declaration, which is why 8 stands before 7. Reordering the declarations
  // would break this check but leave the wire format alone.
  EXPECT_EQ(FieldNumbers(d),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 7, 12, 9, 10, 11, 13, 14, 15, 16}));

  std::vector<int> internal;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldOptions& options = d->field(i)->options();
    // Fields without the annotation are skipped; reading the option from them would give an empty
    // restriction and fail the comparison below.
    if (options.HasExtension(zentor::api::field_visibility)) {
      EXPECT_EQ(options.GetExtension(zentor::api::field_visibility).restriction(),
                "ZENTOR_INTERNAL");
      EXPECT_EQ(options.GetExtension(zentor::api::field_visibility).selector(), "");
      internal.push_back(d->field(i)->number());
    }
  }
  // Compares the complete list, so the test fails both when a restricted field loses its
  // annotation and when another field gains one.
  EXPECT_EQ(internal, (std::vector<int>{9, 10, 13, 14, 15, 16}));

  zentor::api::HttpRule target;
  target.set_get("/a");
  zentor::api::HttpRule source;
  source.mutable_custom()->set_kind("HEAD");
  // Merging follows the oneof rule too: the source has custom set, so the target drops its "/a"
  // path and switches over instead of holding both.
  target.MergeFrom(source);
  EXPECT_EQ(target.pattern_case(), zentor::api::HttpRule::kCustom);
  EXPECT_EQ(target.custom().kind(), "HEAD");
}

// An extension number has to be unique per extended message, not globally. A lookup therefore
// needs both the options type and the number: 17702 alone stands for three different options here.
TEST(CoreSchemaTest, AnnotationOptionsShareNumbersAcrossOptionMessages) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Returns a placeholder for a missing extension, so a bad row fails as a readable mismatch and
  // the loop goes on to the remaining rows.
  auto find = [pool](const google::protobuf::Descriptor* options, int number) {
    const FieldDescriptor* f = pool->FindExtensionByNumber(options, number);
    return f == nullptr ? std::string("(none)") : f->full_name();
  };
  using google::protobuf::EnumOptions;
  using google::protobuf::EnumValueOptions;
  using google::protobuf::FileOptions;
  using google::protobuf::MessageOptions;
  using google::protobuf::MethodOptions;
  using google::protobuf::ServiceOptions;
  const std::vector<std::tuple<const google::protobuf::Descriptor*, int, std::string>> cases = {
      {ServiceOptions::descriptor(), 72295727, "zentor.api.api_visibility"},
      {MethodOptions::descriptor(), 72295727, "zentor.api.method_visibility"},
      {MessageOptions::descriptor(), 72295727, "zentor.api.message_visibility"},
      {FieldOptions::descriptor(), 72295727, "zentor.api.field_visibility"},
      {EnumOptions::descriptor(), 72295727, "zentor.api.enum_visibility"},
      {EnumValueOptions::descriptor(), 72295727, "zentor.api.value_visibility"},
      {MethodOptions::descriptor(), 72295728, "zentor.api.http"},
      {FieldOptions::descriptor(), 119718449, "zentor.api.authz"},
      {FieldOptions::descriptor(), 17702, "jspb.ignore"},
      {MessageOptions::descriptor(), 17702, "jspb.namespace_only"},
      {FileOptions::descriptor(), 17702, "jspb.js_namespace"},
      {MessageOptions::descriptor(), 17701, "jspb.message_id"},
      {FileOptions::descriptor(), 17701, "jspb.response_proto"},
      {FileOptions::descriptor(), 21596320, "logs_proto.file_not_used_for_logging_except_enums"},
      {FieldOptions::descriptor(), 26652850, "logs_proto.is_encrypted"},
      {MessageOptions::descriptor(), 26652850, "logs_proto.field_encryption_key_name"},
  };
  for (const auto& [options, number, name] : cases) {
    EXPECT_EQ(find(options, number), name) << options->name() << " " << number;
  }
  // The same number even has different types: a bool on fields and a string on messages. Decoding
  // 26652850 without knowing the options type would pick the wrong wire format.
  EXPECT_EQ(pool->FindExtensionByNumber(FieldOptions::descriptor(), 26652850)->type(),
            FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(pool->FindExtensionByNumber(MessageOptions::descriptor(), 26652850)->type(),
            FieldDescriptor::TYPE_STRING);
  const FieldDescriptor* behavior = pool->FindExtensionByNumber(FieldOptions::descriptor(), 1052);
  ASSERT_NE(behavior, nullptr);
  // Packing is what makes the writer produce a length-delimited record for field_behavior, as the
  // wire cases expect.
  EXPECT_TRUE(behavior->is_packed());

  // Each extendee reads its own option under the shared number 21596320.
  google::protobuf::FieldOptions field_options;
  google::protobuf::MessageOptions message_options;
  google::protobuf::FileOptions file_options;
  // One byte string is parsed into three options types. Each parser resolves the number against
  // its own extendee, so the same varint sets three separate options.
  const std::string flag = Tag(21596320, 0) + Varint(1);
  ASSERT_TRUE(field_options.ParseFromString(flag));
  ASSERT_TRUE(message_options.ParseFromString(flag));
  ASSERT_TRUE(file_options.ParseFromString(flag));
  // Extension identifiers are typed by the message they extend, so using one on another options
  // type would not compile.
  EXPECT_TRUE(field_options.GetExtension(logs_proto::field_option_21596320));
  EXPECT_TRUE(message_options.GetExtension(logs_proto::message_option_21596320));
  EXPECT_TRUE(file_options.GetExtension(logs_proto::file_not_used_for_logging_except_enums));
}

TEST(CoreSchemaTest, AnnotationEnumerations) {
  const EnumDescriptor* ids = logs_proto::IdentifierType_descriptor();
  // Guards the two positions read below. They show that sorting the values by number would change
  // the descriptor order.
  ASSERT_EQ(ids->value_count(), 45);
  // Declared out of numeric order.
  EXPECT_EQ(ids->value(6)->number(), 15);
  EXPECT_EQ(ids->value(22)->number(), 207);
  // Most of these are holes inside the range, with 208 and -1 just beyond its ends, so validity
  // cannot be reduced to a minimum and maximum check.
  for (int n : {17, 25, 36, 49, 58, 99, 101, 199, 208, -1}) {
    EXPECT_FALSE(logs_proto::IdentifierType_IsValid(n)) << n;
  }
  for (int n : {0, 16, 57, 207}) EXPECT_TRUE(logs_proto::IdentifierType_IsValid(n)) << n;

  for (auto [n, valid] : std::vector<std::pair<int, bool>>{
           {0, true}, {2, true}, {100, true}, {3, false}, {99, false}, {-1, false}}) {
    EXPECT_EQ(jspb::JsType_IsValid(n), valid) << n;
  }
  // Deprecation marks a value without removing it, so the name must still resolve.
  EXPECT_TRUE(jspb::JsType_descriptor()->FindValueByName("INTEGER")->options().deprecated());
  // The valid numbers end at 6, which is why the wire case with 9 finds its value among the
  // unknown fields.
  for (auto [n, valid] : std::vector<std::pair<int, bool>>{{0, true}, {6, true}, {7, false}, {-1, false}}) {
    EXPECT_EQ(zentor::api::FieldBehavior_IsValid(n), valid) << n;
  }

  logs_proto::MessageDetails details;
  EXPECT_TRUE(details.IsInitialized());
  // The parent is complete while the list is empty. An added entry brings its own required fields,
  // and a source type alone does not satisfy them.
  details.add_may_appear_in()->set_source_type("s");
  EXPECT_FALSE(details.IsInitialized());
  // Completes the existing element 0. Adding a second, complete entry would not help, because each
  // element is checked.
  details.mutable_may_appear_in(0)->set_log_type("l");
  EXPECT_TRUE(details.IsInitialized());
}

}  // namespace
