// Tests of the small data-service schemas that other data-service files
// build on: the request header, dates, delta and data types, the error
// record, action items, encryption tokens, heaptrim statistics, the
// error-reason, usage-state and upload-type enumerations, and user
// preferences.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "gtest/gtest.h"

#include "apps/varno/dataservice/proto/account_usage_state.pb.h"
#include "apps/varno/dataservice/proto/action_item.pb.h"
#include "apps/varno/dataservice/proto/client_error_reason.pb.h"
#include "apps/varno/dataservice/proto/combe_error_reason.pb.h"
#include "apps/varno/dataservice/proto/cse.pb.h"
#include "apps/varno/dataservice/proto/dataservice_request_descriptor.pb.h"
#include "apps/varno/dataservice/proto/datatype.pb.h"
#include "apps/varno/dataservice/proto/date.pb.h"
#include "apps/varno/dataservice/proto/delta_type.pb.h"
#include "apps/varno/dataservice/proto/error.pb.h"
#include "apps/varno/dataservice/proto/heaptrim_stats.pb.h"
#include "apps/varno/dataservice/proto/upload_type.pb.h"
#include "apps/varno/dataservice/proto/user_pref.pb.h"
#include "java/com/zentor/apps/jspb/jspb.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "proto/tests/schema_test_util.h"

namespace {

using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::kEqualAfterReparse;
using corva::schema_testing::kFails;
using corva::schema_testing::kParses;
using corva::schema_testing::kPartial;
using corva::schema_testing::Parsed;
using corva::schema_testing::Record;
using corva::schema_testing::RunWireCases;
using corva::schema_testing::Tag;
using corva::schema_testing::ValueNumbers;
using corva::schema_testing::Varint;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownFieldSet;

// Joins a tag of wire type 0 to the value's varint. A tag is the field number times 8 plus the
// wire type, so VarintField(1, 11) gives 08 0B, while field 17 gives 136, which needs the two
// bytes 88 01. A negative int passed as the value is sign-extended to 64 bits and takes ten bytes.
std::string VarintField(int field, uint64_t v) { return Tag(field, 0) + Varint(v); }

// -1 as a varint: ten bytes.
const uint64_t kMinusOne = ~uint64_t{0};

// The varint fields among a message's unknown fields, as (number, value).
std::vector<std::pair<int, uint64_t>> UnknownVarints(const Message& m) {
  // Reflection reaches the unknown fields of a message whatever its class, so one helper serves
  // the different message types below. The set keeps the records in the order they arrived, and
  // repeated numbers stay separate entries.
  const UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  std::vector<std::pair<int, uint64_t>> out;
  for (int i = 0; i < unknown.field_count(); ++i) {
    // varint() may be read just on an entry of the varint type. Unknown records of another wire
    // type are left out, so a comparison with the result says nothing about length-delimited
    // unknowns.
    if (unknown.field(i).type() == google::protobuf::UnknownField::TYPE_VARINT) {
      out.emplace_back(unknown.field(i).number(), unknown.field(i).varint());
    }
  }
  return out;
}

using Unknown = std::vector<std::pair<int, uint64_t>>;

// Paths under which the generated code registers the schemas. They must match the pool's names
// exactly, and a further leaf schema has to be added here for the registration test to cover it.
const char* const kLeafSchemaFiles[] = {
    "apps/varno/dataservice/proto/dataservice_request_descriptor.proto",
    "apps/varno/dataservice/proto/date.proto",
    "apps/varno/dataservice/proto/delta_type.proto",
    "apps/varno/dataservice/proto/datatype.proto",
    "apps/varno/dataservice/proto/error.proto",
    "apps/varno/dataservice/proto/action_item.proto",
    "apps/varno/dataservice/proto/cse.proto",
    "apps/varno/dataservice/proto/heaptrim_stats.proto",
    "apps/varno/dataservice/proto/combe_error_reason.proto",
    "apps/varno/dataservice/proto/client_error_reason.proto",
    "apps/varno/dataservice/proto/account_usage_state.proto",
    "apps/varno/dataservice/proto/upload_type.proto",
    "apps/varno/dataservice/proto/user_pref.proto",
};

// The generated pool knows a file once its generated code is linked in, so a failed lookup means a
// wrong path or a missing link dependency. The two options are extensions of the file options,
// which is why their own generated headers are included.
TEST(DsLeafSchemaTest, EveryFileIsInTheGeneratedPoolWithItsNamespaceOption) {
  // The files expected to have the logging option set to true. A path listed here but absent from
  // kLeafSchemaFiles would not be checked, since the loop walks the other list.
  const std::vector<std::string> enum_files = {
      "apps/varno/dataservice/proto/combe_error_reason.proto",
      "apps/varno/dataservice/proto/client_error_reason.proto",
      "apps/varno/dataservice/proto/account_usage_state.proto",
      "apps/varno/dataservice/proto/upload_type.proto",
  };
  for (const char* name : kLeafSchemaFiles) {
    SCOPED_TRACE(name);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    // The lookup gives null for an unregistered name. Stopping here keeps the option reads below
    // from going through a null pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->options().GetExtension(jspb::js_namespace), "varno.ds");
    // The vector holds std::string, so the search compares the text of the path and not the
    // pointer.
    bool enum_file = std::find(enum_files.begin(), enum_files.end(), name) != enum_files.end();
    // Comparing with the flag tests both directions: the four listed files must turn the option
    // on, and the other nine must read false, whether unset or set to false.
    EXPECT_EQ(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums),
              enum_file);
  }
}

