// Tests for the request descriptor, storage identifier and search query
// schemas: registration, enumeration validity sets, the search service's
// description, wire behaviour and the option values the descriptors carry.

// The request descriptor keeps deprecated fields and values that these tests
// exercise on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "apps/framework/data/service_annotations.pb.h"
#include "apps/framework/logging/proto/logging_annotations.pb.h"
#include "apps/varno/common/data/request_descriptor.pb.h"
#include "apps/varno/storage/api/authorized_item_id.pb.h"
#include "apps/varno/storage/api/search_query_metadata.pb.h"
#include "java/com/zentor/apps/jspb/jspb.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "proto/tests/schema_test_util.h"
#include "storage/tresk/annotations/proto/semantic_annotations.pb.h"
#include "zentor/api/annotations.pb.h"
#include "zentor/api/field_behavior.pb.h"
#include "zentor/api/visibility.pb.h"
#include "zentor/apps/search/annotations/field_options.pb.h"
#include "zentor/apps/search/v2beta2/query_resources.pb.h"
#include "zentor/apps/search/v2beta2/query_service.pb.h"

namespace {

namespace pb = ::google::protobuf;
namespace data = ::apps::varno::common::data;
namespace v2 = ::zentor::apps::search::v2beta2;
using corva::schema_testing::AllFields;
using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::kFails;
using corva::schema_testing::kInitialized;
using corva::schema_testing::kMinusOne;
using corva::schema_testing::kParses;
using corva::schema_testing::kSizeMatches;
using corva::schema_testing::Parsed;
using corva::schema_testing::RunWireCases;
using data::RequestDescriptor;

// Builds a payload of n identical encoded fields. A count of zero or less skips the loop and gives
// an empty string. The wire tests use it to go one past an annotated element limit, with 101
// copies against 100 and 21 copies against 20.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------

TEST(SearchSchemaTest, FilesAreRegistered) {
  // The generated pool holds the descriptors of the .proto files whose generated code is linked
  // into this binary, so a schema dropped from the build's dependencies shows up here as a null
  // lookup.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // The lookup matches the path exactly as it was given to the protocol compiler, so moving a
  // .proto file to another directory means changing its entry here too.
  for (const char* file : {
           "apps/varno/common/data/request_descriptor.proto",
           "apps/varno/storage/api/authorized_item_id.proto",
           "apps/varno/storage/api/search_query_metadata.proto",
           "zentor/apps/search/v2beta2/query_resources.proto",
           "zentor/apps/search/v2beta2/query_service.proto",
       }) {
    EXPECT_NE(pool->FindFileByName(file), nullptr) << file;
  }
}

// The validity sets of the request descriptor's enumerations are what other
// schemas rely on when they parse a request header, so check every number in
// a wide window (and the extremes) against the sets written out here.
TEST(SearchSchemaTest, RequestDescriptorEnumValiditySets) {
  using Ranges = std::vector<std::pair<int, int>>;
  // One row per enumeration. The same set of numbers is checked through two independent routes,
  // the generated IsValid function and the descriptor, so a row needs both pointers.
  struct EnumCase {
    const char* name;
    const pb::EnumDescriptor* descriptor;
    bool (*is_valid)(int);
    // Inclusive pairs of first and last valid number. A lone value is written as a range of one,
    // such as {11, 11}.
    Ranges valid;
    // Number of declared values, written out separately from the ranges. It has to equal the sum
    // of their widths: for UserType, {0, 8} gives 9 and {101, 101} gives 1, which makes 10.
    int value_count;
  };
  // When a value is added to one of these enumerations, widen or add a range and raise the count
  // in the same row. Changing only one of the two fails the comparison after the scan.
  const std::vector<EnumCase> cases = {
      {"Reason", data::RequestDescriptor_Reason_descriptor(),
       &data::RequestDescriptor_Reason_IsValid,
       {{0, 0},       {11, 11},     {101, 130},   {201, 206},   {301, 313},
        {401, 403},   {501, 513},   {600, 607},   {700, 706},   {801, 807},
        {901, 915},   {920, 921},   {930, 939},   {1001, 1003}, {1100, 1101},
        {1200, 1207}, {1300, 1301}, {1350, 1355}, {1400, 1474}},
       212},
      {"OriginatorApp", data::RequestDescriptor_OriginatorApp_descriptor(),
       &data::RequestDescriptor_OriginatorApp_IsValid,
       {{0, 0},       {101, 104},   {201, 209},   {301, 311},   {401, 404},
        {406, 410},   {501, 501},   {601, 630},   {635, 637},   {640, 647},
        {650, 659},   {670, 678},   {680, 681},   {700, 700},   {800, 800},
        {901, 930},   {1201, 1201}, {1400, 1403}, {1500, 1500}, {1600, 1601},
        {1700, 1700}, {1800, 1801}, {1900, 1900}, {2000, 2000}, {2100, 2104},
        {2200, 2200}, {2300, 2300}, {50000, 50000}},
       150},
      {"UserType", data::RequestDescriptor_UserType_descriptor(),
       &data::RequestDescriptor_UserType_IsValid, {{0, 8}, {101, 101}}, 10},
      {"SyncType", data::RequestDescriptor_SyncType_descriptor(),
       &data::RequestDescriptor_SyncType_IsValid, {{0, 3}, {101, 101}}, 5},
      {"BooleanValue", data::RequestDescriptor_BooleanValue_descriptor(),
       &data::RequestDescriptor_BooleanValue_IsValid, {{0, 3}}, 4},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor is dereferenced on the next line, so a null one has to end the test here
    // rather than just be recorded.
    ASSERT_NE(c.descriptor, nullptr);
    EXPECT_EQ(c.descriptor->value_count(), c.value_count);
    // Linear search through the row's ranges with both ends included. It captures the row by
    // reference, which is fine because it is used only inside this loop iteration.
    auto expected = [&c](int n) {
      for (const auto& r : c.valid) {
        if (n >= r.first && n <= r.second) return true;
      }
      return false;
    };
    // Counts the distinct numbers the table accepts inside the scanned window, for comparison with
    // the declared count below.
    int valid = 0;
    // The window runs three past each end of the tables, whose lowest number is 0 and highest is
    // 50000. A new value above 50003 would lie outside the scan and break the count comparison, so
    // the bound has to grow with it.
    for (int n = -3; n <= 50003; ++n) {
      // ASSERT rather than EXPECT, since one wrong range could otherwise report thousands of
      // numbers. It also ends the whole test, so the enumerations after the failing one are not
      // checked in that run.
      ASSERT_EQ(c.is_valid(n), expected(n)) << n;
      // FindValueByNumber returns null for an undeclared number, which must agree with IsValid at
      // each step of the scan.
      ASSERT_EQ(c.descriptor->FindValueByNumber(n) != nullptr, expected(n)) << n;
      valid += expected(n) ? 1 : 0;
    }
    // The scan counts distinct numbers while the descriptor counts declared names. Equality
    // therefore also shows that no two names share a number and that no declared value lies
    // outside the window.
    EXPECT_EQ(valid, c.value_count);
    // The extremes are probed on their own because scanning the full int range would be far too
    // slow.
    EXPECT_FALSE(c.is_valid(INT_MIN));
    EXPECT_FALSE(c.is_valid(INT_MAX));
  }

  int deprecated = 0;
  const pb::EnumDescriptor* reason = data::RequestDescriptor_Reason_descriptor();
  for (int i = 0; i < reason->value_count(); ++i) {
    // An option that was not set reads as false, so only values explicitly marked deprecated add
    // to the total.
    deprecated += reason->value(i)->options().deprecated() ? 1 : 0;
  }
  // The exact total guards both directions: losing a deprecation mark and deprecating one more
  // value each need this number to be updated.
  EXPECT_EQ(deprecated, 56);
  EXPECT_TRUE(reason->FindValueByName("TEAM_VARNO_PROTECTIONS_DIALOG")->options().deprecated());
  // 1474 is also the upper end of the last Reason range in the validity table, which makes 1475
  // the first number past it. The wire test below uses that as its unknown reason.
  EXPECT_EQ(reason->FindValueByName("PREPARE_TO_PRINT")->number(), 1474);
  // Declaration order, not numeric order, fixes the descriptor's order.
  EXPECT_EQ(reason->value(8)->name(), "VIEW_TEAM_DASHBOARD");
  // The last declared value is a different one from the highest numbered, PREPARE_TO_PRINT, so an
  // index into the descriptor cannot be treated as a rank by number.
  EXPECT_EQ(reason->value(reason->value_count() - 1)->name(), "APP_INDEXING");
}

TEST(SearchSchemaTest, RequestDescriptorWire) {
  // A tag byte is the field number times 8 plus the wire type, so 0x08 is field 1 as a varint and
  // 0x0A is field 1 with a length. Varints carry seven bits per byte, lowest first: 0xC3 0x0B is
  // 67 + 11 * 128 = 1475. A negative enum value is sign-extended to 64 bits, which takes ten such
  // bytes. Each Parsed row gives the input first and the bytes expected on writing it back after
  // the outcome.
  RunWireCases({
      Parsed<RequestDescriptor>("unknown reason kept after the known fields",
                                Bytes({0x08, 0xC3, 0x0B, 0x10, 0x65}), kParses,
                                Bytes({0x10, 0x65, 0x08, 0xC3, 0x0B}),
                                [](const RequestDescriptor& m) {
                                  // The enumeration is closed, so 1475 is not stored in the field.
                                  // It goes to the unknown fields, leaving the field unset and the
                                  // getter at its default. Unknown fields are written after the
                                  // known ones, which is why field 1 comes second in the output.
                                  EXPECT_FALSE(m.has_reason());
                                  EXPECT_EQ(m.reason(), RequestDescriptor::UNKNOWN_REASON);
                                  // 0x65 is 101, the first OriginatorApp number after 0. The
                                  // rejected field in front of it does not disturb its parsing.
                                  EXPECT_EQ(m.originator_app(), 101);
                                }),
      Parsed<RequestDescriptor>("negative reason re-emitted as ten bytes",
                                Bytes({0x08}) + kMinusOne, kParses, Bytes({0x08}) + kMinusOne,
                                [](const RequestDescriptor& m) { EXPECT_FALSE(m.has_reason()); }),
      Parsed<RequestDescriptor>(
          "valid reason after an invalid one", Bytes({0x08, 0xC3, 0x0B, 0x08, 0x65}), kParses,
          Bytes({0x08, 0x65, 0x08, 0xC3, 0x0B}),
          [](const RequestDescriptor& m) {
            // The input holds 1475 and then 101, both for field 1. The first is set aside as
            // unknown and the second is stored, so the output has them the other way round.
            EXPECT_EQ(m.reason(), RequestDescriptor::VIEW_MY_VARNO);
            RequestDescriptor again;
            // The second pass parses the reordered bytes, so now the invalid number comes after
            // the valid one. It must not overwrite or clear the stored 101, and the output must
            // stay the same from here on.
            ASSERT_TRUE(again.ParseFromString(m.SerializeAsString()));
            EXPECT_EQ(again.reason(), RequestDescriptor::VIEW_MY_VARNO);
            EXPECT_EQ(again.SerializeAsString(), Bytes({0x08, 0x65, 0x08, 0xC3, 0x0B}));
          }),
      Parsed<RequestDescriptor>("rejected sync type, user type and tri-state",
                                Bytes({0x20, 0x04, 0x18, 0x09, 0x40, 0x04}), kParses,
                                Bytes({0x20, 0x04, 0x18, 0x09, 0x40, 0x04}),
                                [](const RequestDescriptor& m) {
                                  // The values 4, 9 and 4 are each one past the contiguous part of
                                  // their sets, {0, 3}, {0, 8} and {0, 3}. All three fields end up
                                  // unknown, and unknown fields keep their arrival order, so field
                                  // 4 is still written before field 3.
                                  EXPECT_FALSE(m.has_sync_type());
                                  EXPECT_FALSE(m.has_user_type());
                                  EXPECT_FALSE(m.has_open_varno_enum());
                                }),
      Parsed<RequestDescriptor>("reason with the wrong wire type", Bytes({0x0A, 0x00}), kParses,
                                Bytes({0x0A, 0x00}),
                                [](const RequestDescriptor& m) { EXPECT_FALSE(m.has_reason()); }),
      Parsed<RequestDescriptor>("deprecated bool read from varint 2", Bytes({0x28, 0x02}), kParses,
                                Bytes({0x28, 0x01}),
                                [](const RequestDescriptor& m) { EXPECT_TRUE(m.open_varno()); }),
      Parsed<RequestDescriptor>("label is not checked as UTF-8", Bytes({0x5A, 0x01, 0xFF}), kParses,
                                Bytes({0x5A, 0x01, 0xFF})),
      Built<RequestDescriptor>(
          "field 5 is written before field 8",
          [](RequestDescriptor& m) {
            // The setters run in the opposite order to the expected bytes. The serializer goes by
            // field number, so the tag of field 5 (0x28) precedes that of field 8 (0x40) whatever
            // the order of the calls or declarations.
            m.set_open_varno_enum(RequestDescriptor::TRUE_VALUE);
            m.set_open_varno(true);
          },
          Bytes({0x28, 0x01, 0x40, 0x01})),
      Built<RequestDescriptor>(
          "explicit zero defaults are still written when set",
          [](RequestDescriptor& m) {
            // These fields track presence, so calling the setter is what counts and not the value.
            // Zero and false each produce a tag and a 0x00 byte, unlike the plain zero scalars in
            // the query schemas below.
            m.set_reason(RequestDescriptor::UNKNOWN_REASON);
            m.set_error_recovery(false);
          },
          Bytes({0x08, 0x00, 0x38, 0x00})),
  }, kInitialized | kSizeMatches);
}

TEST(SearchSchemaTest, RequestDescriptorDescriptorFacts) {
  const pb::Descriptor* d = RequestDescriptor::descriptor();
  // Must hold before the loop, which indexes the 13-entry array below with the descriptor's field
  // count.
  ASSERT_EQ(d->field_count(), 13);
  // The deprecated bools (5 to 7) are declared after the tri-states (8 to 10).
  const int numbers[] = {1, 2, 3, 4, 8, 9, 10, 5, 6, 7, 11, 12, 13};
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    SCOPED_TRACE(f->name());
    // field(i) follows declaration order. The array is therefore a record of how the .proto file
    // is laid out, and moving a field there fails this check even though the wire format stays the
    // same.
    EXPECT_EQ(f->number(), numbers[i]);
    // With no required field, a message parsed from partial or empty input still counts as
    // initialized.
    EXPECT_EQ(f->is_required(), false);
    // Every field but the label declares its (zero) default explicitly.
    EXPECT_EQ(f->has_default_value(), f->name() != "feature_rollout_label");
    // An equality on booleans, so it fails both when one of the fields 5 to 7 loses its mark and
    // when another field gains one.
    EXPECT_EQ(f->options().deprecated(), f->number() >= 5 && f->number() <= 7);
    // default_value_enum may only be called on enum fields, hence the type check around it.
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
      // Zero is the value a getter returns when a closed enum field is unset, including after an
      // unrecognised number was set aside.
      EXPECT_EQ(f->default_value_enum()->number(), 0);
    }
  }
  const pb::FileOptions& fo = d->file()->options();
  // The file options are custom extensions. They can be read with their types only because the
  // headers that define them are included above; otherwise they would be unknown data in the
  // options message.
  EXPECT_EQ(fo.GetExtension(jspb::js_namespace), "apps.varno.common.data");
  EXPECT_TRUE(fo.GetExtension(logs_proto::file_not_used_for_logging_except_enums));
}

