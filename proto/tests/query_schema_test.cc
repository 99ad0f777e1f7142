// Tests of the query schemas: suggestions, item queries, revisions, cache
// reset and prefetched requests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/varno/dataservice/proto/prefetch.pb.h"
#include "apps/varno/dataservice/proto/query.pb.h"
#include "apps/varno/dataservice/proto/reset_cache.pb.h"
#include "apps/varno/dataservice/proto/revision.pb.h"
#include "apps/varno/dataservice/proto/suggest.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"
#include "java/com/zentor/apps/jspb/jspb.pb.h"
#include "proto/tests/schema_test_util.h"

namespace varno {
namespace ds {
namespace {

using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::Cat;
using corva::schema_testing::Hex;
using corva::schema_testing::InitCase;
using corva::schema_testing::kMinusOne;
using corva::schema_testing::kPartial;
using corva::schema_testing::Maker;
using corva::schema_testing::Parsed;
using corva::schema_testing::RunWireCases;
using corva::schema_testing::Serialize;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Pins the schemas of five proto2 files from three sides: descriptors read from the generated
// pool, exact wire bytes, and the rules for required fields and merging. Descriptor tests walk
// reflection data and compare it with written-out lists. Wire tests hand tables of rows to
// RunWireCases, where a Built row pairs a filler with the expected bytes and a Parsed row pairs
// input bytes with the bytes expected back, often with checks on the parsed message.
// Initialization tests fill a fresh message per row and compare IsInitialized with the row's
// verdict. The tests share no mutable state, so their order does not matter.
TEST(QuerySchemaTest, FilesAreInTheGeneratedPool) {
  for (const char* name :
       {"apps/varno/dataservice/proto/suggest.proto", "apps/varno/dataservice/proto/query.proto",
        "apps/varno/dataservice/proto/revision.proto",
        "apps/varno/dataservice/proto/reset_cache.proto",
        "apps/varno/dataservice/proto/prefetch.proto"}) {
    // The lookup yields null for a file that is not registered in the binary. The ASSERT below
    // ends the test at that point, before the pointer is dereferenced, and names the file.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->package(), "varno.ds") << name;
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2) << name;
    // The extension can be read in typed form because jspb.pb.h is included; the generated
    // identifier supplies both the option number and its string type.
    EXPECT_EQ(file->options().GetExtension(jspb::js_namespace), "varno.ds") << name;
  }
}

// Walks depth first and lists a message before its nested types, so ItemQueryResponse comes
// directly before ItemQueryResponse.CloudGetFailuresEntry. A message's own enums are appended
// before the recursion reaches those of its children. Both vectors are appended to and never
// cleared, which lets the caller gather a whole file in repeated calls.
void CollectMessages(const Descriptor* d, std::vector<std::string>* messages,
                     std::vector<std::string>* enums) {
  messages->push_back(d->full_name());
  for (int i = 0; i < d->enum_type_count(); ++i) enums->push_back(d->enum_type(i)->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), messages, enums);
}

TEST(QuerySchemaTest, QueryFileDeclaresItsMessagesAndEnumsInOrder) {
  // The file is reached through one of its messages, so no path has to be repeated here and the
  // generated class is certain to be linked.
  const FileDescriptor* file = ItemQueryRequest::descriptor()->file();
  std::vector<std::string> messages, enums;
  // File-level enums go in before the walk over the messages. That is why Visibility, DataSource
  // and StoreType head the expected enum list, ahead of the nested ones such as
  // ItemQueryRequest.Corpora.
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->full_name());
  for (int i = 0; i < file->message_type_count(); ++i)
    CollectMessages(file->message_type(i), &messages, &enums);

  std::vector<std::string> expected_messages;
  for (const char* n :
       {"ItemQueryResponse", "ItemQueryResponse.CloudGetFailuresEntry", "ItemQueryDeltaResponse",
        "DeltaItem", "PeoplePredictResponse", "ItemQueryResponseInternal", "ItemQueryRequest",
        "QueryOptions", "ItemQueryWithOptions", "FindByIdsRequest", "SortSpec",
        "GenerateIdsRequest", "GenerateIdsResponse", "TitleSpec", "FullTextSpec", "MimeTypeSpec",
        "DateSpec", "ParentSpec", "UserSpec", "SourceSpec", "AncestorSpec", "ApprovalSpec",
        "FolderFeatureSpec", "ActionItemTypeSpec", "LocalPropertySpec", "TeamVarnoQueryRequest",
        "TeamVarnoQueryWithOptions", "TeamVarnoFindByIdsRequest", "TeamVarnoStatsRequest",
        "CorpusStats", "TeamVarnoMovePreflightRequest", "TeamVarnoMovePreflightResponse",
        "TeamVarnoMovePreflightResponse.UnmovableFileReason",
        "TeamVarnoMovePreflightResponse.SourceResult", "VarnoFSQuery", "MachineRootQueryRequest",
        "ArbitrarySyncFolderQueryRequest", "ThumbnailRequest", "GetStableIdRequest",
        "GetStableIdResponse", "GetItemIdRequest", "GetItemIdResponse", "PropertiesListRequest",
        "PropertiesInsertRequest", "PropertiesResponse", "PartialItemQueryRequest",
        "PartialItemQueryResponse"}) {
    expected_messages.push_back(std::string("varno.ds.") + n);
  }
  // Checks the list written above rather than the schema: a name lost while editing the list shows
  // up here as a wrong count, before the long vector comparison. Adding a message to the schema
  // means changing both the list and this number.
  ASSERT_EQ(expected_messages.size(), 47u);
  // Vector equality is sensitive to order, so moving a declaration within the proto file fails
  // here even when nothing is added or removed.
  EXPECT_EQ(messages, expected_messages);

  std::vector<std::string> expected_enums;
  for (const char* n : {"Visibility", "DataSource", "StoreType", "ItemQueryRequest.Corpora",
                        "SortSpec.Type", "SortSpec.Direction", "GenerateIdsRequest.Type",
                        "TitleSpec.Operator", "MimeTypeSpec.Operator", "DateSpec.Operator",
                        "TeamVarnoMovePreflightResponse.PreflightStatus"}) {
    expected_enums.push_back(std::string("varno.ds.") + n);
  }
  EXPECT_EQ(enums, expected_enums);

  // The only packed field of the file.
  for (const std::string& name : messages) {
    // The names come from descriptors of the same pool, map entry type included, so the lookup
    // finds them and the result can be used without a null check.
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    for (int i = 0; i < d->field_count(); ++i) {
      // Comparing two booleans guards both directions: it fails when some other field becomes
      // packed, and also when PartialItemQueryRequest.stable_id stops being packed. In proto2 a
      // repeated number is unpacked unless the option is set, so a change here alters the bytes
      // written.
      EXPECT_EQ(d->field(i)->is_packed(),
                d->field(i)->full_name() == "varno.ds.PartialItemQueryRequest.stable_id")
          << d->field(i)->full_name();
    }
  }
  // The map_entry option marks the nested type as generated from a map field. Declaring an
  // ordinary repeated message with a key and a value would give the same bytes but not this flag,
  // nor the map accessors used in CloudGetFailuresMap.
  EXPECT_TRUE(ItemQueryResponse::descriptor()->FindNestedTypeByName("CloudGetFailuresEntry")
                  ->options()
                  .map_entry());
}