// Rows either parse given bytes or build a message with setters. Where a row spells out separate
// output bytes for a parse, they differ from the input in field order or in encoding, and that
// difference is what the row is about.
TEST(DsLeafSchemaTest, RequestDescriptorWireForms) {
  using varno::ds::DataserviceRequestDescriptor;
  using Header = DataserviceRequestDescriptor;
  // Makes a row for one number of field 1. With stored false the number is undeclared, so the
  // field stays absent and the getter falls back to 0. The four calls test both sides of two
  // edges: 11 is declared and 12 is not, 1474 is declared and 1475 is not.
  auto reason_case = [](int reason, bool stored) {
    return Parsed<Header>("reason " + std::to_string(reason), VarintField(1, reason), kParses,
                          std::nullopt, [reason, stored](const Header& m) {
                            EXPECT_EQ(m.has_reason(), stored);
                            EXPECT_EQ(static_cast<int>(m.reason()), stored ? reason : 0);
                          });
  };
  // In proto2 an enum number the schema doesn't declare is moved to the unknown fields instead of
  // being stored. The serializer writes known fields in number order and the unknown ones after
  // them, so an input of field 1 = 1500 followed by field 2 = 1 comes back as field 2, then field
  // 1.
  RunWireCases({
      Parsed<Header>("reason 1500 goes after the known fields",
                     VarintField(1, 1500) + VarintField(2, 1), kParses,
                     VarintField(2, 1) + VarintField(1, 1500),
                     [](const Header& m) {
                       EXPECT_FALSE(m.has_reason());
                       // The rejected number isn't lost: it remains as field 1 with value 1500,
                       // which lets an older schema pass on values that it doesn't know.
                       EXPECT_EQ(UnknownVarints(m), (Unknown{{1, 1500}}));
                     }),
      reason_case(1474, true),
      reason_case(11, true),
      reason_case(12, false),
      reason_case(1475, false),
      Parsed<Header>("sync_type 101", VarintField(3, 101), kParses, std::nullopt,
                     [](const Header& m) {
                       EXPECT_EQ(m.sync_type(),
                                 apps::varno::common::data::RequestDescriptor::MIXED_SYNC_TYPE);
                     }),
      Parsed<Header>("sync_type 4 and 100 go to the unknown fields",
                     VarintField(3, 4) + VarintField(3, 100), kParses, std::nullopt,
                     [](const Header& m) {
                       EXPECT_FALSE(m.has_sync_type());
                       // Both records survive in arrival order. A known singular field would keep
                       // just the last value, but unknown records with the same number aren't
                       // merged.
                       EXPECT_EQ(UnknownVarints(m), (Unknown{{3, 4}, {3, 100}}));
                     }),
      Parsed<Header>("sync_type -1 is written back whole after the known fields",
                     VarintField(3, kMinusOne) + Record(8, "h"), kParses,
                     Record(8, "h") + VarintField(3, kMinusOne),
                     [](const Header& m) { EXPECT_FALSE(m.has_sync_type()); }),
      Parsed<Header>("sync_type taken from the low 32 bits",
                     VarintField(3, (uint64_t{1} << 32) | 2), kParses, VarintField(3, 2),
                     [](const Header& m) {
                       // The varint is cut to its low 32 bits before the number is checked, so
                       // 2^32 + 2 becomes 2, is accepted, and is written back as the short form 18
                       // 02. A rejected value, like the -1 in the row above, keeps its 64 bits and
                       // goes back out as ten bytes.
                       EXPECT_EQ(m.sync_type(),
                                 apps::varno::common::data::RequestDescriptor::ASYNCHRONOUS);
                     }),
      Parsed<Header>("open_varno 2 reads true", VarintField(2, 2), kParses, VarintField(2, 1),
                     [](const Header& m) { EXPECT_TRUE(m.open_varno()); }),
      Parsed<Header>("field 6 is written back after field 8",
                     Record(6, "A") + Record(8, "h") + VarintField(6, 3), kParses,
                     Record(8, "h") + Record(6, "A") + VarintField(6, 3)),
      Built<Header>("new header", [](Header*) {}, ""),
      Built<Header>(
          "error_recovery set to false", [](Header* m) { m->set_error_recovery(false); },
          Bytes({0x20, 0x00})),
      Built<Header>(
          "negative retry_count takes ten bytes", [](Header* m) { m->set_retry_count(-1); },
          VarintField(5, kMinusOne)),
      Built<varno::ds::ListUserPrefsRequest>(
          "present empty header in a request",
          [](varno::ds::ListUserPrefsRequest* m) { m->mutable_request_descriptor(); },
          Bytes({0x0A, 0x00})),
      Built<varno::ds::ListUserPrefsRequest>(
          "absent header in a request", [](varno::ds::ListUserPrefsRequest*) {}, ""),
  }, kEqualAfterReparse);
}

