// Wire, initialization and descriptor checks for the category schema
// (enterprise_metadata.proto).

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "apps/varno/dataservice/proto/enterprise_metadata.pb.h"
#include "proto/tests/schema_test_util.h"

namespace varno {
namespace ds {
namespace {

using corva::schema_testing::AllFields;
using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::FieldNumbers;
using corva::schema_testing::InitCase;
using corva::schema_testing::kIncomplete;
using corva::schema_testing::kParses;
using corva::schema_testing::kRoundTrip;
using corva::schema_testing::Maker;
using corva::schema_testing::Parsed;
using corva::schema_testing::RunWireCases;
using corva::schema_testing::ValueNumbers;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Pins down the generated C++ messages of one schema file at two levels. The descriptor tests look
// the file up in the generated pool and compare its names, numbers, oneofs and options with
// literal lists, so a schema change has to be repeated here. The two table tests then use the
// messages themselves: one builds them and asks whether their required fields are set, the other
// pairs input bytes or a building step with the bytes expected back. The tests share no mutable
// state, so they can run in any order.
constexpr char kFile[] = "apps/varno/dataservice/proto/enterprise_metadata.proto";

// The lookup goes by the exact registered path and gives null when no file of that name is linked
// in. Callers therefore assert on the result before they use it. The pool owns the descriptor, so
// nobody frees it.
const FileDescriptor* File() { return DescriptorPool::generated_pool()->FindFileByName(kFile); }

TEST(CategorySchemaTest, FileIsRegisteredWithItsImports) {
  const FileDescriptor* file = File();
  // ASSERT leaves the test at once, where EXPECT would carry on into the loop below and
  // dereference a null descriptor.
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports;
  // dependency() walks the direct imports in the order the schema lists them; files imported by
  // those files do not appear.
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  // Vectors compare element by element, so swapping two imports fails the test just as adding or
  // dropping one does.
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "apps/varno/dataservice/proto/dataservice_request_descriptor.proto",
                         "apps/varno/dataservice/proto/date.proto",
                         "apps/varno/dataservice/proto/delta_type.proto",
                         "apps/varno/dataservice/proto/error.proto",
                         "apps/varno/dataservice/proto/item.proto",
                         "apps/varno/dataservice/proto/permission.proto",
                         "apps/varno/dataservice/proto/status.proto",
                         "apps/varno/storage/api/authorized_item_id.proto",
                         "zentor/type/color.proto",
                         "java/com/zentor/apps/jspb/jspb.proto",
                     }));
}

// The file is assembled from two halves; the order of its top-level messages
// is part of its registered form.
TEST(CategorySchemaTest, TopLevelMessageOrder) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  std::vector<std::string> names;
  // message_type() yields top-level messages alone. Types declared inside another message, such as
  // Attribute's option types, are missing from this list and are checked separately below.
  for (int i = 0; i < file->message_type_count(); ++i)
    names.push_back(file->message_type(i)->name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "AppliedCategoriesRequest",
                       "ChangeCategoryLinksRequest",
                       "ChangeCategoryLinksResponse",
                       "CategoryMetadataRequest",
                       "AppliedCategoriesResponse",
                       "CategoryMetadataResponse",
                       "CategoryMetadataDeltaResponse",
                       "UpdateCategoryMetadataRequest",
                       "UpdateCategoryMetadataItemResponse",
                       "AppliedCategory",
                       "CategoryMetadata",
                       "AttributeValue",
                       "UserScopedAttributeValue",
                       "SimpleAttributeValue",
                       "PerUserAttributeValue",
                       "CategoryMetadataDelta",
                       "CategoryAttributeValueDelta",
                       "PublishedCategoriesRequest",
                       "PublishedCategoriesDeltaResponse",
                       "PublishedCategoriesResponse",
                       "PublishedCategoryRequest",
                       "PublishedCategoryResponse",
                       "DisplayHints",
                       "PublishedCategory",
                       "Attribute",
                       "BadgeColors",
                       "DeltaCategoryMetadata",
                       "CategoryQuerySpec",
                       "CategorySpec",
                       "AttributeSpec",
                       "BooleanSpec",
                       "TextSpec",
                       "TextListSpec",
                       "SelectionSpec",
                       "SelectionListSpec",
                       "IntegerSpec",
                       "IntegerListSpec",
                       "CategoryUserSpec",
                       "CategoryUserListSpec",
                       "CategoryDateSpec",
                       "IsAttributeSetSpec",
                       "ListLabelsRequest",
                       "ListLabelsResponse",
                       "Label",
                       "LabelField",
                       "BadgeInfo",
                       "BadgeColorOptions",
                   }));
  std::vector<std::string> nested;
  // nested_type() goes one level down, so SelectionOptions appears here but its own nested Choice
  // does not.
  const Descriptor* attribute = Attribute::descriptor();
  for (int i = 0; i < attribute->nested_type_count(); ++i) {
    nested.push_back(attribute->nested_type(i)->name());
  }
  EXPECT_EQ(nested, (std::vector<std::string>{
                        "Capabilities",
                        "BooleanOptions",
                        "SelectionOptions",
                        "SelectionListOptions",
                        "TextOptions",
                        "TextListOptions",
                        "LongTextOptions",
                        "IntegerOptions",
                        "IntegerListOptions",
                        "UserScopedOptions",
                        "UserOptions",
                        "UserListOptions",
                        "DateOptions",
                    }));
}

// Only a handful of fields are required or carry a default written in the
// schema; DisplayHints.required is an ordinary optional flag.
TEST(CategorySchemaTest, RequiredFieldsAndExplicitDefaults) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  // Sets make the comparison independent of declaration order, and full names tell apart the many
  // fields that are simply called status or type.
  std::set<std::string> required, with_default;
  for (const FieldDescriptor* f : AllFields(file)) {
    // A required field added anywhere that AllFields reaches shows up here. That matters because
    // old data without the field would no longer count as initialized.
    if (f->is_required()) required.insert(f->full_name());
    // True only for a default written out in the schema. An enum field without one still reads as
    // its first listed value: an unset status returns SUCCESS in the wire table, yet no status
    // field belongs in this set.
    if (f->has_default_value()) with_default.insert(f->full_name());
  }
  // CategoryMetadataDeltaResponse.status is absent because it is optional. That message can still
  // be incomplete through its records, since DeltaCategoryMetadata.type is required; the
  // initialization table covers both situations.
  EXPECT_EQ(required, (std::set<std::string>{
                          "varno.ds.AppliedCategoriesResponse.status",
                          "varno.ds.CategoryMetadataResponse.status",
                          "varno.ds.PublishedCategoriesResponse.status",
                          "varno.ds.PublishedCategoryResponse.status",
                          "varno.ds.DeltaCategoryMetadata.type",
                      }));
  EXPECT_EQ(with_default, (std::set<std::string>{
                              "varno.ds.ListLabelsRequest.skip_localstore",
                              "varno.ds.ListLabelsRequest.skip_cloudstore",
                          }));
}