TEST(QuerySchemaTest, ItemQueryRequestDescriptor) {
  const Descriptor* d = ItemQueryRequest::descriptor();
  // Field numbers in declaration order, which is the order Descriptor::field(i) uses. Number 58
  // sits between 15 and 16 because creator is declared there, although it is serialized by number,
  // after 57. Numbers 20 to 23 and 61 are absent because they are reserved; 28 and 29 are neither
  // declared nor reserved.
  const std::vector<int> declared = {
      1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 58, 16, 17, 18, 19, 24, 25,
      26, 27, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
      50, 51, 52, 53, 54, 55, 56, 57, 59, 60, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71};
  // Both counts are asserted, not merely expected, because the loop indexes declared with the
  // descriptor's field count. A longer schema would otherwise read past the end of the vector.
  ASSERT_EQ(declared.size(), 64u);
  ASSERT_EQ(d->field_count(), 64);
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_EQ(d->field(i)->number(), declared[i]) << d->field(i)->name();
    // With no required field of its own, an empty request is complete. It can become incomplete
    // only through a submessage it holds, which is what ItemQueryRequestChecksItsPredicateSpecs
    // explores.
    EXPECT_FALSE(d->field(i)->is_required()) << d->field(i)->name();
  }
  EXPECT_EQ(d->FindFieldByNumber(58)->name(), "creator");

  ASSERT_EQ(d->reserved_range_count(), 5);
  // The reserved numbers are five single ranges, even though 20 to 23 are adjacent. Range ends are
  // exclusive in the descriptor, so number 20 is stored as start 20 and end 21, hence the + 1
  // below.
  const int reserved[] = {20, 21, 22, 23, 61};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d->reserved_range(i)->start, reserved[i]);
    EXPECT_EQ(d->reserved_range(i)->end, reserved[i] + 1);
  }

  // Declared defaults, and fields whose default is only implied.
  struct Default {
    const char* field;
    // True when the proto file spells out a default. False marks an implied one: false for a bool,
    // and the first declared value for a proto2 enum, which is how visibility comes to read
    // PUBLIC.
    bool declared;
    std::string value;
  };
  for (const Default& x : std::vector<Default>{{"efficient", true, "false"},
                                               {"limit", true, "50"},
                                               {"include_unsubscribed", true, "false"},
                                               {"corpora", true, "SUBSCRIBED"},
                                               {"is_quick_access_request", true, "false"},
                                               {"cached_only", true, "false"},
                                               {"is_people_predict_request", true, "false"},
                                               {"paired_doc", true, "false"},
                                               {"is_varno_priority_request", true, "false"},
                                               {"include_items_from_all_varnos", true, "true"},
                                               {"match_unreachable_items", true, "false"},
                                               {"skip_tombstones", true, "true"},
                                               {"template_gallery_state", false, "UNAVAILABLE"},
                                               {"visibility", false, "PUBLIC"},
                                               {"trashed", false, "false"}}) {
    // A misspelt or renamed field gives null here, and the ASSERT stops before the descriptor is
    // used.
    const FieldDescriptor* f = d->FindFieldByName(x.field);
    ASSERT_NE(f, nullptr) << x.field;
    EXPECT_EQ(f->has_default_value(), x.declared) << x.field;
    // Turns the default into text so that one table can hold enums, bools and integers: 50 becomes
    // "50" and an enum becomes its value name. The last branch treats whatever is left as int32,
    // so a row for a string, int64 or floating-point field needs a branch of its own.
    std::string value = f->type() == FieldDescriptor::TYPE_ENUM ? f->default_value_enum()->name()
                        : f->type() == FieldDescriptor::TYPE_BOOL
                            ? (f->default_value_bool() ? "true" : "false")
                            : std::to_string(f->default_value_int32());
    EXPECT_EQ(value, x.value) << x.field;
  }
  EXPECT_TRUE(d->FindFieldByName("efficient")->options().deprecated());

  // ItemQueryResponse reserves 9 to 11 as one range, PeoplePredictResponse 7 and 8 singly.
  const Descriptor* r = ItemQueryResponse::descriptor();
  // The range 9 to 11 counts once and is stored as start 9 with exclusive end 12; number 16 is the
  // second range. The same three numbers reserved singly would give a count of 4.
  ASSERT_EQ(r->reserved_range_count(), 2);
  EXPECT_EQ(r->reserved_range(0)->start, 9);
  EXPECT_EQ(r->reserved_range(0)->end, 12);
  EXPECT_EQ(r->reserved_range(1)->start, 16);
  EXPECT_EQ(PeoplePredictResponse::descriptor()->reserved_range_count(), 2);
  EXPECT_EQ(GenerateIdsRequest::descriptor()->FindFieldByName("type")->default_value_enum()->name(),
            "FILES");
}

// Probes each validity function from -1 to 15, so values on both sides of the accepted interval
// are covered. The wire tests build on these borders: visibility 0 and 6, corpora 5, preflight
// status 9 and spelling status 4 serve there as undeclared values. Extending one of these enums
// can therefore turn such a row into a test of a known value, and its bytes and checks must move
// along.
TEST(QuerySchemaTest, ClosedEnumerationsAcceptExactlyTheirValues) {
  for (int v = -1; v <= 15; ++v) {
    // The type numbers run from 1 to 13 with a hole at 8. The SortSpec row of QueryWireFormat
    // sends exactly that 8 and relies on it being rejected.
    EXPECT_EQ(SortSpec_Type_IsValid(v), v >= 1 && v <= 13 && v != 8) << v;
    EXPECT_EQ(Visibility_IsValid(v), v >= 1 && v <= 5) << v;
    EXPECT_EQ(DataSource_IsValid(v), v >= 0 && v <= 10) << v;
    EXPECT_EQ(ItemQueryRequest_Corpora_IsValid(v), v >= 0 && v <= 4) << v;
    EXPECT_EQ(MimeTypeSpec_Operator_IsValid(v), v == 0 || v == 1) << v;
    EXPECT_EQ(TeamVarnoMovePreflightResponse_PreflightStatus_IsValid(v), v >= 0 && v <= 8) << v;
    EXPECT_EQ(SpellFragment_Status_IsValid(v), v >= 1 && v <= 3) << v;
  }
  // Two enums use the name EQUALS for different numbers, 2 for titles and 0 for MIME types, so
  // their constants must not be exchanged or cast into each other.
  EXPECT_EQ(TitleSpec_Operator_EQUALS, 2);
  EXPECT_EQ(MimeTypeSpec_Operator_EQUALS, 0);
}

// A tag is the field number times 8 plus the wire type: 0x0A is field 1 with a length, 0x10 is
// field 2 as a varint, 0x11 is field 2 as eight fixed bytes. The expected strings are complete
// messages, so an additional or reordered field fails the row. The double row shows little-endian
// storage: 1.0 has the bit pattern 0x3FF0000000000000, so 0xF0 and 0x3F come last.
TEST(QuerySchemaTest, SuggestWireFormat) {
  RunWireCases({
      Built<QuerySuggestions>("empty suggestions", [](QuerySuggestions*) {}, ""),
      Built<SpellFragment>("fragment fields in number order",
                           [](SpellFragment* m) {
                             // The setters run in the order 3, 2, 1 on purpose. The output still
                             // starts with field 1, which shows that call order has no influence
                             // on the bytes.
                             m->set_correction("c");
                             m->set_status(SpellFragment::SUSPICIOUS);
                             m->set_original("o");
                           },
                           Bytes({0x0A, 0x01, 'o', 0x10, 0x03, 0x1A, 0x01, 'c'})),
      Parsed<SpellFragment>("undeclared spelling status kept as unknown",
                            Bytes({0x0A, 0x01, 'o', 0x10, 0x04}), kPartial,
                            Bytes({0x0A, 0x01, 'o', 0x10, 0x04}),
                            [](const SpellFragment& m) {
                              // Value 4 lies outside 1 to 3, so the parser moves it to the unknown
                              // fields and leaves the presence bit clear. The getter then falls
                              // back to CORRECT, and because status is required the fragment
                              // counts as incomplete, although a status was on the wire and is
                              // written back unchanged.
                              EXPECT_FALSE(m.has_status());
                              EXPECT_EQ(m.status(), SpellFragment::CORRECT);
                              EXPECT_FALSE(m.IsInitialized());
                            }),
      Parsed<Source>("valid predefined source replaces the name",
                     Bytes({0x0A, 0x01, 'n', 0x10, 0x03}), kPartial, Bytes({0x10, 0x03}),
                     [](const Source& m) {
                       // Both fields belong to one oneof, so storing predefined_source 3 discards
                       // the name read just before. The name is therefore gone from the output,
                       // which is 0x10 0x03 alone.
                       EXPECT_EQ(m.source_case(), Source::kPredefinedSource);
                       EXPECT_EQ(m.predefined_source(), Source::PERSON);
                     }),
      Parsed<Source>("undeclared predefined source leaves the name",
                     Bytes({0x0A, 0x01, 'n', 0x10, 0x0C}), kPartial,
                     Bytes({0x0A, 0x01, 'n', 0x10, 0x0C}),
                     [](const Source& m) {
                       // Value 12 is not declared, so it goes to the unknown fields without
                       // touching the oneof. The name stays selected, and the getter for the
                       // inactive member returns its default, NONE.
                       EXPECT_EQ(m.source_case(), Source::kName);
                       EXPECT_EQ(m.predefined_source(), Source::NONE);
                     }),
      Parsed<SuggestionFilter::ValueFilter::Value>(
          "last oneof member wins; a wide boolean varint reads true",
          Cat({Bytes({0x0A, 0x01, 's', 0x11}), std::string(8, '\0'),
               Bytes({0x18, 0x80, 0x80, 0x80, 0x80, 0x10})}),
          kPartial, Bytes({0x18, 0x01}),
          [](const SuggestionFilter::ValueFilter::Value& m) {
            // Three members arrive in turn and the last one stays. The boolean's varint has 0x10
            // in its fifth byte, which is 16 shifted left by 28 bits, or 2 to the power 32. Cut to
            // 32 bits it would be zero and read false; taken whole it is nonzero, reads true, and
            // is written back as the single byte 1.
            EXPECT_EQ(m.value_case(), SuggestionFilter::ValueFilter::Value::kBooleanValue);
            EXPECT_TRUE(m.boolean_value());
            EXPECT_EQ(m.string_value(), "");
          }),
      Built<SuggestionFilter::ValueFilter::Value>(
          "double as fixed64", [](SuggestionFilter::ValueFilter::Value* m) { m->set_double_value(1.0); },
          Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})),
      Parsed<Suggestion>("empty query suggestion is a set member", Bytes({0x22, 0x00}), kPartial,
                         Bytes({0x22, 0x00}),
                         [](const Suggestion& m) {
                           // The bytes are field 4 with length 0. Being present is enough to
                           // select a message member of a oneof, so the empty submessage survives
                           // and is written again.
                           EXPECT_EQ(m.suggestion_case(), Suggestion::kQuerySuggestion);
                         }),
      Built<Suggestion>("type is independent of the oneof member",
                        [](Suggestion* m) {
                          // The oneof member people_suggestion is field 5 and goes last, after
                          // suggested_query (1) and type (3), even though it is set first. Its
                          // length byte 3 covers the inner 0x0A 0x01 'p'. Type FILTER next to a
                          // people suggestion is accepted, since nothing ties the two together.
                          m->mutable_people_suggestion()->set_name("p");
                          m->set_type(Suggestion::FILTER);
                          m->set_suggested_query("q");
                        },
                        Bytes({0x0A, 0x01, 'q', 0x18, 0x04, 0x2A, 0x03, 0x0A, 0x01, 'p'})),
      Parsed<FilterOptions>("undeclared numbers follow object_type",
                            Bytes({0x0A, 0x01, 'x', 0x1A, 0x01, 'o'}), kPartial,
                            Bytes({0x1A, 0x01, 'o', 0x0A, 0x01, 'x'}),
                            [](const FilterOptions& m) { EXPECT_EQ(m.object_type(), "o"); }),
      Parsed<GetQuerySuggestionsResponse>(
          "status 0 and 267 are not stored", Bytes({0x08, 0x00, 0x08, 0x8B, 0x02, 0x1A, 0x01, 'q'}),
          kPartial, Bytes({0x1A, 0x01, 'q', 0x08, 0x00, 0x08, 0x8B, 0x02}),
          [](const GetQuerySuggestionsResponse& m) {
            // The two status records hold 0 and 267, the latter as 0x8B 0x02, that is 11 + 2 *
            // 128. Neither is a declared value, so both become unknown fields and are written
            // after the query, in the order they arrived. The getter reports the default SUCCESS,
            // so has_status is the way to tell a real success from an unrecognized code.
            EXPECT_FALSE(m.has_status());
            EXPECT_EQ(m.status(), SUCCESS);
          }),
  });
}