// Year, month and day are fields 1, 2 and 3 with explicit presence: a field that was set is
// written even when it holds 0, and an untouched one adds no bytes.
TEST(DsLeafSchemaTest, DateWireForms) {
  using varno::ds::Date;
  // A negative int32 is sign-extended to 64 bits on the wire, so year -1 costs a tag and ten value
  // bytes. In the last row the record has wire type 2 where month expects a varint; the parser
  // doesn't convert it but keeps it as unknown, and month stays absent.
  RunWireCases({
      Built<Date>(
          "year -1 takes ten bytes", [](Date* m) { m->set_year(-1); }, VarintField(1, kMinusOne)),
      Built<Date>("empty date", [](Date*) {}, ""),
      Built<Date>(
          "month set to 0", [](Date* m) { m->set_month(0); }, Bytes({0x10, 0x00})),
      Built<Date>(
          "no calendar rule", [](Date* m) {
            // Month 0 and day 99 are stored and written as they are, 99 being the final byte 63
            // hex. Neither the setters nor the parser check that the parts form a real date, so
            // that check belongs to whoever reads the message.
            m->set_month(0);
            m->set_day(99);
          },
          Bytes({0x10, 0x00, 0x18, 0x63})),
      Parsed<Date>("length-delimited month stays unknown", Record(2, "x"), kParses, std::nullopt,
                   [](const Date& m) { EXPECT_FALSE(m.has_month()); }),
  }, kEqualAfterReparse);
}

// type is a required field, which shapes these rows: input meant to parse completely must carry a
// declared type, and an undeclared type counts as a missing one.
TEST(DsLeafSchemaTest, ErrorWireForms) {
  using varno::ds::Error;
  // Encodes UNKNOWN_TYPE as 08 00. Rows about other fields put it in their input, because without
  // it a complete parse would fail before the field under test could be looked at.
  const std::string type0 = VarintField(1, 0);
  // Makes a row in which one enum field carries a number its enum doesn't declare. The predicate
  // is passed in because each field has a has method of its own.
  auto rejected = [&type0](const std::string& name, int field, uint64_t value,
                           std::function<bool(const Error&)> has) {
    // The check runs later, when the table is processed, so it copies field, value and has.
    // References to these parameters would dangle by then. type0 can be held by reference because
    // it is used right here and outlives the lambda.
    return Parsed<Error>(name, type0 + VarintField(field, value), kParses, std::nullopt,
                         [field, value, has](const Error& m) {
                           EXPECT_FALSE(has(m));
                           // Matching the whole list shows two things: the undeclared number was
                           // kept, and the valid type in front of it was not pushed into the
                           // unknown fields along with it.
                           EXPECT_EQ(UnknownVarints(m), (Unknown{{field, value}}));
                         });
  };
  RunWireCases({
      Parsed<Error>("type RUNTIME", Bytes({0x08, 0x02}), kParses, std::nullopt,
                    [](const Error& m) {
                      EXPECT_TRUE(m.IsInitialized());
                      EXPECT_EQ(m.type(), Error::RUNTIME);
                    }),
      Parsed<Error>("type 4 fails a complete parse", Bytes({0x08, 0x04}), kFails),
      Parsed<Error>("type 4 parsed partially", Bytes({0x08, 0x04}), kPartial, std::nullopt,
                    [](const Error& m) {
                      // The number 4 has moved to the unknown fields, so the required type is
                      // absent although bytes for field 1 were received. That is why the same
                      // input fails a complete parse in the row above and needs a partial one
                      // here.
                      EXPECT_FALSE(m.has_type());
                      EXPECT_FALSE(m.IsInitialized());
                      EXPECT_EQ(UnknownVarints(m), (Unknown{{1, 4}}));
                    }),
      rejected("cause 16", 2, 16, [](const Error& m) { return m.has_cause(); }),
      rejected("combe_error_reason 68", 10, 68,
               [](const Error& m) { return m.has_combe_error_reason(); }),
      rejected("upload_type 4", 11, 4, [](const Error& m) { return m.has_upload_type(); }),
      rejected("client_error_reason 3", 14, 3,
               [](const Error& m) { return m.has_client_error_reason(); }),
      rejected("negative cause", 2, kMinusOne, [](const Error& m) { return m.has_cause(); }),
      Parsed<Error>("data_type 0", type0 + VarintField(5, 0), kParses, std::nullopt,
                    [](const Error& m) {
                      // DataType starts at 1, so 0 is undeclared. The getter then returns the
                      // first declared value, ACCOUNT, and has_data_type() is what tells this
                      // fallback from an ACCOUNT that was really sent.
                      EXPECT_FALSE(m.has_data_type());
                      EXPECT_EQ(m.data_type(), varno::ds::ACCOUNT);
                      EXPECT_EQ(UnknownVarints(m), (Unknown{{5, 0}}));
                    }),
      Built<Error>(
          "type and data_type at their defaults",
          [](Error* m) {
            // Setting a field to the value it already reads still marks it as present. Both are
            // therefore written: 08 00 for type and 28 01 for data_type, where ACCOUNT is 1.
            m->set_type(Error::UNKNOWN_TYPE);
            m->set_data_type(varno::ds::ACCOUNT);
          },
          Bytes({0x08, 0x00, 0x28, 0x01})),
      Parsed<Error>("reserved 13 and 18 are written back after 25",
                    VarintField(13, 1) + type0 + VarintField(18, 1) + Record(25, "k"), kParses,
                    type0 + Record(25, "k") + VarintField(13, 1) + VarintField(18, 1)),
      Built<Error>(
          "hide_from_server takes a two-byte tag",
          [](Error* m) { m->set_hide_from_server(true); }, Bytes({0x88, 0x01, 0x01})),
      Built<Error>(
          "negative http_response_code takes ten bytes",
          [](Error* m) { m->set_http_response_code(-1); }, VarintField(15, kMinusOne)),
      Parsed<Error>("strings are not checked", type0 + Record(3, Bytes({0xFF}))),
  }, kEqualAfterReparse);
}