TEST(SearchSchemaTest, AuthorizedItemIdWire) {
  using varno_storage::AuthorizedItemId;
  using varno_storage::WrappedResourceKey;
  // Both storage messages track presence for their fields, so an empty string or an empty key is
  // distinct from a missing one. Presence is what decides whether the two bytes 0x0A 0x00 appear.
  RunWireCases({
      Parsed<AuthorizedItemId>("empty input", "", kParses, "",
                               [](const AuthorizedItemId& m) {
                                 // Parsing no bytes succeeds and leaves the fields unset, so the
                                 // message writes nothing back.
                                 EXPECT_FALSE(m.has_id());
                                 EXPECT_FALSE(m.has_resource_key());
                               }),
      Built<AuthorizedItemId>(
          "empty id is present", [](AuthorizedItemId& m) { m.set_id(""); }, Bytes({0x0A, 0x00})),
      Parsed<AuthorizedItemId>("empty id parses present", Bytes({0x0A, 0x00}), kParses,
                               Bytes({0x0A, 0x00}),
                               [](const AuthorizedItemId& m) { EXPECT_TRUE(m.has_id()); }),
      Parsed<AuthorizedItemId>("resource key is raw bytes", Bytes({0x12, 0x02, 0xFF, 0xFE}),
                               kParses, Bytes({0x12, 0x02, 0xFF, 0xFE})),
      Parsed<WrappedResourceKey>(
          "item id read as a wrapped key", Bytes({0x0A, 0x01, 'a', 0x12, 0x01, 'b'}), kParses,
          Bytes({0x12, 0x01, 'b', 0x0A, 0x01, 'a'}),
          [](const WrappedResourceKey& m) {
            // The input is a complete AuthorizedItemId with id "a" and key "b". WrappedResourceKey
            // declares only the key at field 2, so the two types can read each other's key.
            EXPECT_EQ(m.resource_key(), "b");
            // The id at field 1 is held as a single unknown field. It is kept rather than dropped
            // and moves behind the key when written, so reading the bytes as the other type does
            // not lose it.
            EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
          }),
      Parsed<WrappedResourceKey>(
          "resource key with the varint wire type", Bytes({0x10, 0x05}), kParses,
          Bytes({0x10, 0x05}),
          [](const WrappedResourceKey& m) { EXPECT_FALSE(m.has_resource_key()); }),
      Built<AuthorizedItemId>(
          "merge keeps id and replaces the key",
          [](AuthorizedItemId& m) {
            m.set_id("a");
            m.set_resource_key("k");
            // The source sets only the key. MergeFrom copies just the fields that are present in
            // the source, so the id "a" survives while "k" becomes "n".
            AuthorizedItemId src;
            src.set_resource_key("n");
            m.MergeFrom(src);
          },
          Bytes({0x0A, 0x01, 'a', 0x12, 0x01, 'n'})),
  }, kInitialized | kSizeMatches);
}