TEST(QuerySchemaTest, SuggestionFilterTreesNestWithinTheRecursionLimit) {
  // Builds a chain rather than a bushy tree. Each round steps into a composite filter and then
  // into its newly added sub-filter, and f moves down to that element. With the closing value
  // filter, depth 20 gives 2 * 20 + 1 = 41 nested messages, and depth 60 gives 121, well past the
  // limit.
  auto nested = [](int depth) {
    SuggestionFilter root;
    SuggestionFilter* f = &root;
    for (int i = 0; i < depth; ++i) {
      f = f->mutable_composite_filter()->add_sub_filters();
    }
    f->mutable_value_filter()->set_operator_name("leaf");
    return root.SerializeAsString();
  };
  // One object serves both parses, since ParseFromString clears it first. After the failing parse
  // its content is not inspected, because a failed parse may leave part of the data behind.
  SuggestionFilter parsed;
  ASSERT_TRUE(parsed.ParseFromString(nested(20)));
  EXPECT_EQ(parsed.SerializeAsString(), nested(20));
  // Each level is two nested messages; the runtime allows 100.
  EXPECT_FALSE(parsed.ParseFromString(nested(60)));
}

// Field numbers from 16 upward need two tag bytes, low seven bits first. The limit tag 0x80 0x02
// is 2 * 128 = 256, and 256 / 8 gives field 32 with wire type 0. Several Built rows set a field to
// its default and still expect bytes: proto2 writes what has been set, not what differs from the
// default.
TEST(QuerySchemaTest, QueryWireFormat) {
  RunWireCases({
      Parsed<ItemQueryRequest>("empty request reads its defaults", "", kPartial, "",
                               [](const ItemQueryRequest& m) {
                                 // The getter returns the declared default while has_limit stays
                                 // false, and nothing is serialized. A receiver can thus
                                 // distinguish an omitted limit from an explicit 50, which costs
                                 // the three bytes of the next row.
                                 EXPECT_EQ(m.limit(), 50);
                                 EXPECT_FALSE(m.has_limit());
                                 EXPECT_EQ(m.corpora(), ItemQueryRequest::SUBSCRIBED);
                                 EXPECT_EQ(m.visibility(), PUBLIC);
                                 EXPECT_EQ(m.template_gallery_state(), TemplateData::UNAVAILABLE);
                                 EXPECT_TRUE(m.include_items_from_all_varnos());
                                 EXPECT_TRUE(m.skip_tombstones());
                               }),
      Built<ItemQueryRequest>("explicit default limit is written",
                              [](ItemQueryRequest* m) { m->set_limit(50); },
                              Bytes({0x80, 0x02, 0x32})),
      Parsed<ItemQueryRequest>("packed field drops an undeclared value, writes unpacked",
                               Bytes({0x0A, 0x03, 0x01, 0x0F, 0x02}), kPartial,
                               Bytes({0x08, 0x01, 0x08, 0x02, 0x08, 0x0F}),
                               [](const ItemQueryRequest& m) {
                                 // The input is one packed record with 1, 15 and 2. The 15 is
                                 // undeclared and leaves the list, so the 2 moves up to index 1.
                                 // On output the kept values get a 0x08 tag each, and the 15
                                 // follows as a separate unknown varint, so its place in the list
                                 // is lost.
                                 ASSERT_EQ(m.field_size(), 2);
                                 EXPECT_EQ(m.field(0), 1);
                                 EXPECT_EQ(m.field(1), 2);
                               }),
      Parsed<ItemQueryRequest>(
          "team stable ids mix packed and unpacked",
          Bytes({0xA8, 0x03, 0x07, 0xAA, 0x03, 0x02, 0x01, 0x02, 0xA8, 0x03, 0x03}), kPartial,
          Bytes({0xA8, 0x03, 0x07, 0xA8, 0x03, 0x01, 0xA8, 0x03, 0x02, 0xA8, 0x03, 0x03}),
          [](const ItemQueryRequest& m) {
            // Tag 0xA8 0x03 is field 53 as a varint and 0xAA 0x03 the same field as a packed
            // block. The parser accepts both forms for a repeated number and appends in arrival
            // order: 7, then 1 and 2 from the block, then 3.
            ASSERT_EQ(m.team_varno_stable_id_size(), 4);
            EXPECT_EQ(m.team_varno_stable_id(0), 7);
            EXPECT_EQ(m.team_varno_stable_id(3), 3);
          }),
      Parsed<ItemQueryRequest>("undeclared visibility and corpora are not stored",
                               Bytes({0xD0, 0x02, 0x00, 0xD0, 0x02, 0x06, 0xE8, 0x02, 0x05}),
                               kPartial,
                               Bytes({0xD0, 0x02, 0x00, 0xD0, 0x02, 0x06, 0xE8, 0x02, 0x05}),
                               [](const ItemQueryRequest& m) {
                                 // Visibility receives 0 and 6, one below and one above its range,
                                 // and corpora receives 5. With nothing stored, the defaults
                                 // PUBLIC and SUBSCRIBED appear through the getters, while the
                                 // original numbers still travel on in the output.
                                 EXPECT_FALSE(m.has_visibility());
                                 EXPECT_EQ(m.visibility(), PUBLIC);
                                 EXPECT_FALSE(m.has_corpora());
                                 EXPECT_EQ(m.corpora(), ItemQueryRequest::SUBSCRIBED);
                               }),
      Built<ItemQueryRequest>("creator is written between approval and categories",
                              [](ItemQueryRequest* m) {
                                // The calls run against number order: categories (59), creator
                                // (58), approval (57). Calling mutable_categories without filling
                                // it already makes the field present, which accounts for the
                                // closing 0xDA 0x03 0x00 with length 0.
                                m->mutable_categories();
                                m->mutable_creator()->set_value("c");
                                m->add_approval()->set_value("a");
                              },
                              Bytes({0xCA, 0x03, 0x03, 0x0A, 0x01, 'a', 0xD2, 0x03, 0x03, 0x0A,
                                     0x01, 'c', 0xDA, 0x03, 0x00})),
      Parsed<ItemQueryRequest>("reserved numbers go to the unknown fields",
                               Bytes({0xA0, 0x01, 0x07, 0xE8, 0x03, 0x01, 0x48, 0x01}), kPartial,
                               Bytes({0x48, 0x01, 0xA0, 0x01, 0x07, 0xE8, 0x03, 0x01}),
                               [](const ItemQueryRequest& m) { EXPECT_TRUE(m.trashed()); }),
      Parsed<SortSpec>("undeclared sort type keeps the sort spec uninitialized", Bytes({0x08, 0x08}),
                       kPartial, Bytes({0x08, 0x08}),
                       [](const SortSpec& m) {
                         // The value 8 is the hole in the type enum, so the required type counts
                         // as unset even though the getter says TITLE. Code that reads type()
                         // without asking has_type() would silently sort by title.
                         EXPECT_FALSE(m.has_type());
                         EXPECT_EQ(m.type(), SortSpec::TITLE);
                         EXPECT_EQ(m.direction(), SortSpec::ASCENDING);
                         EXPECT_FALSE(m.IsInitialized());
                       }),
      Built<TitleSpec>("explicit false invert is written",
                       [](TitleSpec* m) {
                         // The generated setter is named set_operator_ because operator is a C++
                         // keyword; the field itself is operator. An invert of false is written as
                         // 0x18 0x00 because it was set.
                         m->set_invert(false);
                         m->set_value("x");
                         m->set_operator_(TitleSpec::CONTAINS);
                       },
                       Bytes({0x08, 0x01, 0x12, 0x01, 'x', 0x18, 0x00})),
      Built<DateSpec>("negative date",
                      [](DateSpec* m) {
                        // A negative int64 is sign-extended to 64 bits before varint encoding. At
                        // seven bits per byte this takes ten bytes, whereas a small positive date
                        // would take far fewer.
                        m->set_operator_(DateSpec::LESS_EQUALS);
                        m->set_date_millis(-1);
                      },
                      Cat({Bytes({0x08, 0x01, 0x10}), kMinusOne})),
      Built<ActionItemTypeSpec>("empty action item spec", [](ActionItemTypeSpec*) {}, ""),
      Built<QueryOptions>("explicit true generate_urls is written",
                          [](QueryOptions* m) { m->set_generate_urls(true); }, Bytes({0x18, 0x01})),
      Parsed<FindByIdsRequest>("packed field and stable ids are written unpacked",
                               Bytes({0x0A, 0x03, 0x01, 0x0F, 0x02, 0x32, 0x02, 0x05, 0x06}),
                               kPartial,
                               Bytes({0x08, 0x01, 0x08, 0x02, 0x30, 0x05, 0x30, 0x06, 0x08, 0x0F}),
                               [](const FindByIdsRequest& m) {
                                 // The value 15 is dropped from the field list, leaving two
                                 // entries, and it appears behind the stable ids in the output
                                 // because unknown fields follow the known ones. The permission
                                 // flag is not in the input and reads true by default.
                                 EXPECT_EQ(m.field_size(), 2);
                                 EXPECT_EQ(m.stable_id_size(), 2);
                                 EXPECT_TRUE(m.report_permission_errors());
                               }),
      Built<GenerateIdsRequest>("explicit UNKNOWN type is written",
                                [](GenerateIdsRequest* m) { m->set_type(GenerateIdsRequest::UNKNOWN); },
                                Bytes({0x18, 0x00})),
      Parsed<GenerateIdsResponse>("status 0 is not stored", Bytes({0x10, 0x00}), kPartial,
                                  Bytes({0x10, 0x00}),
                                  [](const GenerateIdsResponse& m) {
                                    // For this enum 0 is not a member, and SUCCESS is the default.
                                    // A sender that writes 0 to mean success is thus read as
                                    // success by the getter but not by has_status.
                                    EXPECT_FALSE(m.has_status());
                                    EXPECT_EQ(m.status(), SUCCESS);
                                  }),
      Parsed<ItemQueryResponse>("undeclared status, data source and store type",
                                Bytes({0x08, 0x00, 0x08, 0x8B, 0x02, 0x60, 0x0B, 0x68, 0x03}),
                                kPartial,
                                Bytes({0x08, 0x00, 0x08, 0x8B, 0x02, 0x60, 0x0B, 0x68, 0x03}),
                                [](const ItemQueryResponse& m) {
                                  // Three undeclared values in one message: status 0 and 267, data
                                  // source 11, just past its last value 10, and results source 3.
                                  // The message stays incomplete because status is required, while
                                  // has_more_data, absent from the input, reads true by default.
                                  EXPECT_FALSE(m.has_status());
                                  EXPECT_FALSE(m.has_data_source());
                                  EXPECT_FALSE(m.has_results_source());
                                  EXPECT_TRUE(m.has_more_data());
                                  EXPECT_FALSE(m.IsInitialized());
                                }),
      Built<ItemQueryResponse>("fields follow their numbers, not declaration order",
                               [](ItemQueryResponse* m) {
                                 // The output numbers are 1, 15, 17 and 18. From 16 on the tag
                                 // grows to two bytes, which is why the token has the tag 0x7A
                                 // alone while the session id needs 0x8A 0x01.
                                 m->add_sarvell_item_ids("i");
                                 m->set_suggestion_session_id("s");
                                 m->set_continuation_token("c");
                                 m->set_status(SUCCESS);
                               },
                               Bytes({0x08, 0x01, 0x7A, 0x01, 'c', 0x8A, 0x01, 0x01, 's', 0x92, 0x01,
                                      0x01, 'i'})),
      Parsed<ItemQueryResponse>(
          "reserved numbers and mixed team stable ids",
          Bytes({0x80, 0x01, 0x01, 0x48, 0x02, 0x72, 0x02, 0x01, 0x02, 0x70, 0x03}), kPartial,
          Bytes({0x70, 0x01, 0x70, 0x02, 0x70, 0x03, 0x80, 0x01, 0x01, 0x48, 0x02}),
          [](const ItemQueryResponse& m) { EXPECT_EQ(m.queried_team_varno_stable_id_size(), 3); }),
      Built<PeoplePredictResponse>("data source is written before the session id",
                                   [](PeoplePredictResponse* m) {
                                     // The required status is left out here on purpose, so the row
                                     // shows the order of fields 9 and 10 by themselves. The
                                     // message is incomplete but can still be serialized
                                     // partially.
                                     m->set_suggestion_session_id("s");
                                     m->set_data_source(NETWORK_DATA);
                                   },
                                   Bytes({0x48, 0x01, 0x52, 0x01, 's'})),
      Parsed<DeltaItem>("undeclared delta type", Bytes({0x08, 0x05}), kPartial, Bytes({0x08, 0x05}),
                        [](const DeltaItem& m) {
                          // The getter returns INSERT for an unrecognized delta type. Since type
                          // is required, the completeness check is what keeps such an item from
                          // being taken for an insertion.
                          EXPECT_EQ(m.type(), INSERT);
                          EXPECT_FALSE(m.IsInitialized());
                        }),
      Built<TeamVarnoQueryRequest>("explicit default limit 20",
                                   [](TeamVarnoQueryRequest* m) { m->set_limit(20); },
                                   Bytes({0x18, 0x14})),
      Built<TeamVarnoStatsRequest>("explicit empty id",
                                   [](TeamVarnoStatsRequest* m) { m->set_team_varno_id(""); },
                                   Bytes({0x0A, 0x00})),
      Built<CorpusStats>("negative count",
                         [](CorpusStats* m) { m->set_recursive_file_count(-1); },
                         Cat({Bytes({0x08}), kMinusOne})),
      Parsed<TeamVarnoMovePreflightResponse>(
          "undeclared preflight status goes after the known fields",
          Cat({Bytes({0x18, 0x09, 0x18}), kMinusOne,
               Bytes({0x2A, 0x05, 0x0A, 0x01, 'a', 0x1A, 0x00, 0x2A, 0x00})}),
          kPartial,
          Cat({Bytes({0x2A, 0x05, 0x0A, 0x01, 'a', 0x1A, 0x00, 0x2A, 0x00, 0x18, 0x09, 0x18}),
               kMinusOne}),
          [](const TeamVarnoMovePreflightResponse& m) {
            // The input carries status 9 and then -1, the latter as a full ten-byte varint, ahead
            // of two source results. Both numbers are kept in order but move behind the results.
            // The first result has length 5 and holds a one-letter string plus one empty reason;
            // the second is empty yet still counts as an element.
            EXPECT_FALSE(m.has_status());
            EXPECT_EQ(m.status(), TeamVarnoMovePreflightResponse::UNKNOWN_PREFLIGHT_STATUS);
            ASSERT_EQ(m.source_results_size(), 2);
            EXPECT_EQ(m.source_results(0).unmovable_file_reasons_size(), 1);
          }),
      Parsed<MachineRootQueryRequest>("packed field with an undeclared value",
                                      Bytes({0x0A, 0x02, 0x01, 0x0F}), kPartial,
                                      Bytes({0x08, 0x01, 0x08, 0x0F}),
                                      [](const MachineRootQueryRequest& m) {
                                        // The limit defaults to 20 here but to 50 in
                                        // ItemQueryRequest, so the two requests cannot share a
                                        // constant. Of the two packed values only the declared 1
                                        // is stored.
                                        EXPECT_EQ(m.limit(), 20);
                                        EXPECT_FALSE(m.return_trashed_items());
                                        EXPECT_EQ(m.field_size(), 1);
                                      }),
      Built<MachineRootQueryRequest>("explicit default limit 20",
                                     [](MachineRootQueryRequest* m) { m->set_limit(20); },
                                     Bytes({0x18, 0x14})),
      Parsed<ThumbnailRequest>("empty thumbnail request", "", kPartial, "",
                               [](const ThumbnailRequest& m) {
                                 // The defaults describe a cropped 128 by 128 thumbnail. Because
                                 // crop is true by default, turning it off has to be sent
                                 // explicitly, as the two bytes 0x28 0x00 of the next row.
                                 EXPECT_EQ(m.width(), 128);
                                 EXPECT_EQ(m.height(), 128);
                                 EXPECT_TRUE(m.crop());
                               }),
      Built<ThumbnailRequest>("crop false", [](ThumbnailRequest* m) { m->set_crop(false); },
                              Bytes({0x28, 0x00})),
      Parsed<GetStableIdResponse>("status 0 is not stored", Bytes({0x10, 0x00}), kPartial,
                                  Bytes({0x10, 0x00}),
                                  [](const GetStableIdResponse& m) {
                                    EXPECT_FALSE(m.has_status());
                                    EXPECT_EQ(m.status(), SUCCESS);
                                  }),
      Built<PartialItemQueryRequest>("stable ids are packed",
                                     [](PartialItemQueryRequest* m) {
                                       // The field is packed: one tag 0x12, the length 3, then 1
                                       // and 300 without further tags. The value 300 is 0xAC 0x02,
                                       // that is 44 + 2 * 128, so the length counts bytes and not
                                       // elements. The following row feeds the unpacked form and
                                       // gets this same packed output.
                                       m->add_stable_id(1);
                                       m->add_stable_id(300);
                                     },
                                     Bytes({0x12, 0x03, 0x01, 0xAC, 0x02})),
      Parsed<PartialItemQueryRequest>("unpacked stable ids are accepted",
                                      Bytes({0x10, 0x01, 0x10, 0xAC, 0x02}), kPartial,
                                      Bytes({0x12, 0x03, 0x01, 0xAC, 0x02})),
      Built<PartialItemQueryRequest>("negative stable id packs ten bytes",
                                     [](PartialItemQueryRequest* m) { m->add_stable_id(-1); },
                                     Cat({Bytes({0x12, 0x0A}), kMinusOne})),
  });
}