// type is optional in an action item, so an undeclared number leaves the message complete, unlike
// the required type of Error. The last row stores the byte C0, which isn't valid UTF-8, to show
// that parsing doesn't check the text of id.
TEST(DsLeafSchemaTest, ActionItemWireForms) {
  using varno::ds::ActionItem;
  RunWireCases({
      Parsed<ActionItem>("type ASSIGNMENT", Bytes({0x10, 0x02}), kParses, std::nullopt,
                         [](const ActionItem& m) { EXPECT_EQ(m.type(), ActionItem::ASSIGNMENT); }),
      Parsed<ActionItem>("type 3", Bytes({0x10, 0x03}), kParses, std::nullopt,
                         [](const ActionItem& m) {
                           EXPECT_FALSE(m.has_type());
                           // MENTION has the number 0 and is the fallback of the getter, so an
                           // item of undeclared type 3 reads as a mention unless has_type() is
                           // asked first.
                           EXPECT_EQ(m.type(), ActionItem::MENTION);
                           EXPECT_EQ(UnknownVarints(m), (Unknown{{2, 3}}));
                         }),
      Parsed<ActionItem>("negative type", VarintField(2, kMinusOne), kParses, std::nullopt,
                         [](const ActionItem& m) {
                           EXPECT_FALSE(m.has_type());
                           // The unknown entry holds the full 64-bit pattern, not the 32-bit value
                           // used for the enum check, so rewriting gives the same ten bytes.
                           EXPECT_EQ(UnknownVarints(m), (Unknown{{2, kMinusOne}}));
                         }),
      Built<ActionItem>(
          "type MENTION is written", [](ActionItem* m) { m->set_type(ActionItem::MENTION); },
          Bytes({0x10, 0x00})),
      Built<ActionItem>("empty action item", [](ActionItem*) {}, ""),
      Parsed<ActionItem>("id is not checked", Record(1, Bytes({0xC0}))),
  }, kEqualAfterReparse);
}