TEST(SearchSchemaTest, SearchQueryMetadataWire) {
  using varno_storage::SearchQueryMetadata;
  // The last row feeds field 3, which the schema does not have, ahead of field 1. The output has
  // field 1 first, because unknown data is appended after everything the schema knows.
  RunWireCases({
      Built<SearchQueryMetadata>(
          "both identifiers",
          [](SearchQueryMetadata& m) {
            // Set in reverse of the field numbers: query_id is field 1 and aso_query_id is field
            // 2, so "q" is written before "a".
            m.set_aso_query_id("a");
            m.set_query_id("q");
          },
          Bytes({0x0A, 0x01, 'q', 0x12, 0x01, 'a'})),
      Parsed<SearchQueryMetadata>("empty identifier is present", Bytes({0x12, 0x00}), kParses,
                                  Bytes({0x12, 0x00}),
                                  [](const SearchQueryMetadata& m) {
                                    // A zero length still marks the field as present, and the
                                    // sibling that was not on the wire stays unset.
                                    EXPECT_TRUE(m.has_aso_query_id());
                                    EXPECT_FALSE(m.has_query_id());
                                  }),
      Parsed<SearchQueryMetadata>("unknown field survives", Bytes({0x18, 0x01, 0x0A, 0x00}),
                                  kParses, Bytes({0x0A, 0x00, 0x18, 0x01})),
  }, kInitialized | kSizeMatches);
}