// Each row adds one thing to an otherwise empty request.
TEST(QuerySchemaTest, ItemQueryRequestChecksItsPredicateSpecs) {
  struct Case {
    const char* name;
    // Receives a new, empty request for each row, so a row's result depends on its own calls and
    // never on an earlier row.
    std::function<void(ItemQueryRequest*)> fill;
    bool initialized;
  };
  const std::vector<Case> cases = {
      {"empty", [](ItemQueryRequest*) {}, true},
      {"sort without explicit type",
       [](ItemQueryRequest* m) { m->mutable_sort()->set_direction(SortSpec::ASCENDING); }, false},
      {"complete sort",
       [](ItemQueryRequest* m) {
         // Supplies type and direction explicitly. Both values equal what the getters return
         // anyway, yet the completeness check looks at presence and not at the value read.
         m->mutable_sort()->set_type(SortSpec::TITLE);
         m->mutable_sort()->set_direction(SortSpec::ASCENDING);
       },
       true},
      {"sort property without key",
       [](ItemQueryRequest* m) {
         // The sort itself is complete here, so the false verdict can come only from the property,
         // which has a value but no key. This separates a missing field one level down from one in
         // the sort.
         m->mutable_sort()->set_type(SortSpec::TITLE);
         m->mutable_sort()->set_direction(SortSpec::ASCENDING);
         m->mutable_sort()->mutable_property_first()->set_bool_value(true);
       },
       false},
      {"title without value",
       [](ItemQueryRequest* m) { m->add_title()->set_operator_(TitleSpec::EQUALS); }, false},
      {"title without operator", [](ItemQueryRequest* m) { m->add_title()->set_value("t"); }, false},
      {"full text without value", [](ItemQueryRequest* m) { m->add_full_text(); }, false},
      {"mime type without value", [](ItemQueryRequest* m) { m->add_mime_type(); }, false},
      {"date without millis",
       [](ItemQueryRequest* m) { m->add_viewed_date()->set_operator_(DateSpec::EQUALS); }, false},
      {"shared-with-me date complete",
       [](ItemQueryRequest* m) {
         // Zero is a legitimate date. A required field set to its zero value counts as present, as
         // does the empty string in the row for a user with an empty value.
         m->add_shared_with_me_date()->set_operator_(DateSpec::EQUALS);
         m->mutable_shared_with_me_date(0)->set_date_millis(0);
       },
       true},
      {"parent without value", [](ItemQueryRequest* m) { m->add_parent()->set_stable_id(3); }, false},
      {"creator without value", [](ItemQueryRequest* m) { m->mutable_creator(); }, false},
      {"owner without value", [](ItemQueryRequest* m) { m->add_owner(); }, false},
      {"writer without value", [](ItemQueryRequest* m) { m->add_writer(); }, false},
      {"reader without value", [](ItemQueryRequest* m) { m->add_reader(); }, false},
      {"shared_to without value", [](ItemQueryRequest* m) { m->add_shared_to(); }, false},
      {"shared_from without value", [](ItemQueryRequest* m) { m->add_shared_from(); }, false},
      {"user with empty value", [](ItemQueryRequest* m) { m->add_owner()->set_value(""); }, true},
      {"source without value", [](ItemQueryRequest* m) { m->add_sources(); }, false},
      {"ancestor without value", [](ItemQueryRequest* m) { m->add_ancestor(); }, false},
      {"descendant without value", [](ItemQueryRequest* m) { m->add_descendant(); }, false},
      {"folder feature without value", [](ItemQueryRequest* m) { m->add_folder_feature(); }, false},
      {"approval without value", [](ItemQueryRequest* m) { m->add_approval(); }, false},
      {"empty action item spec", [](ItemQueryRequest* m) { m->add_action_item_type(); }, true},
      {"empty spaces", [](ItemQueryRequest* m) { m->add_spaces(); }, true},
      {"local property spec without sub-specs",
       [](ItemQueryRequest* m) { m->add_local_property()->set_invert(true); }, true},
      {"local property two levels down without key",
       [](ItemQueryRequest* m) {
         // LocalPropertySpec refers to itself through or_local_property_spec. The row puts the
         // key-less property below two such links, so a check that looked just one level deep
         // would pass it wrongly.
         m->add_local_property()
             ->mutable_or_local_property_spec()
             ->mutable_or_local_property_spec()
             ->mutable_property()
             ->set_int64_value(1);
       },
       false},
      {"local property two levels down with key",
       [](ItemQueryRequest* m) {
         // The same shape with a key but no value is complete, so the key is what decides between
         // this row and the one before.
         m->add_local_property()
             ->mutable_or_local_property_spec()
             ->mutable_or_local_property_spec()
             ->mutable_property()
             ->set_key("k");
       },
       true},
  };
  // Checked parses log an error when required fields are absent, and many rows provoke that. The
  // silencer acts for as long as the object lives, so it has to be declared outside the loop.
  google::protobuf::LogSilencer quiet_checked_parse_failures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemQueryRequest request;
    c.fill(&request);
    EXPECT_EQ(request.IsInitialized(), c.initialized);
    // A checked parse agrees with the check; a partial parse keeps the data.
    const std::string bytes = request.SerializePartialAsString();
    ItemQueryRequest parsed;
    EXPECT_EQ(parsed.ParseFromString(bytes), c.initialized);
    // The same object is parsed again; the parse clears it first, so data left by the failed
    // checked parse cannot be added twice. Comparing bytes then shows that an incomplete request
    // loses nothing on the way.
    ASSERT_TRUE(parsed.ParsePartialFromString(bytes));
    EXPECT_EQ(parsed.SerializePartialAsString(), bytes);

    // The request is checked wherever it is embedded.
    ItemQueryWithOptions with_options;
    *with_options.mutable_request() = request;
    // The outer message has to give the same verdict as the request it holds. The request is
    // copied in, so both checks work on independent data.
    EXPECT_EQ(with_options.IsInitialized(), c.initialized);
    PrefetchedRequest prefetched;
    *prefetched.mutable_item_query_request() = request;
    EXPECT_EQ(prefetched.IsInitialized(), c.initialized);
  }
}