// The status enum starts at 1 with SUCCESS. Missing and undeclared statuses therefore both read as
// success through the getter, and the rows check presence to keep the cases apart.
TEST(DsLeafSchemaTest, CseTokenWireForms) {
  using varno::ds::GenerateCseTokenRequest;
  using varno::ds::GenerateCseTokenResponse;
  using Response = GenerateCseTokenResponse;
  // Field 4 isn't part of the response, so its record goes behind the known field 7 on rewriting.
  // In the request, merely calling the mutable accessor makes the sub-message present, and it is
  // written as 1A 00, field 3 with length zero.
  RunWireCases({
      Parsed<Response>("status 0", VarintField(6, 0) + Record(1, "x"), kParses,
                       Record(1, "x") + VarintField(6, 0),
                       [](const Response& m) {
                         // A received status 0 is not stored: the field is absent, yet status()
                         // gives SUCCESS. The 0 itself is written back after field 1.
                         EXPECT_FALSE(m.has_status());
                         EXPECT_EQ(m.status(), varno::ds::SUCCESS);
                       }),
      Parsed<Response>(
          "status 266", VarintField(6, 266), kParses, std::nullopt,
          [](const Response& m) { EXPECT_EQ(m.status(), varno::ds::UNREADABLE_CHANGE_GENERATED); }),
      Parsed<Response>("status 267", VarintField(6, 267), kParses, std::nullopt,
                       [](const Response& m) {
                         // The declared statuses accepted here reach 266, tested in the row above;
                         // 267 is the first number past it and moves to the unknown fields.
                         EXPECT_FALSE(m.has_status());
                         EXPECT_EQ(UnknownVarints(m), (Unknown{{6, 267}}));
                       }),
      Built<Response>(
          "status SUCCESS is written", [](Response* m) { m->set_status(varno::ds::SUCCESS); },
          Bytes({0x30, 0x01})),
      Built<Response>("new response", [](Response*) {}, ""),
      Parsed<Response>("field 4 is written back after field 7", VarintField(4, 5) + Record(7, "e"),
                       kParses, Record(7, "e") + VarintField(4, 5)),
      Built<Response>(
          "negative key-service id takes ten bytes",
          [](Response* m) { m->set_current_kacls_id(-1); }, VarintField(2, kMinusOne)),
      Built<GenerateCseTokenRequest>(
          "present empty item identifier",
          [](GenerateCseTokenRequest* m) { m->mutable_authorized_item_id(); },
          Bytes({0x1A, 0x00})),
      Parsed<Response>("token is not checked", Record(3, Bytes({0xFF, 0x00}))),
  }, kEqualAfterReparse);
}

// The counters are int32 fields with presence. A total of 0 that was set is written as 20 00,
// while a new record writes nothing, so a reader can tell a count of zero from no count.
TEST(DsLeafSchemaTest, HeaptrimStatsWireForms) {
  using varno::ds::HeaptrimStats;
  // The wide value 5 * 2^32 + 7 loses its upper half on parsing and becomes 7. Serializing then
  // gives the one-byte 7, so such input doesn't come back unchanged.
  RunWireCases({
      Built<HeaptrimStats>(
          "total 0 is written", [](HeaptrimStats* m) { m->set_total_item_count(0); },
          Bytes({0x20, 0x00})),
      Built<HeaptrimStats>(
          "negative counter takes ten bytes",
          [](HeaptrimStats* m) { m->set_subscribed_item_count(-1); }, VarintField(3, kMinusOne)),
      Parsed<HeaptrimStats>(
          "counter from the low 32 bits", VarintField(3, (uint64_t{5} << 32) | 7), kParses,
          VarintField(3, 7),
          [](const HeaptrimStats& m) { EXPECT_EQ(m.subscribed_item_count(), 7); }),
      Parsed<HeaptrimStats>("deprecated counter parsed like the others", VarintField(1, 4)),
      Parsed<HeaptrimStats>("length-delimited field 2 stays unknown", Record(2, ""), kParses,
                            std::nullopt,
                            [](const HeaptrimStats& m) {
                              // Asks by field number through reflection, so the row needs no
                              // generated accessor for this field. The record has the wrong wire
                              // type for a counter, and such a mismatch is kept as unknown instead
                              // of failing the parse.
                              EXPECT_FALSE(m.GetReflection()->HasField(
                                  m, HeaptrimStats::descriptor()->FindFieldByNumber(2)));
                            }),
      Built<HeaptrimStats>("new record", [](HeaptrimStats*) {}, ""),
  }, kEqualAfterReparse);
}

// The message stores nothing of its own for fields 1 and 2; both records pass through as unknown
// fields. Its nested UsageState enumeration is checked in the tests further down.
TEST(DsLeafSchemaTest, AccountUsageStateWireForms) {
  using varno::ds::AccountUsageState;
  RunWireCases({
      Built<AccountUsageState>("empty", [](AccountUsageState*) {}, ""),
      Parsed<AccountUsageState>("every field is unknown", VarintField(1, 1) + Record(2, "a")),
  }, kEqualAfterReparse);
}