TEST(SearchSchemaTest, StorageDescriptorFacts) {
  const pb::Descriptor* wrapped = varno_storage::WrappedResourceKey::descriptor();
  // Number 1 is neither declared nor, by the next check, reserved. Giving it a meaning would
  // change how the bytes of an AuthorizedItemId read as this type, since that message has its id
  // there.
  EXPECT_EQ(wrapped->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(wrapped->reserved_range_count(), 0);
  EXPECT_EQ(wrapped->file()->options().GetExtension(tresk::file_vetting_status), "latest");
  // Both messages carry the key under the same field name, and both copies must have the same
  // redaction and semantic marks. Annotating only one of them fails here.
  for (const pb::Descriptor* d :
       {wrapped, varno_storage::AuthorizedItemId::descriptor()}) {
    const pb::FieldOptions& key = d->FindFieldByName("resource_key")->options();
    EXPECT_TRUE(key.GetExtension(apps::framework::logging::redact_from_log)) << d->name();
    EXPECT_EQ(key.GetExtension(tresk::semantic_type), tresk::ST_SPII_ID) << d->name();
  }
  // The id has its own semantic type, different from the one on the key.
  EXPECT_EQ(varno_storage::AuthorizedItemId::descriptor()
                ->FindFieldByName("id")
                ->options()
                .GetExtension(tresk::semantic_type),
            tresk::ST_IDENTIFYING_ID);
}

// ---------------------------------------------------------------------------
// Query service.

TEST(SearchSchemaTest, QueryServiceMethods) {
  // The lookup needs the full name with its package. It goes through the pool, so the test works
  // from the service's description alone and needs no stub or server.
  const pb::ServiceDescriptor* s = pb::DescriptorPool::generated_pool()->FindServiceByName(
      "zentor.apps.search.v2beta2.QueryService");
  ASSERT_NE(s, nullptr);
  // Expected shape of one method. The type names are unqualified, and an empty body means the HTTP
  // rule maps no request body.
  struct MethodCase {
    const char* name;
    const char* input;
    const char* output;
    // One flag for both directions: each method here streams either both the request and the
    // response or neither.
    bool streaming;
    zentor::api::HttpRule::PatternCase verb;
    const char* path;
    const char* body;
    // Whether the method carries the frontend fetch annotation at all.
    bool fetch;
    const char* restriction;
  };
  // Shared by the two search methods. Restrictions are compared as plain strings, so the order of
  // the names and the blanks after the commas matter.
  const char* kSearchUsers = "V2BETA2_USERS, V2_BETA2_ZENTOR_INTERNAL, V2_BETA2_ANSWERS_USERS";
  const MethodCase cases[] = {
      {"Suggest", "SuggestRequest", "SuggestResponse", true, zentor::api::HttpRule::kPost,
       "/v2beta2/query/suggest", "*", true, "UNIMPLEMENTED"},
      {"SearchStream", "SearchRequest", "SearchResponse", true, zentor::api::HttpRule::kPost,
       "/v2beta2/query/searchstream", "*", true, kSearchUsers},
      {"Search", "SearchRequest", "SearchResponse", false, zentor::api::HttpRule::kPost,
       "/v2beta2/query/search", "*", true, kSearchUsers},
      {"ListQuerySources", "ListQuerySourcesRequest", "ListQuerySourcesResponse", false,
       zentor::api::HttpRule::kGet, "/v2beta2/query/sources", "", false, "UNIMPLEMENTED"},
  };
  // Guards the indexing below, since a service with fewer methods would be read out of bounds.
  ASSERT_EQ(s->method_count(), 4);
  for (int i = 0; i < 4; ++i) {
    const MethodCase& c = cases[i];
    // Methods are indexed in declaration order, so the table rows must follow the order in the
    // .proto file.
    const pb::MethodDescriptor* m = s->method(i);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m->name(), c.name);
    EXPECT_EQ(m->input_type()->name(), c.input);
    EXPECT_EQ(m->output_type()->name(), c.output);
    EXPECT_EQ(m->client_streaming(), c.streaming);
    EXPECT_EQ(m->server_streaming(), c.streaming);

    const pb::MethodOptions& o = m->options();
    // GetExtension returns a default rule when the option is missing, so presence is checked first
    // to give a clear failure instead of a run of mismatched empty strings.
    ASSERT_TRUE(o.HasExtension(zentor::api::http));
    const zentor::api::HttpRule& rule = o.GetExtension(zentor::api::http);
    EXPECT_EQ(rule.pattern_case(), c.verb);
    // The verb and the path share a oneof, so the path sits in the member that matches the verb.
    // Reading the other member would give an empty string.
    EXPECT_EQ(c.verb == zentor::api::HttpRule::kPost ? rule.post() : rule.get(), c.path);
    EXPECT_EQ(rule.body(), c.body);
    // The rule is attached to the method itself, so it has no need to name the method it applies
    // to.
    EXPECT_TRUE(rule.selector().empty());

    // Presence and value are checked separately, because an unset annotation reads back as the
    // same UNKNOWN value that could also have been set explicitly.
    EXPECT_EQ(o.HasExtension(af::data::frontend_method_type), c.fetch);
    EXPECT_EQ(o.GetExtension(af::data::frontend_method_type),
              c.fetch ? af::data::FETCH : af::data::UNKNOWN_FRONTEND_METHOD_TYPE);
    EXPECT_EQ(o.GetExtension(zentor::api::method_visibility).restriction(), c.restriction);
  }
}