// Responses whose `status` is required: unset it reads SUCCESS yet the
// message is incomplete; set to SUCCESS explicitly it is written.
TEST(QuerySchemaTest, RequiredStatusResponsesNeedTheirStatus) {
  // Pointers to default instances, which live as long as the program, so the vector owns nothing.
  // They serve as prototypes that let one loop handle five message types through reflection.
  const std::vector<const Message*> prototypes = {
      &ItemQueryResponse::default_instance(), &ItemQueryDeltaResponse::default_instance(),
      &PeoplePredictResponse::default_instance(), &ListRevisionsResponse::default_instance(),
      &GetRevisionResponse::default_instance()};
  google::protobuf::LogSilencer quiet_checked_parse_failures;
  for (const Message* prototype : prototypes) {
    SCOPED_TRACE(prototype->GetTypeName());
    // The default instance must not be modified, so New() makes an empty message of the same type,
    // and the unique_ptr takes ownership of it.
    std::unique_ptr<Message> m(prototype->New());
    const FieldDescriptor* status = m->GetDescriptor()->FindFieldByName("status");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->is_required());
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, status), SUCCESS);
    EXPECT_FALSE(m->IsInitialized());
    // Empty input is well-formed; the parse fails purely because the required status is absent. In
    // the next line status 0 is undeclared and ends up in the unknown fields, so the field is just
    // as absent as before.
    EXPECT_FALSE(m->ParseFromString(""));
    EXPECT_FALSE(m->ParseFromString(Bytes({0x08, 0x00})));
    // The failed parse above left the record 0x08 0x00 among the unknown fields. Without this
    // Clear it would be written after the status, and the byte comparison below would see four
    // bytes in place of two.
    m->Clear();
    m->GetReflection()->SetEnumValue(m.get(), status, SUCCESS);
    EXPECT_TRUE(m->IsInitialized());
    EXPECT_EQ(Hex(Serialize(*m)), Hex(Bytes({0x08, 0x01})));
    // Clear also removes the presence of the status. The getter would still say SUCCESS, but the
    // message is incomplete again, so a reused response needs its status set anew.
    m->Clear();
    EXPECT_FALSE(m->IsInitialized());
  }
}