// Two repeated namespace fields differ in encoding: the request declares its list packed, and
// UserPrefList doesn't. A parser must accept both forms for either field, while the serializer
// follows the declaration.
TEST(DsLeafSchemaTest, UserPrefWireForms) {
  using varno::ds::ListUserPrefsRequest;
  using varno::ds::ListUserPrefsResponse;
  using varno::ds::MutateUserPrefResponse;
  using varno::ds::UserPref;
  using varno::ds::UserPref_Key;
  using varno::ds::UserPrefList;
  // Becomes 1A 02 02 03: field 3 with wire type 2, a length of two, then the values VARNO (2) and
  // GENERAL (3) without tags of their own.
  const std::string packed = Record(3, Bytes({0x02, 0x03}));
  RunWireCases({
      Built<UserPref_Key>("new key", [](UserPref_Key*) {}, ""),
      Built<ListUserPrefsRequest>(
          "namespaces are written packed",
          [](ListUserPrefsRequest* m) {
            // The accessor ends in an underscore because namespace is a C++ keyword. The schema
            // name has none, which matters for lookups by name.
            m->add_namespace_(UserPref::VARNO);
            m->add_namespace_(UserPref::GENERAL);
          },
          packed),
      Parsed<ListUserPrefsRequest>("namespaces are read unpacked",
                                   VarintField(3, 2) + VarintField(3, 3), kParses, packed,
                                   [](const ListUserPrefsRequest& m) {
                                     // The doubled underscore is the keyword's added one followed
                                     // by the usual _size suffix. The count is asserted so that
                                     // the indexed reads below stay in range.
                                     ASSERT_EQ(m.namespace__size(), 2);
                                     EXPECT_EQ(m.namespace_(0), UserPref::VARNO);
                                     EXPECT_EQ(m.namespace_(1), UserPref::GENERAL);
                                   }),
      Parsed<ListUserPrefsRequest>("an undeclared value inside a packed run",
                                   Record(3, Bytes({0x02, 0x0B, 0x03})), kParses,
                                   packed + VarintField(3, 11),
                                   [](const ListUserPrefsRequest& m) {
                                     EXPECT_EQ(m.namespace__size(), 2);
                                     // From the run 02 0B 03 the parser keeps 2 and 3 and takes
                                     // out 11 as an unknown varint of field 3. The rewritten form
                                     // is the packed run of two followed by 18 0B, so the position
                                     // of 11 within the list is lost.
                                     EXPECT_EQ(UnknownVarints(m), (Unknown{{3, 11}}));
                                   }),
      Built<UserPrefList>(
          "synced namespaces are written unpacked",
          [](UserPrefList* m) {
            // Without the packed option each value has its own tag, giving 10 02 10 03. Packed
            // input for the same field is accepted in the next row and comes out in this form.
            m->add_synced_namespace(UserPref::VARNO);
            m->add_synced_namespace(UserPref::GENERAL);
          },
          VarintField(2, 2) + VarintField(2, 3)),
      Parsed<UserPrefList>("synced namespaces are read packed", Record(2, Bytes({0x02, 0x03})),
                           kParses, VarintField(2, 2) + VarintField(2, 3)),
      Parsed<UserPref_Key>("namespace 11 is written back after the known fields",
                           VarintField(1, 11) + Record(2, "k"), kParses,
                           Record(2, "k") + VarintField(1, 11),
                           [](const UserPref_Key& m) {
                             // 11 is a gap in the namespace numbers. The field stays absent and
                             // the getter returns EXPLORER, the first declared value.
                             EXPECT_FALSE(m.has_namespace_());
                             EXPECT_EQ(m.namespace_(), UserPref::EXPLORER);
                           }),
      Built<ListUserPrefsRequest>(
          "skip_localstore set to false",
          [](ListUserPrefsRequest* m) { m->set_skip_localstore(false); }, Bytes({0x10, 0x00})),
      Parsed<ListUserPrefsResponse>("response without status", Record(2, "e"), kFails),
      Parsed<ListUserPrefsResponse>("response with status", VarintField(1, 1)),
      Parsed<MutateUserPrefResponse>("status 0 leaves the response uninitialized",
                                     VarintField(1, 0), kFails),
      Parsed<MutateUserPrefResponse>("status 0 parsed partially", VarintField(1, 0), kPartial,
                                     std::nullopt,
                                     [](const MutateUserPrefResponse& m) {
                                       // status is required here, and 0 is not a declared status,
                                       // so the record doesn't fill the field. The getter still
                                       // says SUCCESS, which is why a partially parsed response
                                       // must be checked for presence before its status is
                                       // believed.
                                       EXPECT_FALSE(m.has_status());
                                       EXPECT_EQ(m.status(), varno::ds::SUCCESS);
                                     }),
      Parsed<UserPref>("value is not checked", Record(2, Bytes({0xFF}))),
  }, kEqualAfterReparse);
}