// Descriptors list fields as the schema declares them, while the wire table expects known fields
// written by ascending number. PublishedCategory shows the difference: 14 is declared third,
// before 3, yet the row "latest name after title" expects tag 1A (field 3) ahead of tag 72 (field
// 14).
TEST(CategorySchemaTest, DeclarationOrderDiffersFromNumbers) {
  struct Row {
    const Descriptor* message;
    // Position in the list is the declaration index and the element is the field number, so for
    // AttributeValue index 0 holds number 4.
    std::vector<int> numbers_in_declaration_order;
  };
  const Row rows[] = {
      {AttributeValue::descriptor(), {4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 13, 14, 1, 2, 3}},
      {PublishedCategory::descriptor(), {1, 2, 14, 3, 4, 15, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {Attribute::descriptor(),
       {1, 2, 3, 4, 5, 6, 7, 13, 19, 12, 11, 10, 15, 14, 9, 8, 18, 17, 16}},
      {Attribute_SelectionOptions_Choice::descriptor(), {1, 2, 5, 3, 4}},
      {AttributeSpec::descriptor(), {1, 2, 15, 3, 14, 11, 12, 9, 8, 7, 6, 5, 4, 10}},
  };
  for (const Row& row : rows) {
    // The message name is added to the failure text because the lists alone do not show which row
    // went wrong.
    EXPECT_EQ(FieldNumbers(row.message), row.numbers_in_declaration_order)
        << row.message->full_name();
  }

  // Enum values are listed in declaration order too. Sorted, they are 0 to 12 without a gap, which
  // is why the wire table expects 12 to be accepted as DATE and 13 to be rejected.
  EXPECT_EQ(ValueNumbers(AttributeValue_ValueType_descriptor()),
            (std::vector<int>{0, 1, 12, 8, 7, 3, 2, 4, 6, 5, 9, 11, 10}));
}

TEST(CategorySchemaTest, OneofsReservedRangesAndDeprecations) {
  // Describes a message whose single oneof takes up the tail of its declaration. Both numbers
  // count fields in declaration order and are not field numbers.
  struct OneofRow {
    const Descriptor* message;
    const char* oneof;
    // For Attribute this is 7: indexes 0 to 6 hold the plain fields 1 to 7, and index 7 is number
    // 13, boolean_options.
    int first_member_index;
    int members;
  };
  const OneofRow oneofs[] = {
      {Attribute::descriptor(), "type_options", 7, 12},
      {Attribute_UserScopedOptions::descriptor(), "attribute_options", 2, 10},
      {AttributeSpec::descriptor(), "query_spec", 3, 11},
  };
  for (const OneofRow& row : oneofs) {
    SCOPED_TRACE(row.message->full_name());
    // Must hold before oneof_decl(0) is read, since that call needs at least one oneof to exist.
    ASSERT_EQ(row.message->oneof_decl_count(), 1);
    const auto* oneof = row.message->oneof_decl(0);
    EXPECT_EQ(oneof->name(), row.oneof);
    ASSERT_EQ(oneof->field_count(), row.members);
    // Comparing pointers is enough, because a pool keeps one descriptor object per field and both
    // paths lead to that same object.
    EXPECT_EQ(oneof->field(0), row.message->field(row.first_member_index));
    // The members have to run to the end of the message. For Attribute 7 + 12 = 19 fields, for
    // AttributeSpec 3 + 11 = 14. A plain field declared after the oneof would break the sum.
    EXPECT_EQ(row.first_member_index + row.members, row.message->field_count());
  }

  const Descriptor* request = PublishedCategoriesRequest::descriptor();
  // Checked with ASSERT because the loop below reads exactly three ranges by index.
  ASSERT_EQ(request->reserved_range_count(), 3);
  // Numbers 1, 2 and 4 are each reserved on their own. The wire table feeds the same numbers to
  // this message and expects them back as unknown fields, after the known fields 3 and 5.
  const int starts[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request->reserved_range(i)->start, starts[i]);
    // The end of a reserved range in a message is exclusive, so reserving the single number 4 is
    // stored as start 4, end 5.
    EXPECT_EQ(request->reserved_range(i)->end, starts[i] + 1);
  }

  // The flag is read from the field's options, so the test holds the schema to keeping the
  // deprecated field declared under this name as well as to marking it.
  EXPECT_TRUE(AttributeValue::descriptor()->FindFieldByName("name")->options().deprecated());
  EXPECT_TRUE(
      Attribute_DateOptions::descriptor()->FindFieldByName("date_format")->options().deprecated());
}

// Initialization of the category requests and responses.
TEST(CategorySchemaTest, Initialization) {
  // IsInitialized() looks for required fields in the message and, recursively, in each sub-message
  // that is present. The rows come mostly in pairs that differ in one required field, so a failure
  // points at that field.
  const InitCase cases[] = {
      {"applied categories without status",
       Maker<AppliedCategoriesResponse>([](AppliedCategoriesResponse* m) {
         // Content further down does not help: the missing status of the outer message alone makes
         // it uninitialized.
         m->add_applied_category()->add_attribute_value()->add_user_values();
       }),
       false},
      {"applied categories with status",
       Maker<AppliedCategoriesResponse>([](AppliedCategoriesResponse* m) {
         m->set_status(SUCCESS);
         m->add_applied_category()->add_attribute_value()->mutable_user_value();
       }),
       true},
      {"category metadata without status", Maker<CategoryMetadataResponse>(), false},
      {"category metadata with status",
       Maker<CategoryMetadataResponse>([](CategoryMetadataResponse* m) {
         // Any valid value satisfies a required field. An error status counts as much as SUCCESS,
         // since only presence is examined.
         m->set_status(AUTH_ERROR);
         m->add_category_metadata();
       }),
       true},
      {"delta record without type", Maker<DeltaCategoryMetadata>([](DeltaCategoryMetadata* m) {
         // Calling the mutable accessor makes the sub-message present. It does not stand in for
         // the required type of the record around it.
         m->mutable_category_metadata();
       }),
       false},
      {"delta record with type",
       Maker<DeltaCategoryMetadata>([](DeltaCategoryMetadata* m) { m->set_type(INSERT); }), true},
      {"empty delta response", Maker<CategoryMetadataDeltaResponse>(), true},
      {"delta response holding a record without type",
       Maker<CategoryMetadataDeltaResponse>([](CategoryMetadataDeltaResponse* m) {
         // Setting the status rules it out as the cause, leaving the untyped record as the reason
         // for the expected false.
         m->set_status(SUCCESS);
         m->add_category_metadata()->set_type(UPDATE);
         // One incomplete element in a repeated field is enough to make the whole response
         // uninitialized, even though the element before it has its type.
         m->add_category_metadata();
       }),
       false},
      {"delta response without status, records typed",
       Maker<CategoryMetadataDeltaResponse>(
           [](CategoryMetadataDeltaResponse* m) { m->add_category_metadata()->set_type(DELETE); }),
       true},
      {"link response without shared space", Maker<ChangeCategoryLinksResponse>(), true},
      {"link response whose shared space lacks its id",
       Maker<ChangeCategoryLinksResponse>([](ChangeCategoryLinksResponse* m) {
         m->set_status(SUCCESS);
         // Merely touching the sub-message creates it, and from then on its missing required id
         // counts. The row above never touches it, so there the same response is complete.
         m->mutable_team_varno();
       }),
       false},
      {"link response with a complete shared space",
       Maker<ChangeCategoryLinksResponse>(
           [](ChangeCategoryLinksResponse* m) { m->mutable_team_varno()->set_id("t"); }),
       true},
      {"update item response without error", Maker<UpdateCategoryMetadataItemResponse>(), true},
      {"update item response whose error lacks its type",
       Maker<UpdateCategoryMetadataItemResponse>(
           [](UpdateCategoryMetadataItemResponse* m) { m->mutable_error()->set_message("x"); }),
       false},
      {"update item response with a typed error",
       Maker<UpdateCategoryMetadataItemResponse>([](UpdateCategoryMetadataItemResponse* m) {
         // Setting the field explicitly is what counts, even to a value called UNKNOWN_TYPE. The
         // row before sets only the message text and stays incomplete.
         m->mutable_error()->set_type(Error::UNKNOWN_TYPE);
       }),
       true},
      {"link request", Maker<ChangeCategoryLinksRequest>([](ChangeCategoryLinksRequest* m) {
         // Empty elements are enough here: neither the request nor the messages it holds have a
         // required field that could be missing.
         m->add_link_categories();
         m->add_unlink_categories();
         m->mutable_request_descriptor();
       }),
       true},
      {"update request", Maker<UpdateCategoryMetadataRequest>([](UpdateCategoryMetadataRequest* m) {
         m->add_deltas()->add_value_deltas();
       }),
       true},
      {"applied categories request", Maker<AppliedCategoriesRequest>(), true},
      {"metadata request", Maker<CategoryMetadataRequest>([](CategoryMetadataRequest* m) {
         m->mutable_authorized_item_id();
       }),
       true},
      {"published category response without status, required display hint",
       Maker<PublishedCategoryResponse>([](PublishedCategoryResponse* m) {
         // The flag called required is ordinary data about a category. Setting it has no influence
         // on IsInitialized(); the expected false comes from the missing status.
         m->mutable_published_category()->mutable_display_hints()->set_required(true);
       }),
       false},
      {"published category response with status",
       Maker<PublishedCategoryResponse>([](PublishedCategoryResponse* m) {
         m->set_status(SUCCESS);
         m->mutable_published_category()->add_attributes()->mutable_date_options();
       }),
       true},
      {"published categories response without status",
       Maker<PublishedCategoriesResponse>(
           [](PublishedCategoriesResponse* m) { m->add_published_category(); }),
       false},
  };
  for (const InitCase& c : cases) {
    // EXPECT lets the loop go on after a failure, so one run reports all the rows that disagree,
    // each by its name.
    EXPECT_EQ(c.make()->IsInitialized(), c.initialized) << c.name;
  }
}

// One table for the whole file, in the order of its messages.
TEST(CategorySchemaTest, Wire) {
  // Tag 10 is field 2 with a varint value, followed by the value 2. The query specs at the end of
  // the table share this input because they all keep their operator in field 2 but differ in
  // whether 2 is a valid operator.
  const std::string kOperatorTwo = Bytes("10 02");
  // To read the bytes, split a tag into number * 8 + wire type, where type 0 is a varint, 2 is
  // length-delimited and 5 is four fixed bytes. So 62 = 98 = 12 * 8 + 2 is field 12 with a length
  // after it. Known fields are expected back by ascending number, followed by unknown fields in
  // the order they were read.
  RunWireCases({
      // Display hints and attribute values.
      Parsed<DisplayHints>("a flag is true for any set bit", Bytes("08 02 20 01"), kParses,
                           Bytes("08 01 20 01"),
                           [](const DisplayHints& h) {
                             // Field 1 arrives as the varint 2. A bool becomes true for any
                             // nonzero value and is written back as 1, so 08 02 returns as 08 01.
                             EXPECT_TRUE(h.disabled());
                             EXPECT_TRUE(h.required());
                           }),
      Built<PublishedCategory>(
          "present empty display hints", [](PublishedCategory& c) { c.mutable_display_hints(); },
          Bytes("62 00")),
      Built<PublishedCategory>(
          "display hints merge flag by flag",
          [](PublishedCategory& c) {
            // The two messages set different flags in the same sub-message. MergeFrom merges
            // sub-messages field by field instead of replacing them, so a single display_hints of
            // length 4 comes out: 08 01 for disabled and 10 01 for hidden.
            c.mutable_display_hints()->set_disabled(true);
            PublishedCategory other;
            other.mutable_display_hints()->set_hidden(true);
            c.MergeFrom(other);
          },
          Bytes("62 04 08 01 10 01")),
      Parsed<AttributeValue>("value type 13 is rejected", Bytes("20 0D"), kParses, Bytes("20 0D"),
                             [](const AttributeValue& v) {
                               // A value outside a proto2 enum is not stored in the field. It goes
                               // to the unknown fields, so the field stays absent and reads as its
                               // default, while the bytes 20 0D still survive the rewrite.
                               EXPECT_FALSE(v.has_value_type());
                               EXPECT_EQ(v.value_type(),
                                         AttributeValue_ValueType_UNKNOWN_VALUE_TYPE);
                             }),
      Parsed<AttributeValue>("negative value type is kept whole",
                             Bytes("20 FF FF FF FF FF FF FF FF FF 01"), kParses,
                             Bytes("20 FF FF FF FF FF FF FF FF FF 01")),
      Parsed<AttributeValue>("value type from the low 32 bits", Bytes("20 85 80 80 80 10"), kParses,
                             Bytes("20 05"),
                             [](const AttributeValue& v) {
                               // The varint 85 80 80 80 10 is 5 + 16 * 2^28, or 2^32 + 5. Enums
                               // keep the low 32 bits, which leaves 5, a valid value that is
                               // written back in its short form 20 05.
                               EXPECT_EQ(v.value_type(), AttributeValue_ValueType_SELECTION);
                             }),
      Parsed<AttributeValue>("valid then invalid value type", Bytes("20 07 20 14"), kParses,
                             Bytes("20 07 20 14"),
                             [](const AttributeValue& v) {
                               // The rejected 20 (hex 14) does not overwrite the 7 read before it.
                               // Last-one-wins applies among valid values; the invalid one is kept
                               // beside the field and written after it.
                               EXPECT_EQ(v.value_type(), AttributeValue_ValueType_INTEGER);
                             }),
      Parsed<AttributeValue>("value type 12 is DATE", Bytes("20 0C"), kParses, Bytes("20 0C"),
                             [](const AttributeValue& v) {
                               EXPECT_EQ(v.value_type(), AttributeValue_ValueType_DATE);
                             }),
      Parsed<AttributeValue>("packed integers are written unpacked", Bytes("62 03 01 02 03"),
                             kParses, Bytes("60 01 60 02 60 03")),
      Parsed<AttributeValue>("packed and unpacked integers mix in wire order",
                             Bytes("60 01 62 02 02 03 60 04"), kParses,
                             Bytes("60 01 60 02 60 03 60 04")),
      Parsed<AttributeValue>("written by number, not by declaration",
                             Bytes("72 01 69 20 01 0A 01 6E"), kParses,
                             Bytes("0A 01 6E 20 01 72 01 69")),
      Parsed<AttributeValue>("message fields and two-byte tags",
                             Bytes("8A 01 01 64 82 01 00 6A 00 12 00 1A 00"), kParses,
                             Bytes("12 00 1A 00 6A 00 82 01 00 8A 01 01 64"),
                             [](const AttributeValue& v) {
                               // The input comes in descending field order. 8A 01 is the varint
                               // 138 = 17 * 8 + 2, so field 17, and 82 01 is 130, field 16;
                               // numbers above 15 no longer fit in a one-byte tag.
                               EXPECT_TRUE(v.has_simple_value());
                               // A length of zero still adds an element to a repeated message
                               // field, which is why the sizes are 1 and the empty entries are
                               // written again.
                               EXPECT_EQ(v.per_user_value_size(), 1);
                               EXPECT_EQ(v.user_scoped_values_size(), 1);
                               EXPECT_EQ(v.user_values_size(), 1);
                               EXPECT_EQ(v.date_string_value(), "d");
                             }),
      Parsed<AttributeValue>("value fields are independent of the value type",
                             Bytes("20 01 32 01 74 58 05"), kParses, Bytes("20 01 32 01 74 58 05"),
                             [](const AttributeValue& v) {
                               // The value type is 1 here, yet both a text and an integer are
                               // kept. The type is plain data and the parser does not use it to
                               // choose or drop value fields, so code that reads them has to do
                               // the matching.
                               EXPECT_EQ(v.text_value(), "t");
                               EXPECT_EQ(v.integer_value(), 5);
                             }),
      Built<AttributeValue>(
          "present false flag", [](AttributeValue& v) { v.set_boolean_value(false); },
          Bytes("28 00")),
      Parsed<UserScopedAttributeValue>("value type 12 accepted, 13 rejected", Bytes("10 0C 10 0D"),
                                       kParses, Bytes("10 0C 10 0D"),
                                       [](const UserScopedAttributeValue& v) {
                                         // Field 2 first receives 12 and then 13. The second is
                                         // not a value of the enum, so the field keeps DATE and 13
                                         // follows as an unknown field.
                                         EXPECT_EQ(v.value_type(), AttributeValue_ValueType_DATE);
                                       }),
      Parsed<UserScopedAttributeValue>("packed integers", Bytes("4A 02 01 02"), kParses,
                                       Bytes("48 01 48 02")),
      Parsed<SimpleAttributeValue>(
          "value type 8 accepted, 9 rejected", Bytes("08 08 08 09"), kParses, Bytes("08 08 08 09"),
          [](const SimpleAttributeValue& v) {
            // This message has an enum of its own that ends earlier: 9 is rejected here although
            // AttributeValue's enum contains it. Numbers must not be carried from one enum to the
            // other.
            EXPECT_EQ(v.value_type(), SimpleAttributeValue_ValueType_INTEGER_LIST);
          }),
      Parsed<SimpleAttributeValue>("packed integers", Bytes("4A 02 01 02"), kParses,
                                   Bytes("48 01 48 02")),
      Parsed<PerUserAttributeValue>("user and value", Bytes("12 02 08 01 0A 00"), kParses,
                                    Bytes("0A 00 12 02 08 01")),
      Parsed<CategoryMetadata>("item id after the values", Bytes("1A 01 69 12 00 0A 01 6E"),
                               kParses, Bytes("0A 01 6E 12 00 1A 01 69")),

      // Category metadata updates.
      Parsed<CategoryAttributeValueDelta>("packed integers to add", Bytes("62 03 04 05 06"),
                                          kParses, Bytes("60 04 60 05 60 06")),
      Parsed<CategoryAttributeValueDelta>("packed integers to set", Bytes("6A 02 07 08"), kParses,
                                          Bytes("68 07 68 08")),
      Parsed<CategoryAttributeValueDelta>("unrelated kinds together", Bytes("22 01 74 68 01"),
                                          kParses, Bytes("22 01 74 68 01"),
                                          [](const CategoryAttributeValueDelta& d) {
                                            // Despite its look this call is a getter: the schema
                                            // field is itself named set_text_value, and a call
                                            // without an argument reads it. Text and integers are
                                            // separate fields and no oneof, so both survive
                                            // together.
                                            EXPECT_EQ(d.set_text_value(), "t");
                                            EXPECT_EQ(d.set_integer_values_size(), 1);
                                          }),
      Parsed<CategoryAttributeValueDelta>("two-byte tags", Bytes("8A 01 01 64 82 01 01 65"),
                                          kParses, Bytes("82 01 01 65 8A 01 01 64")),
      Built<CategoryAttributeValueDelta>(
          "merge appends lists",
          [](CategoryAttributeValueDelta& d) {
            // The adder for the repeated field named set_selection_values. Merging appends to such
            // a list, even though the name speaks of setting: "a" and then "b" give two entries
            // under tag 52.
            d.add_set_selection_values("a");
            CategoryAttributeValueDelta other;
            other.add_set_selection_values("b");
            d.MergeFrom(other);
          },
          Bytes("52 01 61 52 01 62")),
      Built<CategoryMetadataDelta>(
          "present false flag", [](CategoryMetadataDelta& d) { d.set_remove_category(false); },
          Bytes("18 00")),
      Parsed<CategoryMetadataDelta>("all fields", Bytes("22 01 72 18 01 12 02 0A 00 0A 01 63"),
                                    kParses, Bytes("0A 01 63 12 02 0A 00 18 01 22 01 72")),

      // Published categories.
      Parsed<PublishedCategoriesResponse>("categories without status", Bytes("12 00 12 00"),
                                          kIncomplete, Bytes("12 00 12 00"),
                                          [](const PublishedCategoriesResponse& r) {
                                            // The rows marked kIncomplete expect the bytes to be
                                            // read in full and the content to be usable, with only
                                            // the required status missing.
                                            EXPECT_EQ(r.published_category_size(), 2);
                                            EXPECT_FALSE(r.has_status());
                                            // The default of a proto2 enum is its first listed
                                            // value, whatever its number. SUCCESS has number 1, as
                                            // the row "explicit SUCCESS" shows with 08 01, so
                                            // has_status() is needed to tell a real success from a
                                            // missing status.
                                            EXPECT_EQ(r.status(), SUCCESS);
                                          }),
      Parsed<PublishedCategoryResponse>("status 0", Bytes("08 00"), kIncomplete, Bytes("08 00")),
      Parsed<PublishedCategoryResponse>("status 267", Bytes("08 8B 02"), kIncomplete,
                                        Bytes("08 8B 02")),
      Parsed<PublishedCategoryResponse>(
          "valid then invalid status", Bytes("08 04 08 00"), kParses, Bytes("08 04 08 00"),
          [](const PublishedCategoryResponse& r) { EXPECT_EQ(r.status(), AUTH_ERROR); }),
      Built<PublishedCategoryResponse>(
          "explicit SUCCESS", [](PublishedCategoryResponse& r) { r.set_status(SUCCESS); },
          Bytes("08 01")),
      Parsed<PublishedCategoriesRequest>(
          "reserved numbers are unknown fields", Bytes("08 01 10 02 18 05 20 03 2A 00"), kParses,
          Bytes("18 05 2A 00 08 01 10 02 20 03"),
          [](const PublishedCategoriesRequest& r) { EXPECT_EQ(r.limit(), 5); }),
      Parsed<PublishedCategoriesDeltaResponse>(
          "everything is kept in order", Bytes("10 01 0A 01 61"), kParses, Bytes("10 01 0A 01 61")),
      Built<PublishedCategory>(
          "written by number",
          [](PublishedCategory& c) {
            // The setters run in descending field order: 15, 13, 1. The expected bytes begin with
            // 0A, then 6A and 7A, because writing follows the numbers and not the order of the
            // calls.
            c.set_learn_more_uri("u");
            c.mutable_capabilities();
            c.set_name("n");
          },
          Bytes("0A 01 6E 6A 00 7A 01 75")),
      Built<PublishedCategory>(
          "latest name after title",
          [](PublishedCategory& c) {
            // Field 14 is declared before field 3 in the schema and is also set first here, but
            // title still comes out first.
            c.set_latest_name("l");
            c.set_title("t");
          },
          Bytes("1A 01 74 72 01 6C")),
      Parsed<PublishedCategory>(
          "negative time and people",
          Bytes("48 FF FF FF FF FF FF FF FF FF 01 "
                "42 00 3A 00 32 00 2A 00"),
          kParses, Bytes("2A 00 32 00 3A 00 42 00 48 FF FF FF FF FF FF FF FF FF 01"),
          [](const PublishedCategory& c) {
            // A negative varint is extended to 64 bits, so -1 takes nine FF bytes and a final 01,
            // ten bytes in all.
            EXPECT_EQ(c.create_time_millis(), -1);
            // These sub-messages arrive with length zero. Presence comes from the tag itself, so
            // an empty person still counts as set.
            EXPECT_TRUE(c.has_created_by() && c.has_updated_by() && c.has_published_by());
          }),
      Parsed<PublishedCategory_Capabilities>("capabilities", Bytes("20 01 18 01 10 01 08 01"),
                                             kParses, Bytes("08 01 10 01 18 01 20 01")),

      // Attribute definitions and their oneofs.
      Parsed<Attribute>("a later member replaces the earlier", Bytes("42 00 5A 00"), kParses,
                        Bytes("5A 00"),
                        [](const Attribute& a) {
                          // Tag 42 is text_options and tag 5A is integer_options, both members of
                          // one oneof. Reading the second clears the first, so 42 00 is gone from
                          // the output and is not kept as an unknown field either.
                          EXPECT_EQ(a.type_options_case(), Attribute::kIntegerOptions);
                          EXPECT_FALSE(a.has_text_options());
                        }),
      Parsed<Attribute>("the same member merges", Bytes("42 02 08 01 42 02 10 02"), kParses,
                        Bytes("42 04 08 01 10 02"),
                        [](const Attribute& a) {
                          // When the same member arrives twice, the second message is merged into
                          // the first. 08 01 and 10 02 come from separate occurrences of length 2
                          // and end up in one of length 4.
                          EXPECT_EQ(a.text_options().min_size(), 1);
                          EXPECT_EQ(a.text_options().max_size(), 2);
                        }),
      Parsed<Attribute>("value type 13 is rejected", Bytes("38 0D"), kParses, Bytes("38 0D"),
                        [](const Attribute& a) { EXPECT_FALSE(a.has_value_type()); }),
      Parsed<Attribute>("negative value type", Bytes("38 FF FF FF FF FF FF FF FF FF 01"), kParses,
                        Bytes("38 FF FF FF FF FF FF FF FF FF 01")),
      Parsed<Attribute>("value type from the low 32 bits", Bytes("38 85 80 80 80 10"), kParses,
                        Bytes("38 05")),
      Parsed<Attribute>(
          "the member follows fields 1 to 7", Bytes("9A 01 00 0A 01 69 38 0C 32 00 2A 00"), kParses,
          Bytes("0A 01 69 2A 00 32 00 38 0C 9A 01 00"),
          [](const Attribute& a) { EXPECT_EQ(a.type_options_case(), Attribute::kDateOptions); }),
      Built<Attribute>(
          "an empty member keeps its case", [](Attribute& a) { a.mutable_user_options(); },
          Bytes("8A 01 00")),
      Parsed<Attribute>(
          "an empty member parses back", Bytes("8A 01 00"), kParses, Bytes("8A 01 00"),
          [](const Attribute& a) { EXPECT_EQ(a.type_options_case(), Attribute::kUserOptions); }),
      Built<Attribute>(
          "merging another member replaces it",
          [](Attribute& a) {
            // This content is lost in the merge: the other message has a different member set,
            // which replaces the whole date_options. The output holds only 6A 00.
            a.mutable_date_options()->set_date_format_string("f");
            Attribute other;
            // An empty member still selects the oneof case, so this call with no field set is
            // enough to displace the date options.
            other.mutable_boolean_options();
            a.MergeFrom(other);
          },
          Bytes("6A 00")),
      Built<Attribute>(
          "merging no member keeps it",
          [](Attribute& a) {
            // Kept, because the other message has no member set. A oneof without a case in the
            // source leaves the destination's member alone, while the id is merged in as usual.
            a.mutable_boolean_options()->set_true_label("t");
            Attribute other;
            other.set_id("i");
            a.MergeFrom(other);
          },
          Bytes("0A 01 69 6A 03 0A 01 74")),
      // The known value is written before the unknown one.
      Parsed<Attribute_DateOptions>("date format 4 accepted, 5 rejected", Bytes("08 05 08 04"),
                                    kParses, Bytes("08 04 08 05")),
      Parsed<Attribute_DateOptions>("date limits", Bytes("1A 02 08 01 12 02 10 02"), kParses,
                                    Bytes("12 02 10 02 1A 02 08 01")),
      Parsed<Attribute_UserScopedOptions>(
          "subtype 13 rejected", Bytes("10 0D"), kParses, Bytes("10 0D"),
          [](const Attribute_UserScopedOptions& o) { EXPECT_FALSE(o.has_subtype()); }),
      Parsed<Attribute_UserScopedOptions>("member after fields 1 and 2", Bytes("62 00 10 0C 08 01"),
                                          kParses, Bytes("08 01 10 0C 62 00"),
                                          [](const Attribute_UserScopedOptions& o) {
                                            // Case constants belong to their message and equal its
                                            // field numbers. date_options is field 12 here but
                                            // field 19 in Attribute, so the two kDateOptions
                                            // constants are not interchangeable.
                                            EXPECT_EQ(o.attribute_options_case(),
                                                      Attribute_UserScopedOptions::kDateOptions);
                                          }),
      Parsed<Attribute_UserOptions>("fields of an empty message are kept", Bytes("08 01 12 01 61"),
                                    kParses, Bytes("08 01 12 01 61")),
      Parsed<Attribute_IntegerListOptions>("nested integer options",
                                           Bytes("12 06 08 01 10 7F 18 01 08 02"), kParses,
                                           Bytes("08 02 12 06 08 01 10 7F 18 01")),

      // Selection options and badge colours.
      Built<Attribute_SelectionOptions_Choice>(
          "all five fields",
          [](Attribute_SelectionOptions_Choice& c) {
            c.set_label("l");
            c.set_value("v");
            // Description is field 5, so it is written last, behind the two empty sub-messages 1A
            // 00 and 22 00, although the schema declares it third.
            c.set_description("d");
            c.mutable_capabilities();
            c.mutable_display_hints();
          },
          Bytes("0A 01 6C 12 01 76 1A 00 22 00 2A 01 64")),
      Parsed<Attribute_SelectionOptions_Choice>("description read first",
                                                Bytes("2A 01 64 0A 01 6C"), kParses,
                                                Bytes("0A 01 6C 2A 01 64")),
      Parsed<Attribute_SelectionOptions_Choice_DisplayHints>(
          "negative priority", Bytes("28 FF FF FF FF FF FF FF FF FF 01"), kParses,
          Bytes("28 FF FF FF FF FF FF FF FF FF 01")),
      Built<Attribute_SelectionOptions_Choice_DisplayHints>(
          "zero priority is written when present",
          [](Attribute_SelectionOptions_Choice_DisplayHints& h) { h.set_badge_priority(0); },
          Bytes("28 00")),
      Parsed<Attribute_SelectionOptions_Choice_DisplayHints>(
          "badge colours", Bytes("22 00 1A 07 1A 05 0D 00 00 80 3F 10 01"), kParses,
          Bytes("10 01 1A 07 1A 05 0D 00 00 80 3F 22 00"),
          [](const Attribute_SelectionOptions_Choice_DisplayHints& h) {
            // Nested three deep: 1A 07 opens badge_colors, 1A 05 opens solo_color, and 0D is field
            // 1 as four fixed bytes. 00 00 80 3F is little-endian 3F800000, exactly 1.0f, so a
            // plain equality test on the float is sound.
            EXPECT_EQ(h.badge_colors().solo_color().red(), 1.0f);
            EXPECT_TRUE(h.has_dark_badge_colors());
          }),
      Parsed<Attribute_SelectionListOptions>("present empty options", Bytes("12 00"), kParses,
                                             Bytes("12 00"),
                                             [](const Attribute_SelectionListOptions& o) {
                                               // Presence and content are separate questions: the
                                               // options exist because their tag was read, and they
                                               // hold no choices because their length was zero.
                                               EXPECT_TRUE(o.has_options());
                                               EXPECT_EQ(o.options().choices_size(), 0);
                                             }),
      Parsed<Attribute_SelectionListOptions>("negative max entries",
                                             Bytes("08 FF FF FF FF FF FF FF FF FF 01"), kParses,
                                             Bytes("08 FF FF FF FF FF FF FF FF FF 01")),
      Built<BadgeColors>(
          "only the solo colour", [](BadgeColors& b) { b.mutable_solo_color(); }, Bytes("1A 00")),
      Parsed<BadgeColors>("all colours", Bytes("1A 00 12 00 0A 00"), kParses,
                          Bytes("0A 00 12 00 1A 00")),
      Built<Attribute_SelectionOptions>(
          "merge appends the source's choices last",
          [](Attribute_SelectionOptions& o) {
            // Each label becomes a choice of its own. Repeated messages are appended and never
            // matched up by content or position, so merging 3 and 2 choices gives 5, in the order
            // a to e.
            for (const char* l : {"a", "b", "c"}) {
              o.add_choices()->set_label(l);
            }
            Attribute_SelectionOptions other;
            for (const char* l : {"d", "e"}) {
              other.add_choices()->set_label(l);
            }
            o.MergeFrom(other);
          },
          Bytes("0A 03 0A 01 61 0A 03 0A 01 62 0A 03 0A 01 63 "
                "0A 03 0A 01 64 0A 03 0A 01 65")),
      Parsed<Attribute_SelectionOptions_Choice_Capabilities>("capabilities", Bytes("10 01 08 01"),
                                                             kParses, Bytes("08 01 10 01")),

      // Category metadata requests and responses.
      Parsed<AppliedCategoriesResponse>("categories without status", Bytes("12 00 12 02 0A 00"),
                                        kIncomplete, Bytes("12 00 12 02 0A 00"),
                                        [](const AppliedCategoriesResponse& r) {
                                          // The first category is empty and the second holds one
                                          // empty field. Both count, and neither makes up for the
                                          // missing status that leaves the response incomplete.
                                          EXPECT_EQ(r.applied_category_size(), 2);
                                          EXPECT_EQ(r.status(), SUCCESS);
                                        }),
      Parsed<AppliedCategoriesResponse>("with status in front", Bytes("08 01 12 00 12 02 0A 00"),
                                        kParses, Bytes("08 01 12 00 12 02 0A 00")),
      Parsed<CategoryMetadataResponse>(
          "status 0 goes after the list", Bytes("08 00 12 00"), kIncomplete, Bytes("12 00 08 00"),
          [](const CategoryMetadataResponse& r) { EXPECT_FALSE(r.has_status()); }),
      Parsed<CategoryMetadataResponse>("status 267", Bytes("08 8B 02 12 00"), kIncomplete,
                                       Bytes("12 00 08 8B 02")),
      Parsed<CategoryMetadataResponse>(
          "valid then invalid status", Bytes("08 04 08 00"), kParses, Bytes("08 04 08 00"),
          [](const CategoryMetadataResponse& r) { EXPECT_EQ(r.status(), AUTH_ERROR); }),
      Built<DeltaCategoryMetadata>(
          "explicit INSERT",
          [](DeltaCategoryMetadata& d) {
            // An unset type already reads as INSERT because that is the enum's default, yet the
            // record is not initialized. Code that looks at the value alone would mistake an
            // untyped record for an insertion.
            EXPECT_EQ(d.type(), INSERT);
            EXPECT_FALSE(d.IsInitialized());
            // Storing the same value as the default changes presence: the field is now set, the
            // record is complete, and 08 01 is written.
            d.set_type(INSERT);
          },
          Bytes("08 01")),
      Parsed<DeltaCategoryMetadata>(
          "type 5 is rejected", Bytes("08 05"), kIncomplete, Bytes("08 05"),
          [](const DeltaCategoryMetadata& d) { EXPECT_FALSE(d.has_type()); }),
      Parsed<DeltaCategoryMetadata>("negative positions",
                                    Bytes("08 04 18 FF FF FF FF FF FF FF FF FF 01 "
                                          "20 02"),
                                    kParses, Bytes("08 04 18 FF FF FF FF FF FF FF FF FF 01 20 02"),
                                    [](const DeltaCategoryMetadata& d) {
                                      // Positions are signed. Tag 18 (field 3) carries the
                                      // ten-byte -1, while 20 02 after it is an ordinary small
                                      // value in field 4.
                                      EXPECT_EQ(d.prev_position(), -1);
                                      EXPECT_EQ(d.type(), UPDATE);
                                    }),
      Parsed<CategoryMetadataDeltaResponse>("record with a rejected type", Bytes("12 02 08 05"),
                                            kIncomplete, Bytes("12 02 08 05")),
      Parsed<CategoryMetadataDeltaResponse>("typed record, no status", Bytes("12 02 08 01"),
                                            kParses, Bytes("12 02 08 01")),
      Parsed<ChangeCategoryLinksResponse>("shared space without id", Bytes("08 01 12 00"),
                                          kIncomplete, Bytes("08 01 12 00")),
      Parsed<ChangeCategoryLinksResponse>("no shared space", Bytes("08 00"), kParses,
                                          Bytes("08 00")),
      Parsed<UpdateCategoryMetadataItemResponse>("error without type", Bytes("1A 00"), kIncomplete,
                                                 Bytes("1A 00")),
      Parsed<UpdateCategoryMetadataItemResponse>(
          "status is field 2", Bytes("10 8B 02 10 04 0A 01 69"), kParses,
          Bytes("0A 01 69 10 04 10 8B 02"),
          [](const UpdateCategoryMetadataItemResponse& r) { EXPECT_EQ(r.status(), AUTH_ERROR); }),
      Parsed<UpdateCategoryMetadataRequest>(
          "item ids in wire order", Bytes("0A 01 61 1A 00 0A 01 62 12 00 0A 01 63"), kParses,
          Bytes("0A 01 61 0A 01 62 0A 01 63 12 00 1A 00")),
      Built<ChangeCategoryLinksRequest>(
          "merge appends after the destination's",
          [](ChangeCategoryLinksRequest& r) {
            // The destination's own link stays in front, and the two from the other request follow
            // in their order, so the output lists a, b, c under tag 12.
            r.add_link_categories()->set_category_name("a");
            ChangeCategoryLinksRequest other;
            other.add_link_categories()->set_category_name("b");
            other.add_link_categories()->set_category_name("c");
            // An element without content is still merged and written, as 1A 00. It comes last
            // because unlink_categories is field 3 and link_categories is field 2.
            other.add_unlink_categories();
            r.MergeFrom(other);
          },
          Bytes("12 03 0A 01 61 12 03 0A 01 62 12 03 0A 01 63 1A 00")),
      Built<CategoryMetadataRequest>(
          "present empty sub-messages",
          [](CategoryMetadataRequest& r) {
            // Both sub-messages are created without content, and each is still written as a tag
            // with length 0. A receiver can therefore tell them from sub-messages that were not
            // sent.
            r.mutable_authorized_item_id();
            r.mutable_request_descriptor();
          },
          Bytes("1A 00 2A 00")),
      Parsed<AppliedCategoriesRequest>("negative limit",
                                       Bytes("20 07 10 FF FF FF FF FF FF FF FF FF 01"), kParses,
                                       Bytes("10 FF FF FF FF FF FF FF FF FF 01 20 07"),
                                       [](const AppliedCategoriesRequest& r) {
                                         // The schema puts no lower bound on the limit: -1 parses
                                         // and is handed on unchanged, so a range check is up to
                                         // the code that uses the value.
                                         EXPECT_EQ(r.limit(), -1);
                                         EXPECT_EQ(r.item_stable_id(), 7);
                                       }),

      // Category query specifications.
      Built<AttributeSpec>(
          "invert is written after the member",
          [](AttributeSpec& s) {
            // Invert is field 15. It is set first here and declared before the oneof, but it comes
            // out as 78 01 after the member's 52 00, since 15 is above the member's number 10.
            s.set_invert(true);
            s.mutable_is_attribute_set_spec();
            s.set_query_guid("q");
          },
          Bytes("0A 01 71 52 00 78 01")),
      Parsed<AttributeSpec>(
          "date member", Bytes("78 01 72 00"), kParses, Bytes("72 00 78 01"),
          [](const AttributeSpec& s) { EXPECT_EQ(s.query_spec_case(), AttributeSpec::kDateSpec); }),
      Parsed<AttributeSpec>("a later member replaces the earlier", Bytes("22 00 42 00"), kParses,
                            Bytes("42 00"),
                            [](const AttributeSpec& s) {
                              // Tag 22 is field 4 and tag 42 is field 8, two members of the
                              // query_spec oneof. As with Attribute, the later one wins and the
                              // earlier leaves no bytes behind.
                              EXPECT_EQ(s.query_spec_case(), AttributeSpec::kIntegerSpec);
                            }),
      Parsed<AttributeSpec>("the same member merges", Bytes("22 03 1A 01 61 22 03 1A 01 62"),
                            kParses, Bytes("22 06 1A 01 61 1A 01 62")),
      Parsed<AttributeSpec>("field 13 is unknown", Bytes("68 01 12 00"), kParses,
                            Bytes("12 00 68 01")),
      Built<CategoryQuerySpec>(
          "nested specs",
          [](CategoryQuerySpec& q) {
            // The returned pointer refers to an element owned by q. It is used right away and must
            // not be deleted.
            CategorySpec* c = q.add_category_spec();
            // From the inside out, the user is 12 00, the attribute around it 12 02 12 00, and
            // with the name 0A 01 63 in front the category spec is 7 bytes long, hence 0A 07. The
            // name is set later but has the lower number.
            c->add_attributes()->mutable_user();
            c->set_category_name("c");
          },
          Bytes("0A 07 0A 01 63 12 02 12 00")),
      Built<BooleanSpec>(
          "boolean values unpacked",
          [](BooleanSpec& s) {
            // The schema field is called operator, a C++ keyword, so the generated accessors carry
            // a trailing underscore.
            s.set_operator_(BooleanSpec_Operator_EQUALS);
            s.add_values(true);
            // Elements of a repeated field are written whatever their value, so false yields 18 00
            // and the list keeps its length of two.
            s.add_values(false);
          },
          Bytes("10 01 18 01 18 00")),
      Parsed<BooleanSpec>("packed booleans", Bytes("1A 02 01 00"), kParses, Bytes("18 01 18 00")),
      Parsed<BooleanSpec>("a packed boolean is true when not zero", Bytes("1A 01 05"), kParses,
                          Bytes("18 01")),
      Built<IntegerSpec>(
          "negative value", [](IntegerSpec& s) { s.add_values(-1); },
          Bytes("18 FF FF FF FF FF FF FF FF FF 01")),
      Parsed<IntegerListSpec>("packed integers", Bytes("1A 02 01 02"), kParses,
                              Bytes("18 01 18 02")),
      Parsed<TextSpec>("operator 7 goes after the values", Bytes("10 07 1A 01 61"), kParses,
                       Bytes("1A 01 61 10 07"),
                       [](const TextSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<CategoryDateSpec>("one empty date", Bytes("1A 00"), kParses, Bytes("1A 00"),
                               [](const CategoryDateSpec& s) { EXPECT_EQ(s.values_size(), 1); }),
      // Operator 2 is valid exactly for the specs with four operators.
      Parsed<TextSpec>(
          "text operator 2", kOperatorTwo, kParses, kOperatorTwo,
          [](const TextSpec& s) { EXPECT_EQ(s.operator_(), TextSpec_Operator_CONTAINS); }),
      Parsed<IntegerSpec>(
          "integer operator 3", Bytes("10 03"), kParses, Bytes("10 03"),
          [](const IntegerSpec& s) { EXPECT_EQ(s.operator_(), IntegerSpec_Operator_LESS_THAN); }),
      Parsed<CategoryDateSpec>("date operator 3", Bytes("10 03"), kParses, Bytes("10 03"),
                               [](const CategoryDateSpec& s) {
                                 // Operator 3 is the highest value the four-operator specs accept.
                                 // The text row that follows feeds 4 and finds the operator
                                 // absent.
                                 EXPECT_EQ(s.operator_(), CategoryDateSpec_Operator_LESS_THAN);
                               }),
      Parsed<TextSpec>("text operator 4", Bytes("10 04"), kParses, Bytes("10 04"),
                       [](const TextSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<BooleanSpec>("boolean operator 2", kOperatorTwo, kParses, kOperatorTwo,
                          [](const BooleanSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<TextListSpec>("text list operator 2", kOperatorTwo, kParses, kOperatorTwo,
                           [](const TextListSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<SelectionSpec>("selection operator 2", kOperatorTwo, kParses, kOperatorTwo,
                            [](const SelectionSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<SelectionListSpec>(
          "selection list operator 2", kOperatorTwo, kParses, kOperatorTwo,
          [](const SelectionListSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<IntegerListSpec>("integer list operator 2", kOperatorTwo, kParses, kOperatorTwo,
                              [](const IntegerListSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<CategoryUserSpec>("user operator 2", kOperatorTwo, kParses, kOperatorTwo,
                               [](const CategoryUserSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<CategoryUserListSpec>(
          "user list operator 2", kOperatorTwo, kParses, kOperatorTwo,
          [](const CategoryUserListSpec& s) { EXPECT_FALSE(s.has_operator_()); }),
      Parsed<CategoryUserListSpec>(
          "user list operator 1", Bytes("10 01 1A 01 75"), kParses, Bytes("10 01 1A 01 75"),
          [](const CategoryUserListSpec& s) {
            // With the operators 0 and 1 only, 1 is accepted here as INCLUDES, while 2 in the row
            // before stays an unknown field.
            EXPECT_EQ(s.operator_(), CategoryUserListSpec_Operator_INCLUDES);
          }),

      // Label listing.
      Parsed<ListLabelsResponse>("empty input", "", kParses, "",
                                 [](const ListLabelsResponse& r) {
                                   // Status is optional in this response, so empty input parses as
                                   // a complete message. The other responses with a required
                                   // status are marked kIncomplete without it. The getter still
                                   // reports SUCCESS, which makes this check of has_status() the
                                   // telling one.
                                   EXPECT_FALSE(r.has_status());
                                   EXPECT_EQ(r.status(), SUCCESS);
                                 }),
      Parsed<ListLabelsResponse>("status 0 after the known fields", Bytes("08 00 12 00 1A 01 65"),
                                 kParses, Bytes("12 00 1A 01 65 08 00")),
      Parsed<ListLabelsResponse>("status 267", Bytes("08 8B 02"), kParses, Bytes("08 8B 02"),
                                 [](const ListLabelsResponse& r) { EXPECT_FALSE(r.has_status()); }),
      Parsed<LabelField>("value type 8 is rejected", Bytes("10 08"), kParses, Bytes("10 08"),
                         [](const LabelField& f) {
                           // LabelField has its own value type enum that ends at 7, USER_LIST. The
                           // value 8 is accepted by SimpleAttributeValue but is unknown here, and
                           // the getter falls back to UNKNOWN_VALUE_TYPE.
                           EXPECT_FALSE(f.has_value_type());
                           EXPECT_EQ(f.value_type(), LabelField_ValueType_UNKNOWN_VALUE_TYPE);
                         }),
      Parsed<LabelField>("negative value type", Bytes("10 FF FF FF FF FF FF FF FF FF 01"), kParses,
                         Bytes("10 FF FF FF FF FF FF FF FF FF 01")),
      Parsed<LabelField>(
          "value type 7 is accepted", Bytes("10 07"), kParses, Bytes("10 07"),
          [](const LabelField& f) { EXPECT_EQ(f.value_type(), LabelField_ValueType_USER_LIST); }),
      Parsed<LabelField>("every field",
                         Bytes("52 00 4A 00 42 00 3A 01 74 32 01 6C 2A 01 73 20 02 "
                               "1A 01 64 10 05 0A 01 69"),
                         kParses,
                         Bytes("0A 01 69 10 05 1A 01 64 20 02 2A 01 73 32 01 6C 3A 01 74 "
                               "42 00 4A 00 52 00"),
                         [](const LabelField& f) {
                           // The number 5 means TEXT in this enum, whereas AttributeValue uses 5
                           // for SELECTION, so converting between the two needs a mapping by name.
                           EXPECT_EQ(f.value_type(), LabelField_ValueType_TEXT);
                           EXPECT_EQ(f.text(), "t");
                           // All ten fields arrive from 10 down to 1 and leave in ascending order.
                           // Tag 20 is field 4, the integer, with value 2.
                           EXPECT_EQ(f.integer(), 2);
                         }),
      Built<ListLabelsRequest>(
          "present false flags",
          [](ListLabelsRequest& r) {
            // Both flags have a default written in the schema. A flag that was set is written
            // whatever its value, so an explicit false reaches the receiver and cannot be confused
            // with a flag left unset.
            r.set_skip_cloudstore(false);
            r.set_skip_localstore(false);
          },
          Bytes("20 00 28 00")),
      Parsed<ListLabelsRequest>("item names", Bytes("32 00 18 05 12 00 0A 01 69"), kParses,
                                Bytes("0A 01 69 12 00 18 05 32 00")),
      Built<Label>(
          "merge appends fields",
          [](Label& l) {
            // Fields are appended as they come and not matched by id, so merging a label that
            // repeats an id would leave two entries with it. Here 3 and 2 distinct ids give five
            // entries, each 1A 03 0A 01 and one letter.
            for (const char* id : {"a", "b", "c"}) l.add_field()->set_id(id);
            Label other;
            for (const char* id : {"d", "e"}) other.add_field()->set_id(id);
            l.MergeFrom(other);
          },
          Bytes("1A 03 0A 01 61 1A 03 0A 01 62 1A 03 0A 01 63 1A 03 0A 01 64 1A 03 0A 01 65")),
      Parsed<BadgeInfo>("badge with both colour pairs",
                        Bytes("22 02 10 02 1A 02 08 01 10 03 0A 01 74"), kParses,
                        Bytes("0A 01 74 10 03 1A 02 08 01 22 02 10 02"),
                        [](const BadgeInfo& b) {
                          // The two pairs share one layout, background in field 1 and foreground
                          // in field 2. 1A 02 08 01 sets only the background of color, and 22 02
                          // 10 02 only the foreground of dark_mode_color.
                          EXPECT_EQ(b.color().background_color(), 1);
                          EXPECT_EQ(b.dark_mode_color().foreground_color(), 2);
                        }),
      Parsed<Label>("strings are not checked for UTF-8", Bytes("0A 02 C3 28"), kParses,
                    Bytes("0A 02 C3 28")),
  }, kRoundTrip);
}

}  // namespace
}  // namespace ds
}  // namespace varno