// The responses descend into the required fields of what they carry.
TEST(QuerySchemaTest, ResponsesCheckWhatTheyCarry) {
  // Sets the required status before running the row's filler, so a false verdict must come from
  // what the filler adds. The inner lambda captures fill by value because it runs later, when the
  // case is made, after the parameter of this call is gone.
  auto response = [](std::function<void(ItemQueryResponse*)> fill) {
    return Maker<ItemQueryResponse>([fill](ItemQueryResponse* m) {
      m->set_status(SUCCESS);
      fill(m);
    });
  };
  // Fills a revision just enough to be complete: a zero date and an empty user count because they
  // are present. Rows that need an incomplete one call this first and then clear a single field,
  // which pins the verdict to that field.
  auto revision = [](Revision* r) {
    r->set_id("r");
    r->set_mime_type("m");
    r->set_modified_date_millis(0);
    r->mutable_last_modifying_user();
  };
  const std::vector<InitCase> cases = {
      {"item without id", response([](ItemQueryResponse* m) { m->add_item(); }), false},
      {"item with id", response([](ItemQueryResponse* m) { m->add_item()->set_id("i"); }), true},
      {"fragment without status",
       response([](ItemQueryResponse* m) {
         // The gap lies deep: suggestions, spelling response, result, fragment. The fragment has
         // its text but no status, and that makes the entire response incomplete.
         m->mutable_query_suggestions()->mutable_spell_response()->add_result()->add_fragment()
             ->set_original("o");
       }),
       false},
      {"empty spelling result",
       response([](ItemQueryResponse* m) {
         // Complete although the result holds no fragments. A repeated field may be empty, and a
         // required field matters only inside elements that exist.
         m->mutable_query_suggestions()->mutable_spell_response()->add_result();
         m->mutable_query_suggestions()->mutable_nlp_response()->add_suggested_query("q");
       }),
       true},
      {"delta item without type", Maker<ItemQueryDeltaResponse>([](ItemQueryDeltaResponse* m) {
         m->set_status(SUCCESS);
         m->add_delta_item()->set_position(1);
       }),
       false},
      {"delta item with an item without id",
       Maker<ItemQueryDeltaResponse>([](ItemQueryDeltaResponse* m) {
         // Status and delta type are both set, leaving the item as the sole cause. The item is
         // optional, but once mutable_item has created it, its required id is checked.
         m->set_status(SUCCESS);
         m->add_delta_item()->set_type(UPDATE);
         m->mutable_delta_item(0)->mutable_item();
       }),
       false},
      {"envelope around a response without status",
       Maker<ItemQueryResponseInternal>(
           [](ItemQueryResponseInternal* m) { m->mutable_response(); }),
       false},
      {"properties response with a key-less property",
       Maker<PropertiesResponse>(
           [](PropertiesResponse* m) { m->add_properties()->set_value("v"); }),
       false},
      {"properties response with an empty key",
       Maker<PropertiesResponse>([](PropertiesResponse* m) { m->add_properties()->set_key(""); }),
       true},
      {"partial query response with an item without id",
       Maker<PartialItemQueryResponse>([](PartialItemQueryResponse* m) { m->add_item(); }), false},
      {"file-system query with a key-less property",
       Maker<VarnoFSQuery>([](VarnoFSQuery* m) { m->mutable_local_property(); }), false},
      {"revision with an empty last modifying user",
       Maker<GetRevisionResponse>([revision](GetRevisionResponse* m) {
         m->set_status(SUCCESS);
         revision(m->mutable_revision());
       }),
       true},
      {"revision without last modifying user",
       Maker<GetRevisionResponse>([revision](GetRevisionResponse* m) {
         // Starts from a complete revision and removes the user. The row before keeps an empty
         // user and passes, so presence is what counts and not content.
         m->set_status(SUCCESS);
         revision(m->mutable_revision());
         m->mutable_revision()->clear_last_modifying_user();
       }),
       false},
      {"revision list element without mime type",
       Maker<ListRevisionsResponse>([revision](ListRevisionsResponse* m) {
         m->set_status(SUCCESS);
         revision(m->add_revision());
         m->mutable_revision(0)->clear_mime_type();
       }),
       false},
      {"list request with empty item id",
       Maker<ListRevisionsRequest>([](ListRevisionsRequest* m) { m->set_item_id(""); }), true},
      {"get request with only the item id",
       Maker<GetRevisionRequest>([](GetRevisionRequest* m) { m->set_item_id("i"); }), false},
      {"empty cache-reset response", Maker<ResetCacheResponse>(), true},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The make call builds the message at this point, and the temporary that holds it lasts until
    // the end of the statement, long enough for the check.
    EXPECT_EQ(c.make()->IsInitialized(), c.initialized);
  }
}