// Covers what a position or a range alone would get wrong: enums that start at 1, values declared
// out of number order, and gaps inside the range.
TEST(DsLeafSchemaTest, EnumerationsWithoutZeroOrOutOfOrder) {
  EXPECT_EQ(ValueNumbers(varno::ds::DataType_descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ValueNumbers(varno::ds::DeltaType_descriptor()), (std::vector<int>{1, 2, 3, 4}));
  // The numbers are compared in declaration order: 2 is declared fourth, after 4, and 11 does not
  // occur. Sorting the schema's entries would fail this check even though the wire form would be
  // the same.
  EXPECT_EQ(ValueNumbers(varno::ds::UserPref_Namespace_descriptor()),
            (std::vector<int>{1, 3, 4, 2, 5, 6, 7, 8, 9, 10, 12}));

  const EnumDescriptor* combe = varno::ds::CombeErrorReason_descriptor();
  // Asserted first because the index reads below need at least 46 values.
  ASSERT_EQ(combe->value_count(), 68);
  EXPECT_EQ(combe->value(44)->name(), "TEAM_VARNO_NAME_REQUIRED");
  // Position and number part ways here: index 44 holds number 59, and index 45 holds number 44.
  // Code that treats value(i) as the value numbered i would pick the wrong reason from this point
  // on.
  EXPECT_EQ(combe->value(44)->number(), 59);
  EXPECT_EQ(combe->value(45)->number(), 44);
  EXPECT_EQ(combe->FindValueByNumber(59)->name(), "TEAM_VARNO_NAME_REQUIRED");
  EXPECT_EQ(varno::ds::CombeErrorReason_MAX, 67);

  const EnumDescriptor* client = varno::ds::ClientErrorReason_descriptor();
  EXPECT_EQ(client->value_count(), 54);
  std::vector<int> reserved;
  for (int i = 0; i < client->reserved_range_count(); ++i) {
    // The end of an enum's reserved range is inclusive, so start equals end for a range of one
    // number. In a message's reserved range the end is exclusive, and the same comparison would
    // not hold.
    EXPECT_EQ(client->reserved_range(i)->start, client->reserved_range(i)->end)
        << "reserved numbers are declared one by one";
    reserved.push_back(client->reserved_range(i)->start);
  }
  EXPECT_EQ(reserved, (std::vector<int>{3, 6, 12, 13, 19, 20}));

  // Holds sample numbers, not complete sets: the ends of a range, its neighbours, gaps and -1. The
  // name goes into the failure text, since the loop runs the same two checks for the different
  // enums.
  struct Validity {
    const char* enumeration;
    std::function<bool(int)> is_valid;
    std::vector<int> valid;
    std::vector<int> invalid;
  };
  const std::vector<Validity> validity = {
      {"DataType", varno::ds::DataType_IsValid, {1, 7}, {0, 8, -1}},
      {"DeltaType", varno::ds::DeltaType_IsValid, {1, 4}, {0, 5, -1}},
      {"Error.Type", varno::ds::Error_Type_IsValid, {0, 3}, {4, -1}},
      {"Error.Cause", varno::ds::Error_Cause_IsValid, {0, 15}, {16, -1}},
      {"ActionItem.Type", varno::ds::ActionItem_Type_IsValid, {0, 1, 2}, {3, -1}},
      {"CombeErrorReason", varno::ds::CombeErrorReason_IsValid, {0, 59, 67}, {68, -1}},
      {"ClientErrorReason", varno::ds::ClientErrorReason_IsValid, {0, 39, 200, 233, 262, 291},
       {3, 6, 12, 13, 19, 20, 40, 199, 211, 292, -1}},
      {"AccountUsageState.UsageState", varno::ds::AccountUsageState_UsageState_IsValid, {0, 6},
       {7, -1}},
      {"UploadType", varno::ds::UploadType_IsValid, {0, 3}, {4, -1}},
      {"UserPref.Namespace", varno::ds::UserPref_Namespace_IsValid, {1, 2, 10, 12},
       {0, 11, 13, -1}},
  };
  for (const Validity& v : validity) {
    // The generated validity functions take a plain int, so undeclared numbers can be asked about
    // without casting them to the enum type.
    for (int n : v.valid) EXPECT_TRUE(v.is_valid(n)) << v.enumeration << " " << n;
    for (int n : v.invalid) EXPECT_FALSE(v.is_valid(n)) << v.enumeration << " " << n;
  }
}

// Getters of absent enum fields return the default, and Clear() must bring a used message back to
// that state, including the missing required type.
TEST(DsLeafSchemaTest, DefaultsOfAbsentAndClearedFields) {
  varno::ds::Error error;
  EXPECT_EQ(error.data_type(), varno::ds::ACCOUNT);
  EXPECT_EQ(error.combe_error_reason(), varno::ds::DEFAULT_REASON);
  EXPECT_EQ(error.client_error_reason(), varno::ds::DEFAULT_CLIENT_REASON);
  EXPECT_EQ(error.upload_type(), varno::ds::DEFAULT_UPLOAD_TYPE);
  EXPECT_FALSE(error.IsInitialized());

  // Gives fields of different kinds values unlike their defaults, two enums, a bool and a string,
  // so that the checks after Clear() would notice a leftover.
  error.set_type(varno::ds::Error::LOAD_FATAL);
  error.set_data_type(varno::ds::BACKUPS);
  error.set_hide_from_user(true);
  error.set_kacls_name("k");
  error.Clear();
  // A size of zero shows that no field is still marked present; a field set to its default would
  // still take up bytes.
  EXPECT_EQ(error.ByteSizeLong(), 0u);
  EXPECT_EQ(error.data_type(), varno::ds::ACCOUNT);
  EXPECT_FALSE(error.IsInitialized());

  varno::ds::UserPref_Key key;
  key.set_namespace_(varno::ds::UserPref::GESSAMY);
  key.Clear();
  EXPECT_EQ(key.namespace_(), varno::ds::UserPref::EXPLORER);
  // Value-initializing an enum gives 0, so this pins UNKNOWN to the number 0.
  EXPECT_EQ(varno::ds::AccountUsageState_UsageState(), varno::ds::AccountUsageState::UNKNOWN);
}

// Looks at facts that getters and wire bytes don't reveal, such as whether a default is spelled
// out in the schema.
TEST(DsLeafSchemaTest, DeclaredDefaultsReservedNumbersAndOptions) {
  struct Declared {
    const google::protobuf::Descriptor* message;
    const char* field;
    // True when the schema states a default. A bool declared with default false reads the same as
    // one without, and just the descriptor tells them apart.
    bool has_default;
  };
  const std::vector<Declared> declared = {
      {varno::ds::DataserviceRequestDescriptor::descriptor(), "open_varno", true},
      {varno::ds::DataserviceRequestDescriptor::descriptor(), "error_recovery", true},
      {varno::ds::DataserviceRequestDescriptor::descriptor(), "reason", false},
      {varno::ds::Error::descriptor(), "hide_from_user", true},
      {varno::ds::Error::descriptor(), "is_external", true},
      {varno::ds::Error::descriptor(), "hide_from_server", true},
      {varno::ds::Error::descriptor(), "data_type", false},
      {varno::ds::ListUserPrefsRequest::descriptor(), "skip_localstore", true},
      {varno::ds::UserPref_Key::descriptor(), "namespace", false},
      {varno::ds::GenerateCseTokenResponse::descriptor(), "status", false},
  };
  for (const Declared& d : declared) {
    // The names are schema names, so it is "namespace" here and not namespace_. The lookup gives
    // null for an unknown name, and the result is used at once, so a renamed field has to be
    // renamed in the table too.
    EXPECT_EQ(d.message->FindFieldByName(d.field)->has_default_value(), d.has_default)
        << d.message->name() << "." << d.field;
  }

  const auto* header = varno::ds::DataserviceRequestDescriptor::descriptor();
  EXPECT_EQ(header->reserved_range_count(), 0) << "number 6 is unused, not reserved";
  EXPECT_EQ(header->FindFieldByNumber(6), nullptr);

  const auto* error = varno::ds::Error::descriptor();
  // Asserted so that reading the second range is valid. Numbers 13 and 18 are the ones whose
  // records come back last in the wire test of Error.
  ASSERT_EQ(error->reserved_range_count(), 2);
  EXPECT_EQ(error->reserved_range(0)->start, 13);
  EXPECT_EQ(error->reserved_range(1)->start, 18);
  EXPECT_TRUE(error->FindFieldByName("type")->is_required());

  const auto* stats = varno::ds::HeaptrimStats::descriptor();
  for (int i = 0; i < stats->field_count(); ++i) {
    // Compares two conditions, so fields 1 and 2 must be deprecated and no field with a higher
    // number may be.
    EXPECT_EQ(stats->field(i)->options().deprecated(), stats->field(i)->number() <= 2);
  }

  // This pair of flags is the cause of the differing output in the user preference wire test: one
  // list as a single run, the other with a tag for each value.
  EXPECT_TRUE(varno::ds::ListUserPrefsRequest::descriptor()->FindFieldByName("namespace")->is_packed());
  EXPECT_FALSE(varno::ds::UserPrefList::descriptor()->FindFieldByName("synced_namespace")->is_packed());
  EXPECT_TRUE(varno::ds::UserPref::descriptor()->options().GetExtension(jspb::generate_xid));
  // The two required flags explain why responses without a valid status fail a complete parse.
  EXPECT_TRUE(varno::ds::ListUserPrefsResponse::descriptor()->FindFieldByName("status")->is_required());
  EXPECT_TRUE(varno::ds::MutateUserPrefResponse::descriptor()->FindFieldByName("status")->is_required());
}

}  // namespace