TEST(SearchSchemaTest, QueryServiceWire) {
  // The bytes 0x22 0x05 0x22 0x03 0x0A 0x01 0xFF show the nesting: field 4 with five bytes, inside
  // it field 4 with three bytes, inside that the one-byte string 0xFF, which is invalid in UTF-8.
  // The failure ends the whole parse, and the log names the innermost field and its message, not
  // the response that was being parsed.
  RunWireCases({
      Parsed<v2::SearchRequest>("empty input", "", kParses, "",
                                [](const v2::SearchRequest& m) {
                                  // Submessage fields track presence even in this schema, while a
                                  // repeated field has only a size.
                                  EXPECT_FALSE(m.has_query_options());
                                  EXPECT_EQ(m.data_source_restrictions_size(), 0);
                                }),
      Parsed<v2::SearchRequest>("query with invalid UTF-8", Bytes({0x12, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.SearchRequest.query"),
      Parsed<v2::SearchResponse>("invalid UTF-8 deep in a result",
                                 Bytes({0x22, 0x05, 0x22, 0x03, 0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.DocumentMetadata.mime_type"),
      Parsed<v2::SearchRequest>(
          "element limit is not enforced", Repeat(Bytes({0x1A, 0x00}), 101), kParses,
          Repeat(Bytes({0x1A, 0x00}), 101),
          [](const v2::SearchRequest& m) { EXPECT_EQ(m.data_source_restrictions_size(), 101); }),
      Parsed<v2::SuggestResponse>(
          "undeclared field 3 written after field 4", Bytes({0x18, 0x05, 0x22, 0x00}), kParses,
          Bytes({0x22, 0x00, 0x18, 0x05}),
          [](const v2::SuggestResponse& m) { EXPECT_TRUE(m.has_request_info()); }),
      Built<v2::SearchResponse>(
          "empty token omitted, empty counts written",
          [](v2::SearchResponse& m) {
            // The empty token equals the default of a plain string field, so nothing is written
            // for it.
            m.set_next_page_token("");
            // Calling the mutable accessor is enough to make the submessage present. It is written
            // as tag 0x3A (field 7) and length 0, although it has no content.
            m.mutable_result_counts();
          },
          Bytes({0x3A, 0x00})),
  }, kInitialized | kSizeMatches);
}

TEST(SearchSchemaTest, QueryServiceDescriptorFacts) {
  // Because 3 is neither declared nor reserved, bytes for it are handled as unknown data. The wire
  // test above shows them moving behind field 4.
  EXPECT_EQ(v2::SuggestResponse::descriptor()->FindFieldByNumber(3), nullptr);
  EXPECT_EQ(v2::SuggestResponse::descriptor()->reserved_range_count(), 0);
  // Message options.
  struct MessageCase {
    const pb::Descriptor* d;
    bool xid;
    // An empty string here stands for a message without the visibility option, not for one with an
    // empty restriction.
    const char* restriction;
  };
  const MessageCase cases[] = {
      {v2::SearchRequest::descriptor(), true, ""},
      {v2::SearchResponse::descriptor(), true, ""},
      {v2::SuggestRequest::descriptor(), false, "UNIMPLEMENTED"},
      {v2::SuggestResponse::descriptor(), true, "UNIMPLEMENTED"},
      {v2::ListQuerySourcesRequest::descriptor(), false, "UNIMPLEMENTED"},
      {v2::ListQuerySourcesResponse::descriptor(), false, "UNIMPLEMENTED"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.d->name());
    EXPECT_EQ(c.d->options().GetExtension(jspb::generate_xid), c.xid);
    // Tests the first character, so "" expects the option to be absent. The value check alone
    // could not tell, because a missing option also reads back as an empty restriction.
    EXPECT_EQ(c.d->options().HasExtension(zentor::api::message_visibility), *c.restriction != 0);
    EXPECT_EQ(c.d->options().GetExtension(zentor::api::message_visibility).restriction(),
              c.restriction);
  }
  for (const pb::Descriptor* d :
       {v2::SearchRequest::descriptor(), v2::SuggestRequest::descriptor()}) {
    // The limit of 100 is only metadata on the field. The parser takes 101 elements in the wire
    // test above, so code that depends on the limit has to check the size itself.
    EXPECT_EQ(d->FindFieldByName("data_source_restrictions")
                  ->options()
                  .GetExtension(zentor::apps::search::annotations::max_elements),
              100)
        << d->name();
  }
}

// ---------------------------------------------------------------------------
// Query resources.

TEST(SearchSchemaTest, QueryResourcesDeclarationOrder) {
  // Any message of the file leads to the file descriptor; QueryOptions is just a convenient one.
  const pb::FileDescriptor* f = v2::QueryOptions::descriptor()->file();
  // Top-level messages only, in declaration order. Nested types such as FacetBucket's Range are
  // not part of message_type and do not belong in this list.
  const char* top[] = {
      "QueryOptions",      "RequestInfo",     "QueryInterpretationOptions",
      "PageOptions",       "QuerySuggestion", "FilterSuggestion",
      "ResultDisplayMetadata", "DocumentMetadata", "MatchRange",
      "Snippet",           "SearchResult",    "SuggestResult",
      "DataSourceRestriction", "FacetOptions", "FacetBucket",
      "FacetResult",       "SortOptions",     "ResponseDebugInfo",
      "ResultDebugInfo",   "QueryInterpretation", "ErrorMessage",
      "ErrorInfo",         "SourceResultCount", "ResultCounts",
      "LongAnswer",        "ShortAnswer",     "ListAnswer",
      "QueryOperator",     "QuerySource",
  };
  // Keeps the loop within both the array and the descriptor. A new top-level message needs its
  // name inserted above and both counts of 29 raised.
  ASSERT_EQ(f->message_type_count(), 29);
  for (int i = 0; i < 29; ++i) EXPECT_EQ(f->message_type(i)->name(), top[i]) << i;
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);

  // FacetResult declares object_type (4) second.
  const pb::Descriptor* facet = v2::FacetResult::descriptor();
  EXPECT_EQ(facet->field(1)->name(), "object_type");
  // Position and number differ here, so field(1) must not be read as field number 2. Serialization
  // goes by number, and the FacetResult row in the wire test shows this field written last.
  EXPECT_EQ(facet->field(1)->number(), 4);

  // InterpretationReason reserves 2 and has no value there.
  const pb::EnumDescriptor* reason = v2::QueryInterpretation_InterpretationReason_descriptor();
  ASSERT_EQ(reason->reserved_range_count(), 1);
  EXPECT_EQ(reason->reserved_range(0)->start, 2);
  // The end of an enum's reserved range is inclusive, unlike that of a message's reserved range,
  // which is exclusive. Start and end both at 2 therefore mean exactly one number.
  EXPECT_EQ(reason->reserved_range(0)->end, 2);
  EXPECT_EQ(reason->reserved_name_count(), 0);
  // Not being declared does not keep 2 out of a message: the enum is open, and the wire test below
  // reads it back as a plain value.
  EXPECT_FALSE(v2::QueryInterpretation_InterpretationReason_IsValid(2));
  EXPECT_TRUE(v2::QueryInterpretation_InterpretationReason_IsValid(3));

  // `extensions` is an ordinary field, not an extension range.
  EXPECT_EQ(v2::ResultDebugInfo::descriptor()->extension_range_count(), 0);
}

TEST(SearchSchemaTest, QueryResourcesOptionValues) {
  namespace ann = zentor::apps::search::annotations;
  const pb::FieldOptions& app_id =
      v2::QueryOptions::descriptor()->FindFieldByName("search_application_id")->options();
  EXPECT_EQ(app_id.GetExtension(ann::resource_format), "searchapplications/[^/]+");
  // The requirement is stated twice, by the search annotation and by the general field behaviour
  // below. Neither affects parsing: an empty QueryOptions is accepted in the wire test.
  EXPECT_TRUE(app_id.GetExtension(ann::is_required));
  // field_behavior is a repeated extension, so it has a size and is read by index. The size must
  // be confirmed before element 0 is read.
  ASSERT_EQ(app_id.ExtensionSize(zentor::api::field_behavior), 1);
  EXPECT_EQ(app_id.GetExtension(zentor::api::field_behavior, 0), zentor::api::REQUIRED);

  // As with the 100-element limit on the requests, this is only recorded in the descriptor. The
  // wire test parses 21 options.
  EXPECT_EQ(v2::DataSourceRestriction::descriptor()
                ->FindFieldByName("filter_options")
                ->options()
                .GetExtension(ann::max_elements),
            20);

  // The count fields carry jstype INT52 explicitly, though it is the default.
  for (const pb::Descriptor* d :
       {v2::SourceResultCount::descriptor(), v2::ResultCounts::descriptor()}) {
    for (const char* name : {"result_count_estimate", "result_count_exact"}) {
      const pb::FieldOptions& o = d->FindFieldByName(name)->options();
      // GetExtension would return the default even without the option, so only HasExtension proves
      // that the field states it.
      EXPECT_TRUE(o.HasExtension(jspb::jstype)) << d->name() << "." << name;
      EXPECT_EQ(o.GetExtension(jspb::jstype), jspb::INT52);
    }
  }

  // Answers: one restriction string naming two audiences, no blank; the url
  // fields are marked as URLs.
  for (const pb::Descriptor* d : {v2::LongAnswer::descriptor(), v2::ShortAnswer::descriptor(),
                                  v2::ListAnswer::descriptor()}) {
    SCOPED_TRACE(d->name());
    // An exact string match: the search methods' restriction separates its names with a comma and
    // a blank, this one with a comma alone.
    EXPECT_EQ(d->options().GetExtension(zentor::api::message_visibility).restriction(),
              "V2_BETA2_ANSWERS_USERS,V2_BETA2_ZENTOR_INTERNAL");
    EXPECT_EQ(d->FindFieldByName("url")->options().GetExtension(tresk::data_format),
              tresk::DF_URL);
  }
  // The range message is nested in FacetBucket, which generated C++ code spells with an
  // underscore.
  EXPECT_EQ(v2::FacetBucket_Range::descriptor()
                ->options()
                .GetExtension(zentor::api::message_visibility)
                .restriction(),
            "V2_BETA2_ZENTOR_INTERNAL");

  // Four operator types carry a value restriction.
  const pb::EnumDescriptor* type = v2::QueryOperator_Type_descriptor();
  ASSERT_EQ(type->value_count(), 13);
  for (int i = 0; i < type->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = type->value(i);
    // Stays empty for the values the switch does not list, which then must not have the option at
    // all.
    const char* want = "";
    switch (v->number()) {
      // The cases are the enum numbers, not positions in the descriptor, so reordering the
      // declarations does not affect them.
      case 1: case 9: want = "V2_BETA2_ZENTOR_INTERNAL"; break;
      case 8: want = "USER_ID_USERS"; break;
      case 10: want = "LOCATION_USERS"; break;
    }
    EXPECT_EQ(v->options().GetExtension(zentor::api::value_visibility).restriction(), want)
        << v->name();
    // Catches an option that is present but empty, which the comparison above would accept.
    EXPECT_EQ(v->options().HasExtension(zentor::api::value_visibility), *want != 0) << v->name();
  }

  // Six fields of the file carry a semantic type, all third-party data.
  const pb::FileDescriptor* f = v2::QueryOptions::descriptor()->file();
  int semantic = 0;
  for (const pb::FieldDescriptor* field : AllFields(f)) {
    const pb::FieldOptions& o = field->options();
    // Only fields that state a semantic type are counted. Reading the value alone would return a
    // default for the rest and mix them in.
    if (o.HasExtension(tresk::semantic_type)) {
      ++semantic;
      EXPECT_EQ(o.GetExtension(tresk::semantic_type), tresk::ST_THIRD_PARTY_DATA);
    }
  }
  // Without the total, the loop would also pass if the annotations disappeared. A new annotated
  // field has to raise this number.
  EXPECT_EQ(semantic, 6);
}

TEST(SearchSchemaTest, QueryResourcesWire) {
  // These rows rest on which fields track presence. Plain scalars and strings are written only
  // when they differ from zero or empty, while members of a oneof and submessages are written once
  // set, whatever their value. String fields are checked for UTF-8: parsing bad bytes fails, but
  // writing them only logs the field and still emits the bytes.
  RunWireCases({
      // Options, suggestions and result metadata.
      Built<v2::QueryOptions>(
          "false oneof member is written",
          [](v2::QueryOptions& m) { m.set_return_only_suggestions(false); }, Bytes({0x30, 0x00})),
      Parsed<v2::QueryOptions>("false oneof member parses with its case", Bytes({0x30, 0x00}),
                               kParses, Bytes({0x30, 0x00}),
                               [](const v2::QueryOptions& m) {
                                 // false is the default of a bool, yet the oneof remembers which
                                 // member was set. Code should switch on the case and not on the
                                 // member's value.
                                 EXPECT_EQ(m.result_restriction_case(),
                                           v2::QueryOptions::kReturnOnlySuggestions);
                               }),
      Built<v2::QueryOptions>(
          "second oneof member replaces the first",
          [](v2::QueryOptions& m) {
            // The later setter clears this member, so its tag 0x30 does not appear and only 0x38
            // 0x01 is written.
            m.set_return_only_suggestions(false);
            m.set_return_only_search_results(true);
          },
          Bytes({0x38, 0x01})),
      Parsed<v2::QueryOptions>("annotated required field may be empty", "", kParses, "",
                               [](const v2::QueryOptions& m) {
                                 // Empty input gives an empty id and a oneof with no case. Whoever
                                 // needs the id has to test for emptiness, since parsing does not
                                 // report it.
                                 EXPECT_TRUE(m.search_application_id().empty());
                                 EXPECT_EQ(m.result_restriction_case(),
                                           v2::QueryOptions::RESULT_RESTRICTION_NOT_SET);
                               }),
      Parsed<v2::QuerySuggestion>("open enum keeps an undeclared type", Bytes({0x08, 0x07}),
                                  kParses, Bytes({0x08, 0x07}),
                                  [](const v2::QuerySuggestion& m) {
                                    // The enum is open, so 7 is stored in the field and returned
                                    // by the getter. This differs from the closed enums of
                                    // RequestDescriptor, where an undeclared number leaves the
                                    // field unset. Switches on this type need to handle unexpected
                                    // numbers.
                                    EXPECT_EQ(m.type(), 7);
                                    EXPECT_FALSE(v2::QuerySuggestion_Type_IsValid(7));
                                  }),
      Parsed<v2::DocumentMetadata>(
          "empty snippet stays present", Bytes({0x22, 0x00}), kParses, Bytes({0x22, 0x00}),
          [](const v2::DocumentMetadata& m) { EXPECT_TRUE(m.has_snippet()); }),
      Parsed<v2::PageOptions>("page size with the wrong wire type", Bytes({0x12, 0x01, 0x33}),
                              kParses, Bytes({0x12, 0x01, 0x33}),
                              [](const v2::PageOptions& m) { EXPECT_EQ(m.page_size(), 0); }),
      Parsed<v2::Snippet>("snippet with invalid UTF-8", Bytes({0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.Snippet.snippet"),
      Built<v2::Snippet>(
          "invalid UTF-8 is written but logged", [](v2::Snippet& m) { m.set_snippet("\xFF"); },
          Bytes({0x0A, 0x01, 0xFF}))
          .Logs("zentor.apps.search.v2beta2.Snippet.snippet"),

      // Source restrictions and facets.
      Parsed<v2::DataSourceRestriction>(
          "filter option limit is not enforced", Repeat(Bytes({0x12, 0x00}), 21), kParses,
          Repeat(Bytes({0x12, 0x00}), 21),
          [](const v2::DataSourceRestriction& m) { EXPECT_EQ(m.filter_options_size(), 21); }),
      Parsed<v2::FacetBucket>("range after value wins", Bytes({0x0A, 0x00, 0x12, 0x00}), kParses,
                              Bytes({0x12, 0x00}),
                              [](const v2::FacetBucket& m) {
                                // Members of one oneof replace each other as they arrive, so the
                                // empty value is discarded and only the range at field 2 is
                                // written back. The next row has the same fields in the opposite
                                // order and the opposite winner.
                                EXPECT_EQ(m.bucket_value_case(), v2::FacetBucket::kRange);
                              }),
      Parsed<v2::FacetBucket>("value after range wins", Bytes({0x12, 0x00, 0x0A, 0x00}), kParses,
                              Bytes({0x0A, 0x00}),
                              [](const v2::FacetBucket& m) {
                                EXPECT_EQ(m.bucket_value_case(), v2::FacetBucket::kValue);
                              }),
      Built<v2::FacetBucket>(
          "zero counts and no value", [](v2::FacetBucket&) {}, ""),
      Built<v2::FacetBucket>(
          "empty range", [](v2::FacetBucket& m) { m.mutable_range(); }, Bytes({0x12, 0x00})),
      Built<v2::FacetResult>(
          "fields written in number order",
          [](v2::FacetResult& m) {
            // Called in the order 4, 1, 3, 2, and written as 1, 2, 3, 4. The empty bucket added
            // here still takes two bytes, 0x1A 0x00, because each element of a repeated message
            // field is written.
            m.set_object_type("o");
            m.set_source_name("s");
            m.add_buckets();
            m.set_operator_name("p");
          },
          Bytes({0x0A, 0x01, 's', 0x12, 0x01, 'p', 0x1A, 0x00, 0x22, 0x01, 'o'})),
      Parsed<v2::FacetOptions>("operator name with invalid UTF-8", Bytes({0x1A, 0x01, 0xFF}),
                               kFails)
          .Logs("zentor.apps.search.v2beta2.FacetOptions.operator_name"),

      // Sorting, debug information, interpretation, errors and counts.
      Parsed<v2::SortOptions>(
          "empty input", "", kParses, "",
          [](const v2::SortOptions& m) { EXPECT_EQ(m.sort_order(), v2::SortOptions::ASCENDING); }),
      Parsed<v2::SortOptions>("operator name with invalid UTF-8", Bytes({0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.SortOptions.operator_name"),
      Built<v2::SortOptions>(
          "merge keeps non-zero target values",
          [](v2::SortOptions& m) {
            m.set_operator_name("x");
            m.set_sort_order(v2::SortOptions::DESCENDING);
            // Without presence, a merge copies only non-zero values, so a default source changes
            // nothing. It also means a merge cannot set the order back to ASCENDING, which is the
            // zero value.
            m.MergeFrom(v2::SortOptions());
          },
          Bytes({0x0A, 0x01, 'x', 0x10, 0x01})),
      Parsed<v2::ErrorInfo>("second error message with invalid UTF-8",
                            Bytes({0x0A, 0x00, 0x0A, 0x03, 0x12, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.ErrorMessage.error_message"),
      Parsed<v2::QueryInterpretation>(
          "reserved reason number kept as a value", Bytes({0x28, 0x02}), kParses,
          Bytes({0x28, 0x02}),
          [](const v2::QueryInterpretation& m) { EXPECT_EQ(m.interpretation_reason(), 2); }),
      Built<v2::ResultCounts>(
          "exact count zero", [](v2::ResultCounts& m) { m.set_result_count_exact(0); },
          Bytes({0x10, 0x00})),
      Built<v2::ResultCounts>(
          "estimate zero", [](v2::ResultCounts& m) { m.set_result_count_estimate(0); },
          Bytes({0x08, 0x00})),
      Built<v2::ResultCounts>(
          "no count", [](v2::ResultCounts&) {}, ""),
      Parsed<v2::ResultCounts>("last count on the wire wins", Bytes({0x08, 0x05, 0x10, 0x07}),
                               kParses, Bytes({0x10, 0x07}),
                               [](const v2::ResultCounts& m) {
                                 // The enumerators of a oneof's case equal the field numbers, so 2
                                 // is the exact count. The estimate of 5 that came first on the
                                 // wire is gone, not kept beside it.
                                 EXPECT_EQ(m.result_count_case(), 2);
                                 EXPECT_EQ(m.result_count_exact(), 7);
                               }),
      Built<v2::ResultCounts>(
          "merge takes a zero exact count over an estimate",
          [](v2::ResultCounts& m) {
            m.set_result_count_estimate(40);
            v2::ResultCounts src;
            // A zero inside a oneof counts as set, so the merge copies it and drops the estimate
            // of 40. The SortOptions row above shows the opposite for plain fields.
            src.set_result_count_exact(0);
            m.MergeFrom(src);
          },
          Bytes({0x10, 0x00})),
      Built<v2::SourceResultCount>(
          "no flag and no count", [](v2::SourceResultCount& m) { m.set_has_more_results(false); },
          ""),
      Built<v2::SourceResultCount>(
          "exact count zero", [](v2::SourceResultCount& m) { m.set_result_count_exact(0); },
          Bytes({0x20, 0x00})),
      Built<v2::ResultDebugInfo>(
          "negative score is ten bytes", [](v2::ResultDebugInfo& m) { m.set_score(-1); },
          Bytes({0x20}) + kMinusOne),
      Built<v2::ResponseDebugInfo>(
          "empty error info", [](v2::ResponseDebugInfo& m) { m.mutable_error_info(); },
          Bytes({0x12, 0x00})),

      // Answers, operators and sources.
      Parsed<v2::QueryOperator>("empty input", "", kParses, "",
                                [](const v2::QueryOperator& m) {
                                  // Zero is UNKNOWN, which is also what a sender that left the
                                  // type out appears to have sent. The two cases cannot be told
                                  // apart.
                                  EXPECT_EQ(m.type(), v2::QueryOperator::UNKNOWN);
                                  EXPECT_FALSE(m.is_sortable() || m.is_facetable() ||
                                               m.is_returnable() || m.is_repeatable() ||
                                               m.is_suggestable());
                                  EXPECT_EQ(m.enum_values_size(), 0);
                                }),
      Parsed<v2::QueryOperator>("undeclared type kept", Bytes({0x20, 0x0D}), kParses,
                                Bytes({0x20, 0x0D}),
                                [](const v2::QueryOperator& m) {
                                  // 0x0D is 13, which is kept in the field although IsValid
                                  // rejects it, and it is written back in place rather than as
                                  // unknown data.
                                  EXPECT_EQ(m.type(), 13);
                                  EXPECT_FALSE(v2::QueryOperator_Type_IsValid(13));
                                }),
      Parsed<v2::QueryOperator>("negative type written as ten bytes", Bytes({0x20}) + kMinusOne,
                                kParses, Bytes({0x20}) + kMinusOne,
                                [](const v2::QueryOperator& m) { EXPECT_EQ(m.type(), -1); }),
      Parsed<v2::QueryOperator>("third enum value with invalid UTF-8",
                                Bytes({0x5A, 0x01, 'a', 0x5A, 0x01, 'b', 0x5A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.QueryOperator.enum_values"),
      Parsed<v2::QuerySource>("second operator with invalid UTF-8",
                              Bytes({0x22, 0x00, 0x22, 0x03, 0x5A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.QueryOperator.enum_values"),
      Parsed<v2::QueryOperator>("empty enum value is an element", Bytes({0x5A, 0x00}), kParses,
                                Bytes({0x5A, 0x00}),
                                [](const v2::QueryOperator& m) {
                                  // The size is asserted before element 0 is read. Empty strings
                                  // are left out only for single fields; in a repeated field each
                                  // one is an element and is written as a tag and a zero length.
                                  ASSERT_EQ(m.enum_values_size(), 1);
                                  EXPECT_EQ(m.enum_values(0), "");
                                }),
      Parsed<v2::QueryOperator>("flag from varint 2", Bytes({0x30, 0x02}), kParses,
                                Bytes({0x30, 0x01})),
      Built<v2::QueryOperator>(
          "five flags",
          [](v2::QueryOperator& m) {
            // The setters run against the field order once more. The result is fields 6 to 10 in
            // sequence, two bytes per flag.
            m.set_is_suggestable(true);
            m.set_is_repeatable(true);
            m.set_is_returnable(true);
            m.set_is_facetable(true);
            m.set_is_sortable(true);
          },
          Bytes({0x30, 0x01, 0x38, 0x01, 0x40, 0x01, 0x48, 0x01, 0x50, 0x01})),
      Built<v2::QueryOperator>(
          "merge keeps a true flag and a set type",
          [](v2::QueryOperator& m) {
            m.set_is_sortable(true);
            m.set_type(v2::QueryOperator::DATE);
            // The default source has false and zero in these fields, so neither is copied. A merge
            // can turn a flag on but cannot turn it off.
            m.MergeFrom(v2::QueryOperator());
          },
          Bytes({0x20, 0x07, 0x30, 0x01})),
      Built<v2::LongAnswer>(
          "empty snippet", [](v2::LongAnswer& m) { m.mutable_snippet(); }, Bytes({0x1A, 0x00})),
      Built<v2::ListAnswer>(
          "header before items",
          [](v2::ListAnswer& m) {
            // The items are added before the header exists, but the header is field 3 and the
            // items are field 4, so 0x1A comes before the two 0x22 entries. Each entry is three
            // bytes long: tag, length and one character.
            m.add_list_items()->set_snippet("a");
            m.add_list_items()->set_snippet("b");
            m.mutable_list_header()->set_snippet("h");
          },
          Bytes({0x1A, 0x03, 0x0A, 0x01, 'h', 0x22, 0x03, 0x0A, 0x01, 'a', 0x22, 0x03, 0x0A, 0x01,
                 'b'})),
      Parsed<v2::ListAnswer>("items keep their order",
                             Bytes({0x1A, 0x03, 0x0A, 0x01, 'h', 0x22, 0x03, 0x0A, 0x01, 'a', 0x22,
                                    0x03, 0x0A, 0x01, 'b'}),
                             kParses,
                             Bytes({0x1A, 0x03, 0x0A, 0x01, 'h', 0x22, 0x03, 0x0A, 0x01, 'a', 0x22,
                                    0x03, 0x0A, 0x01, 'b'}),
                             [](const v2::ListAnswer& m) {
                               EXPECT_EQ(m.list_header().snippet(), "h");
                               // Elements of a repeated field keep the order they have on the
                               // wire, and the size is asserted before they are indexed.
                               ASSERT_EQ(m.list_items_size(), 2);
                               EXPECT_EQ(m.list_items(0).snippet(), "a");
                               EXPECT_EQ(m.list_items(1).snippet(), "b");
                             }),
      Parsed<v2::ShortAnswer>("answer value with invalid UTF-8", Bytes({0x1A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.ShortAnswer.answer_value"),

      // Search and suggest results.
      Parsed<v2::SearchResult>("person replaces document metadata", Bytes({0x22, 0x00, 0x2A, 0x00}),
                               kParses, Bytes({0x2A, 0x00}),
                               [](const v2::SearchResult& m) {
                                 // Field 4 arrives first and field 5 second, both empty. The
                                 // second one switches the oneof, so the metadata is dropped and
                                 // only 0x2A 0x00 is written back.
                                 EXPECT_EQ(m.content_case(), v2::SearchResult::kPerson);
                               }),
      Parsed<v2::SearchResult>(
          "document metadata twice is merged",
          Bytes({0x22, 0x05, 0x0A, 0x01, 'a', 0x3A, 0x00, 0x22, 0x05, 0x0A, 0x01, 'b', 0x3A, 0x00}),
          kParses, Bytes({0x22, 0x07, 0x0A, 0x01, 'b', 0x3A, 0x00, 0x3A, 0x00}),
          [](const v2::SearchResult& m) {
            // When the same message field arrives twice, even inside a oneof, the second is merged
            // into the first instead of replacing it. A single string takes the later value, so
            // "a" becomes "b".
            EXPECT_EQ(m.document_metadata().mime_type(), "b");
            // Repeated elements are appended, one from each copy. The merged message is three
            // bytes of mime type plus two empty properties of two bytes each, which gives the
            // length 0x07 in the expected output.
            EXPECT_EQ(m.document_metadata().named_property_size(), 2);
          }),
      Built<v2::SuggestResult>(
          "merge switches the suggestion",
          [](v2::SuggestResult& m) {
            m.mutable_query_suggestion()->set_type(v2::QuerySuggestion::QUERY_HISTORY);
            v2::SuggestResult src;
            // The empty filter suggestion selects that member of the oneof, and this alone is
            // enough for the merge to switch the target.
            src.mutable_filter_suggestion();
            m.MergeFrom(src);
          },
          Bytes({0x32, 0x00}),
          [](const v2::SuggestResult& m) {
            EXPECT_EQ(m.suggestion_case(), v2::SuggestResult::kFilterSuggestion);
            // The former member is destroyed along with its type, so references obtained from the
            // query suggestion before the merge must not be used after it.
            EXPECT_FALSE(m.has_query_suggestion());
          }),
      Parsed<v2::SearchResult>("title with invalid UTF-8", Bytes({0x12, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.SearchResult.title"),
      Built<v2::SearchResult>(
          "invalid title is written but logged", [](v2::SearchResult& m) { m.set_title("\xFF"); },
          Bytes({0x12, 0x01, 0xFF}))
          .Logs("zentor.apps.search.v2beta2.SearchResult.title"),
      Parsed<v2::SearchResult>("empty short answer keeps its case", Bytes({0x32, 0x00}), kParses,
                               Bytes({0x32, 0x00}),
                               [](const v2::SearchResult& m) {
                                 // An answer without content still selects its member, so the case
                                 // says which kind of result this is but not that any field of it
                                 // was filled in.
                                 EXPECT_EQ(m.content_case(), v2::SearchResult::kShortAnswer);
                               }),
      Parsed<v2::SuggestResult>("group suggestion with invalid UTF-8",
                                Bytes({0x2A, 0x03, 0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.Group.name"),
  }, kInitialized | kSizeMatches);
}

}  // namespace