TEST(QuerySchemaTest, CloudGetFailuresMap) {
  // Field 19, one entry per record: key "a" with reason "r", then key "a"
  // with an empty value.
  const std::string duplicate = Bytes({0x08, 0x01, 0x9A, 0x01, 0x08, 0x0A, 0x01, 'a', 0x12, 0x03,
                                       0x1A, 0x01, 'r', 0x9A, 0x01, 0x05, 0x0A, 0x01, 'a', 0x12,
                                       0x00});
  ItemQueryResponse response;
  // A checked parse is possible because the input opens with 0x08 0x01, the required status. The
  // map records follow under tag 0x9A 0x01, which is 154 = 19 * 8 + 2.
  ASSERT_TRUE(response.ParseFromString(duplicate));
  ASSERT_EQ(response.cloud_get_failures_size(), 1);
  // The second record replaces the first as a whole. Were the values merged, as happens with a
  // repeated singular message, the reason "r" would still be here.
  EXPECT_FALSE(response.cloud_get_failures().at("a").has_reason());
  EXPECT_EQ(Hex(Serialize(response)),
            Hex(Bytes({0x08, 0x01, 0x9A, 0x01, 0x05, 0x0A, 0x01, 'a', 0x12, 0x00})));

  // A key-only entry stores an empty value and writes it back; fields of
  // the entry other than key and value are dropped.
  ASSERT_TRUE(response.ParseFromString(
      Bytes({0x08, 0x01, 0x9A, 0x01, 0x03, 0x0A, 0x01, 'k', 0x9A, 0x01, 0x07, 0x0A, 0x01, 'v',
             0x12, 0x00, 0x18, 0x05})));
  // The parse cleared the object, so key "a" from above is gone and just "k" and "v" remain.
  ASSERT_EQ(response.cloud_get_failures_size(), 2);
  EXPECT_EQ(response.cloud_get_failures().at("k").ByteSizeLong(), 0u);
  EXPECT_FALSE(response.cloud_get_failures().at("k").has_status());
  // The first record grows from length 3 to 5, since an entry is written with its value even when
  // that is empty. The second shrinks from 7 to 5, because the extra pair 0x18 0x05 is not
  // retained as an unknown field of the entry.
  EXPECT_EQ(Hex(Serialize(response)),
            Hex(Bytes({0x08, 0x01, 0x9A, 0x01, 0x05, 0x0A, 0x01, 'k', 0x12, 0x00, 0x9A, 0x01, 0x05,
                       0x0A, 0x01, 'v', 0x12, 0x00})));

  // A value that does not parse fails the whole message.
  EXPECT_FALSE(response.ParsePartialFromString(
      Bytes({0x9A, 0x01, 0x06, 0x0A, 0x01, 'a', 0x12, 0x05, 0x08})));

  // Deterministic output sorts keys byte-wise, as unsigned bytes.
  ItemQueryResponse sorted;
  // The status adds the leading 0x08 0x01 to the expected output and makes the message complete.
  sorted.set_status(SUCCESS);
  // Inserted out of order, so sorted output cannot be an accident of insertion. The byte 0xFF must
  // come last: compared as a signed char it would be -1 and move ahead of the letters. The empty
  // key is a valid key and sorts first.
  for (const char* key : {"b", "\xFF", "ab", "a", ""}) {
    (*sorted.mutable_cloud_get_failures())[key].set_http_code(1);
  }
  // The part shared by the five entries: value field 2 with length 2, holding http_code 1. An
  // entry therefore has 2 + key length + 4 bytes, giving 6 for the empty key, 7 for one letter and
  // 8 for "ab".
  const std::string entry_tail = Bytes({0x12, 0x02, 0x10, 0x01});
  EXPECT_EQ(Hex(Serialize(sorted)),
            Hex(Cat({Bytes({0x08, 0x01}), Bytes({0x9A, 0x01, 0x06, 0x0A, 0x00}), entry_tail,
                     Bytes({0x9A, 0x01, 0x07, 0x0A, 0x01, 'a'}), entry_tail,
                     Bytes({0x9A, 0x01, 0x08, 0x0A, 0x02, 'a', 'b'}), entry_tail,
                     Bytes({0x9A, 0x01, 0x07, 0x0A, 0x01, 'b'}), entry_tail,
                     Bytes({0x9A, 0x01, 0x07, 0x0A, 0x01, 0xFF}), entry_tail})));

  // Merging replaces the value under a shared key and keeps the others.
  ItemQueryResponse target;
  (*target.mutable_cloud_get_failures())["a"].set_reason("target");
  (*target.mutable_cloud_get_failures())["a"].set_http_code(500);
  (*target.mutable_cloud_get_failures())["b"].set_reason("kept");
  ItemQueryResponse source;
  (*source.mutable_cloud_get_failures())["a"].set_message("source");
  // Map values are replaced, unlike ordinary submessages, which merge field by field. The source
  // entry for "a" sets just a message, so the reason and the code 500 of the target vanish, while
  // "b", unknown to the source, stays.
  target.MergeFrom(source);
  ASSERT_EQ(target.cloud_get_failures_size(), 2);
  const ExtendedStatus& a = target.cloud_get_failures().at("a");
  EXPECT_FALSE(a.has_reason());
  EXPECT_FALSE(a.has_http_code());
  EXPECT_EQ(a.message(), "source");
  EXPECT_EQ(target.cloud_get_failures().at("b").reason(), "kept");
  // Neither side has a status, and MergeFrom neither invents one nor complains about incomplete
  // messages.
  EXPECT_FALSE(target.has_status());
}

// Shows three merge rules side by side: scalars are overwritten when the source has them, repeated
// fields are appended, and submessages are merged recursively. A maintainer who combines partial
// responses this way has to expect repeated entries to pile up.
TEST(QuerySchemaTest, ItemQueryResponseMerge) {
  ItemQueryResponse target;
  target.set_status(GENERIC_ERROR);
  target.add_item()->set_id("t");
  target.add_queried_team_varno_stable_id(1);
  target.mutable_query_suggestions()->mutable_nlp_response()->add_suggested_query("q");
  ItemQueryResponse source;
  source.add_item()->set_id("s");
  source.add_queried_team_varno_stable_id(1);
  source.add_sarvell_item_ids("x");
  source.mutable_query_suggestions()->mutable_nlp_response()->add_suggested_query("q");
  target.MergeFrom(source);
  // The source has no status yet, so the target keeps its error, even though source.status() would
  // read SUCCESS.
  EXPECT_EQ(target.status(), GENERIC_ERROR);
  EXPECT_EQ(target.item_size(), 2);
  // Both sides hold the id 1, and the result holds it twice: merging appends and does not remove
  // duplicates. The suggested query "q" two lines down doubles in the same way inside its
  // submessage.
  EXPECT_EQ(target.queried_team_varno_stable_id_size(), 2);
  EXPECT_EQ(target.sarvell_item_ids_size(), 1);
  EXPECT_EQ(target.query_suggestions().nlp_response().suggested_query_size(), 2);
  // SUCCESS is also the default, but setting it makes it present, and so it overrides
  // GENERIC_ERROR in the second merge. That merge appends the repeated fields once more, so their
  // sizes are no longer the ones checked above.
  source.set_status(SUCCESS);
  target.MergeFrom(source);
  EXPECT_EQ(target.status(), SUCCESS);
}

TEST(QuerySchemaTest, RevisionWireFormat) {
  RunWireCases({
      Parsed<ListRevisionsRequest>("empty list request", "", kPartial, "",
                                   [](const ListRevisionsRequest& m) {
                                     // The page limit defaults to 1000 here. Sent explicitly it
                                     // costs three bytes, 0x18 and then 0xE8 0x07, which is 104 +
                                     // 7 * 128. The request is incomplete because the item id is
                                     // required; an empty id would satisfy the check.
                                     EXPECT_EQ(m.limit(), 1000);
                                     EXPECT_FALSE(m.IsInitialized());
                                   }),
      Built<ListRevisionsRequest>("empty item id", [](ListRevisionsRequest* m) { m->set_item_id(""); },
                                  Bytes({0x0A, 0x00})),
      Built<ListRevisionsRequest>("explicit default limit",
                                  [](ListRevisionsRequest* m) { m->set_limit(1000); },
                                  Bytes({0x18, 0xE8, 0x07})),
      Parsed<GetRevisionResponse>("status 0 and 267 follow the known fields",
                                  Bytes({0x08, 0x00, 0x08, 0x8B, 0x02, 0x1A, 0x01, 'e'}), kPartial,
                                  Bytes({0x1A, 0x01, 'e', 0x08, 0x00, 0x08, 0x8B, 0x02}),
                                  [](const GetRevisionResponse& m) {
                                    // The unrecognized codes 0 and 267 do not fulfil the required
                                    // status. They are written after the known field 3 even though
                                    // they came first.
                                    EXPECT_FALSE(m.has_status());
                                    EXPECT_FALSE(m.IsInitialized());
                                  }),
      Built<Revision>("fields in number order, negative size",
                      [](Revision* m) {
                        // Set in the order 9, 8, 7, 1 and written as 1, 7, 8, 9. The size of -1
                        // takes a ten-byte varint, and the untouched user yields a tag with length
                        // 0.
                        m->mutable_last_modifying_user();
                        m->set_file_size(-1);
                        m->set_original_item_name("n");
                        m->set_id("i");
                      },
                      Cat({Bytes({0x0A, 0x01, 'i', 0x3A, 0x01, 'n', 0x40}), kMinusOne,
                           Bytes({0x4A, 0x00})})),
  });
  // Clear brings back the declared default of 1000, not zero, and drops the presence, so the
  // cleared request serializes to nothing even though the limit reads as before.
  ListRevisionsRequest cleared;
  cleared.set_limit(1000);
  cleared.Clear();
  EXPECT_EQ(cleared.limit(), 1000);
  EXPECT_EQ(cleared.ByteSizeLong(), 0u);
}

TEST(QuerySchemaTest, ResetCacheWireFormat) {
  RunWireCases({
      Built<ResetCacheRequest>("explicit false is written",
                               [](ResetCacheRequest* m) { m->set_skip_poll_for_changes(false); },
                               Bytes({0x08, 0x00})),
      Parsed<ResetCacheResponse>("undeclared status", Bytes({0x08, 0x8B, 0x02}), kPartial,
                                 Bytes({0x08, 0x8B, 0x02}),
                                 [](const ResetCacheResponse& m) {
                                   // In contrast to the list and query responses, status is
                                   // optional here: the unknown code 267 leaves the response
                                   // complete. Callers cannot rely on the completeness check to
                                   // notice it.
                                   EXPECT_FALSE(m.has_status());
                                   EXPECT_EQ(m.status(), SUCCESS);
                                   EXPECT_TRUE(m.IsInitialized());
                                 }),
  });
}

// A record has two independent oneofs, one for the request and one for the response, next to an
// optional key. The last row sends 0xC3 0x28, which is not valid UTF-8, and expects it back
// unchanged, so a reader of the JSON string has to validate the encoding itself.
TEST(QuerySchemaTest, PrefetchWireFormat) {
  RunWireCases({
      Parsed<PrefetchedRequest>("empty record", "", kPartial, "",
                                [](const PrefetchedRequest& m) {
                                  EXPECT_EQ(m.key(),
                                            PrefetchedRequest::UNSPECIFIED_PREFETCHED_REQUEST);
                                  EXPECT_EQ(m.request_case(), PrefetchedRequest::REQUEST_NOT_SET);
                                  EXPECT_EQ(m.response_case(), PrefetchedRequest::RESPONSE_NOT_SET);
                                }),
      Parsed<PrefetchedRequest>(
          "a later request member replaces the earlier",
          Bytes({0x12, 0x00, 0x3A, 0x00, 0x32, 0x00}), kPartial, Bytes({0x32, 0x00, 0x3A, 0x00}),
          [](const PrefetchedRequest& m) {
            // Fields 2 and 6 are both requests, so the later 6 drives out 2. Field 7 is a
            // response, arrives between them and is unaffected. The output has 6 before 7, by
            // number and not by arrival.
            EXPECT_EQ(m.request_case(), PrefetchedRequest::kWorkspaceQueryRequest);
            EXPECT_EQ(m.response_case(), PrefetchedRequest::kPrefetchedRequestBatch);
          }),
      Parsed<PrefetchedRequest>("a repeated message member merges",
                                Bytes({0x2A, 0x03, 0x12, 0x01, 'a', 0x2A, 0x02, 0x08, 0x01}),
                                kPartial, Bytes({0x2A, 0x05, 0x08, 0x01, 0x12, 0x01, 'a'}),
                                [](const PrefetchedRequest& m) {
                                  // When the same oneof member arrives twice, the messages merge
                                  // and the second does not replace the first. The error text
                                  // comes from the first record and the status from the second,
                                  // giving one record of length 3 + 2 = 5.
                                  EXPECT_EQ(m.list_user_prefs_response().error_message(), "a");
                                  EXPECT_TRUE(m.list_user_prefs_response().has_status());
                                }),
      Built<PrefetchedRequest>("members of both oneofs interleave by number",
                               [](PrefetchedRequest* m) {
                                 // The request member is field 10 and the response member field 3,
                                 // so the response is written first although it was set second.
                                 // The key, set last, leads as field 1.
                                 m->mutable_suggested_workspace_query_request();
                                 m->set_json_string_response("{");
                                 m->set_key(PrefetchedRequest::PREFETCHED_REQUEST_BATCH);
                               },
                               Bytes({0x08, 0x05, 0x1A, 0x01, '{', 0x52, 0x00})),
      Parsed<PrefetchedRequest>("undeclared key", Bytes({0x08, 0x08}), kPartial,
                                Bytes({0x08, 0x08}),
                                [](const PrefetchedRequest& m) { EXPECT_FALSE(m.has_key()); }),
      Parsed<PrefetchedRequest>("json is taken as bytes", Bytes({0x1A, 0x02, 0xC3, 0x28}), kPartial,
                                Bytes({0x1A, 0x02, 0xC3, 0x28})),
  });
}

TEST(QuerySchemaTest, PrefetchedRequestChecksOnlyMembersWithRequiredFields) {
  // Uses the same scheme as the query request table: the verdict depends on the selected member,
  // because the record itself, being complete when it holds just a preferences request, has no
  // required field of its own.
  struct Case {
    const char* name;
    std::function<void(PrefetchedRequest*)> fill;
    bool initialized;
  };
  const std::vector<Case> cases = {
      {"item query response without status",
       [](PrefetchedRequest* m) { m->mutable_item_query_response(); }, false},
      {"preferences response without status",
       [](PrefetchedRequest* m) { m->mutable_list_user_prefs_response(); }, false},
      {"batch holding a preferences response without status",
       [](PrefetchedRequest* m) {
         // A batch holds further PrefetchedRequest records, so the check recurses into its own
         // type. The gap is three levels below the outer record and still counts.
         m->mutable_prefetched_request_batch()->add_request()->mutable_list_user_prefs_response();
       },
       false},
      {"batch of complete records",
       [](PrefetchedRequest* m) {
         // A plain string member has nothing to check, so both the inner record and the batch are
         // complete. The text is not examined as JSON.
         m->mutable_prefetched_request_batch()->add_request()->set_json_string_response("{}");
       },
       true},
      {"workspace query response", [](PrefetchedRequest* m) { m->mutable_workspace_query_response(); },
       true},
      {"preferences request", [](PrefetchedRequest* m) { m->mutable_list_user_prefs_request(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefetchedRequest m;
    c.fill(&m);
    EXPECT_EQ(m.IsInitialized(), c.initialized);
  }
}

TEST(QuerySchemaTest, PrefetchedRequestMergeFollowsTheOneofs) {
  PrefetchedRequest target;
  // The target starts with a request that has two fields set and a JSON response. The source below
  // then uses the same request member but a different response member, which covers both ways a
  // oneof can merge.
  target.mutable_item_query_request()->set_id("t");
  target.mutable_item_query_request()->set_limit(5);
  target.set_json_string_response("old");
  PrefetchedRequest source;
  source.mutable_item_query_request()->set_id("s");
  source.mutable_workspace_query_response()->set_error_message("e");
  target.MergeFrom(source);
  // Both sides have the same request member, so the two requests merge: the id is overwritten by
  // "s", while the limit of 5 survives because the source does not set one.
  EXPECT_EQ(target.item_query_request().id(), "s");
  EXPECT_EQ(target.item_query_request().limit(), 5);
  // The response members differ, so the source's choice wins and the string "old" is discarded,
  // not kept beside it.
  EXPECT_EQ(target.response_case(), PrefetchedRequest::kWorkspaceQueryResponse);
  EXPECT_FALSE(target.has_key());

  PrefetchedRequest keyed;
  keyed.set_key(PrefetchedRequest::WORKSPACES_PREFETCHED_REQUEST);
  // This source has a key but no request or response. An unset oneof on the source side leaves the
  // target's selection alone, so the earlier item query request is still in place afterwards.
  target.MergeFrom(keyed);
  EXPECT_EQ(target.key(), PrefetchedRequest::WORKSPACES_PREFETCHED_REQUEST);
  EXPECT_EQ(target.request_case(), PrefetchedRequest::kItemQueryRequest);
}

}  // namespace
}  // namespace ds
}  // namespace varno
