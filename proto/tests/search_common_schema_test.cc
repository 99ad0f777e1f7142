// Schema checks for the data-policy, framework and search field annotations,
// the common value types (position, date, postal address, colour) and the
// search API's people and common resources.

#include <climits>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "apps/framework/data/caching_annotations.pb.h"
#include "apps/framework/data/service_annotations.pb.h"
#include "apps/framework/logging/proto/logging_annotations.pb.h"
#include "frameworks/client/data/data_annotation.pb.h"
#include "proto/tests/schema_test_util.h"
#include "storage/tresk/annotations/proto/retention_annotations.pb.h"
#include "storage/tresk/annotations/proto/semantic_annotations.pb.h"
#include "zentor/api/visibility.pb.h"
#include "zentor/apps/search/annotations/field_options.pb.h"
#include "zentor/apps/search/v2beta2/common_resources.pb.h"
#include "zentor/apps/search/v2beta2/people_resources.pb.h"
#include "zentor/type/color.pb.h"
#include "zentor/type/date.pb.h"
#include "zentor/type/latlng.pb.h"
#include "zentor/type/postal_address.pb.h"

namespace {

namespace pb = google::protobuf;
namespace sa = zentor::apps::search::annotations;
namespace v2 = zentor::apps::search::v2beta2;

using corva::schema_testing::AllFields;
using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::Hex;
using corva::schema_testing::kFails;
using corva::schema_testing::kParses;
using corva::schema_testing::kSizeMatches;
using corva::schema_testing::Parsed;
using corva::schema_testing::RunWireCases;
using corva::schema_testing::Tag;
using corva::schema_testing::Varint;

// A name that is not in the message is reported with its full path, yet the null pointer is still
// returned. Callers go straight on to options() or containing_oneof(), so each name passed here
// has to exist in the schema.
const pb::FieldDescriptor* Field(const pb::Descriptor* d, const char* name) {
  const pb::FieldDescriptor* f = d->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << d->full_name() << "." << name;
  return f;
}

TEST(SearchCommonSchemaTest, FilesAreRegistered) {
  // Paths are spelled as the .proto files are registered, relative to the import root. The
  // generated pool knows just the files whose generated code is linked into the test, so the
  // lookup covers both the path and the link.
  const char* kFiles[] = {
      "storage/tresk/annotations/proto/retention_annotations.proto",
      "storage/tresk/annotations/proto/semantic_annotations.proto",
      "apps/framework/logging/proto/logging_annotations.proto",
      "apps/framework/data/caching_annotations.proto",
      "frameworks/client/data/data_annotation.proto",
      "apps/framework/data/service_annotations.proto",
      "zentor/apps/search/annotations/field_options.proto",
      "zentor/type/latlng.proto",
      "zentor/type/postal_address.proto",
      "zentor/type/date.proto",
      "zentor/type/color.proto",
      "zentor/apps/search/v2beta2/people_resources.proto",
      "zentor/apps/search/v2beta2/common_resources.proto",
  };
  for (const char* f : kFiles) {
    EXPECT_NE(pb::DescriptorPool::generated_pool()->FindFileByName(f), nullptr)
        << f;
  }
  // The file is reached through one of its messages, so the counts below hold for whichever file
  // declares Value.
  const pb::FileDescriptor* common = v2::Value::descriptor()->file();
  EXPECT_EQ(common->message_type_count(), 23);
  int all = 0;
  // Each top-level message counts as one plus its direct nested types; deeper nesting would not be
  // counted. With 23 at the top, a total of 25 leaves two nested types, which are Filter's
  // ValueFilter and CompositeFilter. A map field would raise the total too, since its entry type
  // is a nested message.
  for (int i = 0; i < common->message_type_count(); ++i)
    all += 1 + common->message_type(i)->nested_type_count();
  EXPECT_EQ(all, 25);
  // Indexes follow declaration order from zero, so a message inserted before these two shifts both
  // checks even when the counts are updated.
  EXPECT_EQ(common->message_type(16)->name(), "NamedProperty");
  EXPECT_EQ(common->message_type(17)->name(), "Value");
}

// The validity test of every closed or open enumeration of these files
// accepts exactly the declared numbers.
TEST(SearchCommonSchemaTest, EnumValiditySets) {
  // One enum to scan. `values` is the expected count of declared values, and `scan_to` has to
  // reach the largest declared number: 1100 for RetentionTag, whose last is 1000, and 10000 for
  // SemanticType, whose last is 9905.
  struct EnumCase {
    const char* name;
    bool (*is_valid)(int);
    const pb::EnumDescriptor* descriptor;
    int values;
    int scan_to;
  };
  const EnumCase cases[] = {
      {"RetentionTag", tresk::RetentionTag_IsValid,
       tresk::RetentionTag_descriptor(), 13, 1100},
      {"SemanticType", tresk::SemanticType_IsValid,
       tresk::SemanticType_descriptor(), 73, 10000},
      {"DataFormat", tresk::DataFormat_IsValid, tresk::DataFormat_descriptor(),
       8, 20},
      {"FrontendMethodType", af::data::FrontendMethodType_IsValid,
       af::data::FrontendMethodType_descriptor(), 4, 20},
      {"PhoneNumberType", v2::PhoneNumber_PhoneNumberType_IsValid,
       v2::PhoneNumber_PhoneNumberType_descriptor(), 3, 20},
      {"OperatorRelationType",
       v2::Filter_ValueFilter_OperatorRelationType_IsValid,
       v2::Filter_ValueFilter_OperatorRelationType_descriptor(), 4, 20},
      {"LogicOperator", v2::Filter_CompositeFilter_LogicOperator_IsValid,
       v2::Filter_CompositeFilter_LogicOperator_descriptor(), 3, 20},
      {"LumberlyLoggingLevel", v2::DebugOptions_LumberlyLoggingLevel_IsValid,
       v2::DebugOptions_LumberlyLoggingLevel_descriptor(), 3, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.descriptor->value_count(), c.values);
    int valid = 0;
    // The scan starts below zero so that a few negative numbers are tried as well. At each number
    // the generated validity function and the descriptor must agree, in both directions.
    for (int n = -3; n <= c.scan_to; ++n) {
      bool declared = c.descriptor->FindValueByNumber(n) != nullptr;
      EXPECT_EQ(c.is_valid(n), declared) << n;
      valid += c.is_valid(n);
    }
    // value_count() counts names while `valid` counts accepted numbers, so equality with the same
    // figure means that no two names share a number and that no declared number lies outside the
    // scan. A `scan_to` set too low shows up here as a shortfall.
    EXPECT_EQ(valid, c.values);
    // The two ends of the int range lie far outside the scan, so they are tried on their own.
    EXPECT_FALSE(c.is_valid(INT_MIN));
    EXPECT_FALSE(c.is_valid(INT_MAX));
  }
  // Numbers next to declared ones, such as 1101 between 1100 and 1102. The scan above compares two
  // things generated from the same schema and would still pass if one of these were declared; the
  // literals here would not.
  for (int n : {1101, 1205, 1210, 1213, 1219, 1225, 1239, 2200, 9906})
    EXPECT_FALSE(tresk::SemanticType_IsValid(n)) << n;

  // The exact number sets of the data-policy enums.
  const std::vector<std::pair<int, int>> semantic_ranges = {
      {0, 0},       {999, 1009},  {1100, 1100}, {1102, 1112}, {1200, 1204},
      {1211, 1212}, {1220, 1224}, {1240, 1240}, {1300, 1301}, {1400, 1401},
      {1500, 1501}, {1600, 1601}, {1700, 1702}, {1800, 1805}, {1900, 1901},
      {2000, 2000}, {2100, 2101}, {2300, 2301}, {2400, 2400}, {2500, 2500},
      {2600, 2603}, {9900, 9905}};
  int expected = 0;
  for (const auto& r : semantic_ranges) {
    // `expected` advances with n, so it ends as the total size of the ranges: 999 to 1009 adds 11,
    // 1102 to 1112 adds another 11, and so on up to 73. The ranges do not overlap, so 73 accepted
    // numbers out of the 73 found by the scan make this the exact set, not merely a subset.
    for (int n = r.first; n <= r.second; ++n, ++expected)
      EXPECT_TRUE(tresk::SemanticType_IsValid(n)) << n;
  }
  EXPECT_EQ(expected, 73);
  // Thirteen distinct numbers, the same count as the RetentionTag row in the table above, so these
  // are all the accepted ones. A new tag needs a change in both places.
  for (int n : {0, 1, 10, 20, 21, 30, 40, 50, 58, 60, 70, 80, 1000})
    EXPECT_TRUE(tresk::RetentionTag_IsValid(n)) << n;
}

TEST(DataPolicyAnnotationsTest, DescriptorFacts) {
  // Qualifier declares 14, 11, 13, 12 after 10; every bool has an explicit
  // default and the one int32 has none.
  const pb::Descriptor* q = tresk::Qualifier::descriptor();
  // Indexed by declaration position, not by field number: position 10 holds number 14. Reflection
  // loops over field(i) see this order, while the wire order goes by number.
  const int kNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 11, 13, 12};
  ASSERT_EQ(q->field_count(), 14);
  for (int i = 0; i < q->field_count(); ++i) {
    const pb::FieldDescriptor* f = q->field(i);
    EXPECT_EQ(f->number(), kNumbers[i]) << i;
    // An equality of two booleans, so it fails both for a bool without an explicit default and for
    // a field of another type that has one.
    EXPECT_EQ(f->has_default_value(), f->type() == pb::FieldDescriptor::TYPE_BOOL)
        << f->name();
  }
  // Position 7 holds number 8, the single field that is not a bool. SemanticWireCases relies on
  // that when it fills every other field with SetBool.
  EXPECT_EQ(q->field(7)->name(), "related_field");

  const pb::FieldDescriptor* context =
      Field(tresk::RetentionSpec::descriptor(), "context");
  // This default is what context() returns while the field is absent; RetentionWireCases checks
  // the same string through the generated accessor.
  EXPECT_EQ(context->default_value_string(), "*");

  // 1202 is declared after 1204.
  const pb::EnumDescriptor* st = tresk::SemanticType_descriptor();
  // index() is the place in declaration order, so the neighbours at index - 1 and index + 1 are
  // those in the schema text, not the nearest numbers. The sequence checked is 1204, 1202, 1211.
  const pb::EnumValueDescriptor* v1202 = st->FindValueByNumber(1202);
  ASSERT_NE(v1202, nullptr);
  EXPECT_EQ(st->value(v1202->index() - 1)->number(), 1204);
  EXPECT_EQ(st->value(v1202->index() + 1)->number(), 1211);

  // Unpacked fields are written with one key per element. The parser takes either form, so a
  // switch to packed would change the written bytes without making old data unreadable;
  // SemanticWireCases pins the bytes.
  EXPECT_FALSE(Field(tresk::FieldDetails::descriptor(), "semantic_type")->is_packed());
  EXPECT_FALSE(Field(tresk::MessageDetails::descriptor(), "semantic_type")->is_packed());

  // 69646961 serves one option on FieldOptions and one on MessageOptions.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // Extension numbers belong to the message they extend, so the first argument is part of the
  // lookup key. The same number with another options type finds a different extension.
  const pb::FieldDescriptor* fq = pool->FindExtensionByNumber(
      pb::FieldOptions::descriptor(), 69646961);
  const pb::FieldDescriptor* mq = pool->FindExtensionByNumber(
      pb::MessageOptions::descriptor(), 69646961);
  ASSERT_NE(fq, nullptr);
  ASSERT_NE(mq, nullptr);
  EXPECT_EQ(fq->full_name(), "tresk.location_qualifier");
  EXPECT_EQ(mq->full_name(), "tresk.msg_location_qualifier");

  const pb::FileDescriptor* sem = tresk::Qualifier::descriptor()->file();
  EXPECT_EQ(sem->extension_count(), 13);
  for (const char* name : {"retention", "msg_retention"}) {
    // FindExtensionByName on a file takes the short name and finds just the extensions declared at
    // the top level of that file, so no package prefix is given.
    const pb::FieldDescriptor* ext = sem->FindExtensionByName(name);
    ASSERT_NE(ext, nullptr) << name;
    EXPECT_TRUE(ext->is_repeated()) << name;
    EXPECT_FALSE(ext->is_packed()) << name;
  }
  EXPECT_EQ(sem->FindExtensionByName("file_vetted_for_tresk_annotations")
                ->has_default_value(),
            true);
}

TEST(DataPolicyAnnotationsTest, RetentionWireCases) {
  using tresk::RetentionSpec;
  // Each parsed case states its output even when it equals the input, because a check can only be
  // passed after the output argument. The size check runs on the cases that parse and is skipped
  // for the truncated one, which ends before serialization.
  RunWireCases({
      Parsed<RetentionSpec>("empty input", "", kParses, "",
                            [](const RetentionSpec& m) {
                              // An absent proto2 field reads as its declared default while has_
                              // stays false. The two are checked separately because the value
                              // alone cannot tell an absent context from one set to \"*\".
                              EXPECT_FALSE(m.has_desired_retention());
                              EXPECT_EQ(m.desired_retention(),
                                        tresk::RT_DEFAULT);
                              EXPECT_FALSE(m.has_context());
                              EXPECT_EQ(m.context(), "*");
                            }),
      Parsed<RetentionSpec>(
          "undeclared retention 2 kept as unknown", Bytes({0x08, 0x02}),
          kParses, Bytes({0x08, 0x02}),
          [](const RetentionSpec& m) {
            // This enum is closed: a number it does not declare never reaches the field. The
            // parser moves it to the unknown fields, and from there it is written back, so 08 02
            // survives although the message reports nothing set.
            EXPECT_FALSE(m.has_desired_retention());
            EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
          }),
      Parsed<RetentionSpec>("archival 1000", Bytes({0x08, 0xE8, 0x07}), kParses,
                            Bytes({0x08, 0xE8, 0x07}),
                            [](const RetentionSpec& m) {
                              // E8 07 is 0x68 + 7 * 128 = 104 + 896 = 1000, a value that needs a
                              // two-byte varint.
                              EXPECT_EQ(m.desired_retention(),
                                        tresk::RT_ARCHIVAL);
                            }),
      Parsed<RetentionSpec>(
          "16 months", Bytes({0x08, 0x3A}), kParses, Bytes({0x08, 0x3A}),
          [](const RetentionSpec& m) {
            // 0x3A is 58. The next case uses 0x3B, 59, to show that the neighbouring number is
            // refused as a tag.
            EXPECT_EQ(m.desired_retention(), tresk::RT_16_MONTHS);
          }),
      Parsed<RetentionSpec>("59 is no tag", Bytes({0x08, 0x3B}), kParses,
                            Bytes({0x08, 0x3B}),
                            [](const RetentionSpec& m) {
                              EXPECT_FALSE(m.has_desired_retention());
                            }),
      Built<RetentionSpec>(
          "context equal to its default is still written",
          [](RetentionSpec& m) { m.set_context("*"); },
          Bytes({0x12, 0x01, 0x2A})),
      Built<RetentionSpec>(
          "empty context is written",
          [](RetentionSpec& m) { m.set_context(""); }, Bytes({0x12, 0x00}),
          [](const RetentionSpec& m) { EXPECT_EQ(m.context(), ""); }),
      Built<RetentionSpec>(
          "clear restores the default context",
          [](RetentionSpec& m) {
            // The field is given another value first, so that Clear() has something to undo. It
            // must bring back the declared default and drop presence; a reset to an empty string
            // would fail the check below.
            m.set_context("abc");
            m.Clear();
          },
          "",
          [](const RetentionSpec& m) {
            EXPECT_FALSE(m.has_context());
            EXPECT_EQ(m.context(), "*");
          }),
      Parsed<RetentionSpec>("context is not checked as UTF-8",
                            Bytes({0x12, 0x01, 0xFF}), kParses,
                            Bytes({0x12, 0x01, 0xFF})),
      Parsed<RetentionSpec>("truncated varint", Bytes({0x08, 0xE8}), kFails),
  }, kSizeMatches);
}

TEST(DataPolicyAnnotationsTest, SemanticWireCases) {
  // The packed input holds three bytes: E8 07 is 1000, which is declared, and 05, which is not.
  // The list keeps the first, and 5 becomes an unknown varint of the same field. Both are written
  // with their own key, so five bytes in become six out.
  RunWireCases({
      Parsed<tresk::FieldDetails>(
          "packed run with an invalid element",
          Bytes({0x0A, 0x03, 0xE8, 0x07, 0x05}), kParses,
          Bytes({0x08, 0xE8, 0x07, 0x08, 0x05}),
          [](const tresk::FieldDetails& m) {
            ASSERT_EQ(m.semantic_type_size(), 1);
            EXPECT_EQ(m.semantic_type(0), tresk::ST_PSEUDONYMOUS_ID);
          }),
      Parsed<tresk::FieldDetails>(
          "unpacked elements", Bytes({0x08, 0xE7, 0x07, 0x08, 0xAC, 0x4D}),
          kParses, Bytes({0x08, 0xE7, 0x07, 0x08, 0xAC, 0x4D}),
          [](const tresk::FieldDetails& m) {
            // E7 07 is 103 + 7 * 128 = 999, and AC 4D is 44 + 77 * 128 = 9900. Both are declared,
            // so the list keeps them in input order and the bytes come back unchanged.
            ASSERT_EQ(m.semantic_type_size(), 2);
            EXPECT_EQ(m.semantic_type(0), tresk::ST_NOT_REQUIRED);
            EXPECT_EQ(m.semantic_type(1), tresk::ST_CONTENT_DEPENDENT);
          }),
  }, kSizeMatches);
  RunWireCases({
      Built<tresk::Qualifier>(
          "all fields written in number order",
          [](tresk::Qualifier& m) {
            // Filling through the descriptor visits the fields in declaration order, 14 before 11,
            // while the expected bytes rise from key 08 to key 70, which is 14 << 3. That
            // difference is what the case is about. SetInt32 is only valid for an int32 field, so
            // a new field of any other type needs its own branch here.
            const pb::Reflection* r = m.GetReflection();
            const pb::Descriptor* d = m.GetDescriptor();
            for (int i = 0; i < d->field_count(); ++i) {
              if (d->field(i)->type() == pb::FieldDescriptor::TYPE_BOOL)
                r->SetBool(&m, d->field(i), true);
              else
                r->SetInt32(&m, d->field(i), 5);
            }
          },
          Bytes({0x08, 1, 0x10, 1, 0x18, 1, 0x20, 1, 0x28, 1,
                 0x30, 1, 0x38, 1, 0x40, 5, 0x48, 1, 0x50, 1,
                 0x58, 1, 0x60, 1, 0x68, 1, 0x70, 1})),
      Parsed<tresk::Qualifier>(
          "non-zero varint reads as true", Bytes({0x08, 0x07}), kParses,
          Bytes({0x08, 0x01}),
          [](const tresk::Qualifier& m) { EXPECT_TRUE(m.is_public()); }),
  }, kSizeMatches);
  // These proto2 bools track presence, so a value equal to the default still takes two bytes once
  // it is set. The proto3 bools in the people messages behave the other way.
  RunWireCases({
      Built<tresk::LocationQualifier>(
          "false flags set explicitly are written",
          [](tresk::LocationQualifier& m) {
            m.set_non_user_location(false);
            m.set_precise_location(false);
          },
          Bytes({0x08, 0x00, 0x10, 0x00})),
  }, kSizeMatches);

  // The shared number: a field option's bytes read as the message option.
  pb::FieldOptions fo;
  // The options are filled as a field option and reread as a message option. The wire holds only a
  // number and a wire type, so 69646961 is found again under the other name, and the nested
  // message reads the same because both extensions accept its layout.
  fo.MutableExtension(tresk::location_qualifier)->set_precise_location(true);
  fo.SetExtension(tresk::semantic_type, tresk::ST_LOCATION);
  pb::MessageOptions mo;
  ASSERT_TRUE(mo.ParseFromString(fo.SerializeAsString()));
  ASSERT_TRUE(mo.HasExtension(tresk::msg_location_qualifier));
  EXPECT_TRUE(mo.GetExtension(tresk::msg_location_qualifier).precise_location());
  // The semantic type travelled in the same bytes, but its number, 40075780, is not the one
  // msg_semantic_type uses, so the message option stays absent.
  EXPECT_FALSE(mo.HasExtension(tresk::msg_semantic_type));

  // An undeclared semantic type in an option message stays unknown.
  pb::FieldOptions bad;
  // 1101 falls in the gap between 1100 and 1102, and is encoded as CD 08. The closed-enum rule
  // holds for extensions too: the parse succeeds, the extension reads as absent with its default
  // value, and the bytes are written back as they came.
  ASSERT_TRUE(bad.ParseFromString(Tag(40075780, 0) + Varint(1101)));
  EXPECT_FALSE(bad.HasExtension(tresk::semantic_type));
  EXPECT_EQ(bad.GetExtension(tresk::semantic_type), tresk::ST_NOT_SPECIFIED);
  EXPECT_EQ(bad.SerializeAsString(), Tag(40075780, 0) + Varint(1101));
}

TEST(FrameworkAnnotationsTest, OptionWireCases) {
  // One number on two option messages: same bytes, both read back.
  pb::FieldOptions field;
  field.SetExtension(apps::framework::logging::redact_from_log, true);
  pb::MessageOptions message;
  message.SetExtension(apps::framework::logging::log_message, true);
  EXPECT_TRUE(field.GetExtension(apps::framework::logging::redact_from_log));
  EXPECT_TRUE(message.GetExtension(apps::framework::logging::log_message));
  // The key is followed by a single byte, the varint 1 for true. Both option messages give the
  // same string, so only the type chosen for parsing tells the two options apart.
  EXPECT_EQ(Hex(field.SerializeAsString()), Hex(Tag(29656835, 0) + "\x01"));
  EXPECT_EQ(Hex(message.SerializeAsString()), Hex(Tag(29656835, 0) + "\x01"));

  RunWireCases({
      Parsed<pb::MethodOptions>(
          "no frontend method type", "", kParses, "",
          [](const pb::MethodOptions& m) {
            // HasExtension works for a singular extension; a repeated one has no presence and is
            // asked for its size instead, as with register_middleware below.
            EXPECT_FALSE(m.HasExtension(af::data::frontend_method_type));
            EXPECT_EQ(m.GetExtension(af::data::frontend_method_type),
                      af::data::UNKNOWN_FRONTEND_METHOD_TYPE);
            EXPECT_EQ(
                m.ExtensionSize(frameworks::client::data::register_middleware),
                0);
          }),
      Parsed<pb::MethodOptions>("fetch", Tag(140442103, 0) + "\x01", kParses,
                                Tag(140442103, 0) + "\x01",
                                [](const pb::MethodOptions& m) {
                                  EXPECT_EQ(m.GetExtension(
                                                af::data::frontend_method_type),
                                            af::data::FETCH);
                                }),
      Parsed<pb::MethodOptions>(
          "undeclared method type kept as unknown", Tag(140442103, 0) + "\x07",
          kParses, Tag(140442103, 0) + "\x07",
          [](const pb::MethodOptions& m) {
            // 7 is not one of the four declared method types, so the value is left out of the
            // extension and counted as one unknown field.
            EXPECT_FALSE(m.HasExtension(af::data::frontend_method_type));
            EXPECT_EQ(m.unknown_fields().field_count(), 1);
          }),
      Built<pb::MethodOptions>(
          "register_middleware twice",
          [](pb::MethodOptions& m) {
            // Each element gets its own key and length. The number shifted left by three no longer
            // fits a signed 32-bit int, which is why Tag widens it first. The expected literals
            // are split after the length because a hex escape takes in every hex digit that
            // follows: \"\\x01a\" would be the one byte 1A, not 01 and 'a'.
            m.AddExtension(frameworks::client::data::register_middleware, "a");
            m.AddExtension(frameworks::client::data::register_middleware, "bc");
          },
          Tag(363266140, 2) +
              "\x01"
              "a" +
              Tag(363266140, 2) +
              "\x02"
              "bc",
          [](const pb::MethodOptions& m) {
            // A fatal check, since reading element 1 of a shorter list is not allowed.
            ASSERT_EQ(
                m.ExtensionSize(frameworks::client::data::register_middleware),
                2);
            EXPECT_EQ(m.GetExtension(
                          frameworks::client::data::register_middleware, 1),
                      "bc");
          }),
  }, kSizeMatches);

  // Absent options read their defaults and report absence, proto3 ones too.
  pb::MessageOptions empty_message;
  EXPECT_EQ(empty_message.GetExtension(af::data::requires_middleware), "");
  EXPECT_EQ(empty_message.GetExtension(af::data::time_to_live_sec), 0);
  EXPECT_FALSE(empty_message.HasExtension(frameworks::client::data::injectable));
  pb::FieldOptions empty_field;
  EXPECT_FALSE(empty_field.HasExtension(sa::max_elements));
  EXPECT_EQ(empty_field.GetExtension(sa::max_elements), 0);
  EXPECT_EQ(empty_field.GetExtension(sa::resource_format), "");
  EXPECT_FALSE(empty_field.HasExtension(sa::resource_format));
  // Setting zero explicitly creates presence, so the option is written although its value equals
  // the default. This is how an extension differs from a plain proto3 scalar field, which would
  // write nothing.
  empty_field.SetExtension(sa::max_elements, 0);
  EXPECT_TRUE(empty_field.HasExtension(sa::max_elements));
  // The zero byte is built with a count because a \"\\0\" literal, taken as a C string, ends at
  // once and would add nothing.
  EXPECT_EQ(Hex(empty_field.SerializeAsString()),
            Hex(Tag(152563321, 0) + std::string(1, '\0')));
}

// File, field and enum options set by these schemas read back through the
// descriptors of the generated pool.
TEST(SearchCommonSchemaTest, OptionsReadBack) {
  // regex_match has to cover the whole string, so this accepts the prefix and exactly nine digits
  // with nothing before or after. Only the form is pinned, not which number a file carries.
  const std::regex change_ref("cl/[0-9]{9}");
  EXPECT_TRUE(std::regex_match(
      v2::Value::descriptor()->file()->options().GetExtension(
          tresk::file_vetting_status),
      change_ref));
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  EXPECT_TRUE(std::regex_match(
      pool->FindFileByName("apps/framework/data/caching_annotations.proto")
          ->options()
          .GetExtension(tresk::file_vetting_status),
      change_ref));
  for (const char* f : {"frameworks/client/data/data_annotation.proto",
                        "apps/framework/data/service_annotations.proto"}) {
    EXPECT_EQ(pool->FindFileByName(f)->options().GetExtension(
                  tresk::file_vetting_status),
              "latest")
        << f;
  }
  const pb::FileOptions& latlng = zentor::type::LatLng::descriptor()->file()->options();
  EXPECT_FALSE(latlng.HasExtension(tresk::file_vetting_status));
  EXPECT_EQ(latlng.GetExtension(tresk::file_vetting_status), "");
  EXPECT_TRUE(zentor::type::PostalAddress::descriptor()->file()->options().GetExtension(
      tresk::file_vetted_for_tresk_annotations));
  EXPECT_FALSE(latlng.GetExtension(tresk::file_vetted_for_tresk_annotations));

  // Postal-address location qualifiers: both flags present on each.
  struct Qualified {
    // `precise` is the expected value of precise_location; the other flag is expected to be false
    // on all three fields.
    const char* field;
    bool precise;
  };
  const pb::Descriptor* address = zentor::type::PostalAddress::descriptor();
  for (const Qualified& q : {Qualified{"region_code", false},
                             Qualified{"postal_code", true},
                             Qualified{"locality", true}}) {
    const pb::FieldOptions& o = Field(address, q.field)->options();
    EXPECT_EQ(o.GetExtension(tresk::semantic_type), tresk::ST_LOCATION) << q.field;
    // Fatal, because the qualifier read next would otherwise be the default instance and the later
    // messages would point at the flags instead of at the missing option.
    ASSERT_TRUE(o.HasExtension(tresk::location_qualifier)) << q.field;
    const tresk::LocationQualifier& lq = o.GetExtension(tresk::location_qualifier);
    // An absent flag could read the same as one set to its default. Asking for presence first
    // shows that the schema spells out both flags, even where the value is false.
    EXPECT_TRUE(lq.has_non_user_location() && lq.has_precise_location()) << q.field;
    EXPECT_FALSE(lq.non_user_location()) << q.field;
    EXPECT_EQ(lq.precise_location(), q.precise) << q.field;
  }
  EXPECT_FALSE(Field(address, "administrative_area")
                   ->options()
                   .HasExtension(tresk::location_qualifier));
  const pb::FieldOptions& language = Field(address, "language_code")->options();
  // Reading the option on an unannotated field gives ST_NOT_SPECIFIED, so the value alone would
  // not show that the annotation is missing.
  EXPECT_FALSE(language.HasExtension(tresk::semantic_type));
  EXPECT_EQ(language.GetExtension(tresk::semantic_type), tresk::ST_NOT_SPECIFIED);

  // Semantic types and length limits per file.
  struct Counts {
    // Expected totals for one file: how many fields carry a semantic type and how many carry a
    // length limit.
    const pb::FileDescriptor* file;
    int semantic;
    int max_length;
  };
  for (const Counts& c :
       {Counts{address->file(), 5, 0},
        Counts{v2::Person::descriptor()->file(), 3, 0},
        Counts{v2::Value::descriptor()->file(), 20, 12}}) {
    int semantic = 0, max_length = 0;
    for (const pb::FieldDescriptor* f : AllFields(c.file)) {
      // HasExtension adds 0 or 1, and AllFields also goes into nested messages. The totals catch
      // an annotation added or dropped on a field that no check here names; they count presence
      // and say nothing of the value.
      semantic += f->options().HasExtension(tresk::semantic_type);
      max_length += f->options().HasExtension(sa::max_length);
    }
    EXPECT_EQ(semantic, c.semantic) << c.file->name();
    EXPECT_EQ(max_length, c.max_length) << c.file->name();
  }

  // Search field options.
  EXPECT_EQ(Field(v2::StructuredDataObject::descriptor(), "properties")
                ->options()
                .GetExtension(sa::max_elements),
            1000);
  // One field with options from two annotation sets, the search options and the data-policy ones,
  // which share the same FieldOptions message and must both survive.
  const pb::FieldOptions& name = Field(v2::NamedProperty::descriptor(), "name")->options();
  EXPECT_TRUE(name.GetExtension(sa::is_required));
  EXPECT_EQ(name.GetExtension(sa::max_length), 256);
  EXPECT_EQ(name.GetExtension(tresk::semantic_type), tresk::ST_THIRD_PARTY_DATA);
  EXPECT_EQ(Field(v2::EnumValues::descriptor(), "values")
                ->options()
                .GetExtension(sa::max_length),
            32);
  EXPECT_EQ(Field(v2::Principal::descriptor(), "group_resource_name")
                ->options()
                .GetExtension(sa::resource_format),
            "identitysources/[^/]+/groups/.+");
  EXPECT_EQ(Field(v2::ItemLink::descriptor(), "target_item_name")
                ->options()
                .GetExtension(sa::resource_format),
            "datasources/[^/]+/items/[^/]+");
  EXPECT_EQ(Field(v2::Source::descriptor(), "name")->options().GetExtension(
                sa::resource_format),
            "datasources/[^/]+");

  // Visibility restrictions.
  const pb::Descriptor* debug = v2::DebugOptions::descriptor();
  EXPECT_FALSE(Field(debug, "enable_debugging")
                   ->options()
                   .HasExtension(zentor::api::field_visibility));
  // The loop uses the lookup result directly, so numbers 2 to 8 must all exist in DebugOptions. A
  // field without the option would read an unset restriction and fail the comparison with its
  // number shown.
  for (int n = 2; n <= 8; ++n) {
    EXPECT_EQ(debug->FindFieldByNumber(n)
                  ->options()
                  .GetExtension(zentor::api::field_visibility)
                  .restriction(),
              "V2_BETA2_ZENTOR_INTERNAL")
        << n;
  }
  // The enum carries the restriction itself, through the extension of EnumOptions; a restriction
  // on the fields that use it would not show up here.
  EXPECT_EQ(v2::DebugOptions_LumberlyLoggingLevel_descriptor()
                ->options()
                .GetExtension(zentor::api::enum_visibility)
                .restriction(),
            "V2_BETA2_ZENTOR_INTERNAL");
  const pb::Descriptor* profile = v2::PersonWorkProfile::descriptor();
  const pb::FieldDescriptor* location = Field(profile, "location");
  EXPECT_TRUE(location->options().deprecated());
  EXPECT_EQ(location->options().GetExtension(zentor::api::field_visibility).restriction(),
            "V2_BETA2_ZENTOR_INTERNAL");
  EXPECT_EQ(Field(profile, "organization_address")
                ->options()
                .GetExtension(zentor::api::field_visibility)
                .restriction(),
            "PEOPLE_API_USERS");
}

TEST(CommonTypesSchemaTest, WireCases) {
  using zentor::type::Color;
  using zentor::type::Date;
  using zentor::type::LatLng;
  using zentor::type::PostalAddress;
  // A proto3 double without presence is written unless it is zero. Values are little-endian after
  // key 09, field 1 as fixed64: 400.0 is 0x4079000000000000, so its bytes end in 79 40. Key 0D is
  // the same field as fixed32; it does not match a double, so it is kept as unknown and latitude
  // stays zero. No range check takes place.
  RunWireCases({
      Built<LatLng>(
          "zero coordinates", [](LatLng& m) { m.set_latitude(0.0); }, ""),
      // The runtime compares the bit pattern, so negative zero survives.
      Built<LatLng>(
          "negative zero is written", [](LatLng& m) { m.set_latitude(-0.0); },
          Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80})),
      Parsed<LatLng>(
          "negative zero reads back", Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80}),
          kParses, Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80}),
          [](const LatLng& m) { EXPECT_TRUE(std::signbit(m.latitude())); }),
      Built<LatLng>(
          "NaN is written",
          [](LatLng& m) {
            // A quiet NaN has the bit pattern 0x7FF8000000000000, hence F8 7F at the end. The
            // check is made on bytes because NaN does not compare equal to itself.
            m.set_latitude(std::numeric_limits<double>::quiet_NaN());
          },
          Bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F})),
      Parsed<LatLng>("out-of-range latitude accepted",
                     Bytes({0x09, 0, 0, 0, 0, 0, 0, 0x79, 0x40}), kParses,
                     Bytes({0x09, 0, 0, 0, 0, 0, 0, 0x79, 0x40}),
                     [](const LatLng& m) { EXPECT_EQ(m.latitude(), 400.0); }),
      Parsed<LatLng>("float wire type goes to unknown fields",
                     Bytes({0x0D, 0, 0, 0x80, 0x3F}), kParses,
                     Bytes({0x0D, 0, 0, 0x80, 0x3F}),
                     [](const LatLng& m) { EXPECT_EQ(m.latitude(), 0.0); }),
  }, kSizeMatches);
  // Red is a plain float, so zero leaves no trace on the wire. Alpha is a message wrapping a float
  // and therefore has presence: 22 00 is field 4 with an empty payload, a present alpha whose
  // inner value is zero.
  RunWireCases({
      Built<Color>(
          "no alpha and zero components", [](Color& m) { m.set_red(0.0f); }, "",
          [](const Color& m) { EXPECT_FALSE(m.has_alpha()); }),
      Parsed<Color>("alpha present with zero", Bytes({0x22, 0x00}), kParses,
                    Bytes({0x22, 0x00}),
                    [](const Color& m) {
                      EXPECT_TRUE(m.has_alpha());
                      EXPECT_EQ(m.alpha().value(), 0.0f);
                    }),
  }, kSizeMatches);
  // Date is three plain integers to the runtime. 10 0D is field 2 with 13 and 18 28 is field 3
  // with 40, and both pass, so code that needs a real calendar date has to check it itself.
  RunWireCases({
      Built<Date>(
          "all zero", [](Date& m) { m.set_year(0); }, ""),
      Parsed<Date>("month 13 and day 40 accepted",
                   Bytes({0x10, 0x0D, 0x18, 0x28}), kParses,
                   Bytes({0x10, 0x0D, 0x18, 0x28}),
                   [](const Date& m) {
                     EXPECT_EQ(m.month(), 13);
                     EXPECT_EQ(m.day(), 40);
                   }),
  }, kSizeMatches);
  // Strings that are not UTF-8 are treated differently in each direction: a parse stops and
  // returns false, while serialization logs an error and still writes the bytes. The parsed case
  // puts the bad byte in the third element, after two good ones, to show that each element is
  // checked. The proto2 context field above has no such check on parsing.
  RunWireCases({
      Built<PostalAddress>(
          "empty", [](PostalAddress& m) { m.set_revision(0); }, ""),
      Built<PostalAddress>(
          "negative revision takes ten bytes",
          [](PostalAddress& m) { m.set_revision(-1); },
          Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                 0x01})),
      Parsed<PostalAddress>(
          "bad third address line fails the parse",
          Bytes({0x4A, 0x01, 'a', 0x4A, 0x01, 'b', 0x4A, 0x01, 0xFF}), kFails)
          .Logs("zentor.type.PostalAddress.address_lines"),
      Built<PostalAddress>(
          "bad organization is written and logged",
          [](PostalAddress& m) { m.set_organization("\xFF"); },
          Bytes({0x5A, 0x01, 0xFF}))
          .Logs("zentor.type.PostalAddress.organization"),
  }, kSizeMatches);
}

TEST(PeopleResourcesSchemaTest, DescriptorFacts) {
  const pb::Descriptor* profile = v2::PersonWorkProfile::descriptor();
  ASSERT_EQ(profile->field_count(), 20);
  // Position 16 holds number 17, and the next position jumps to 51. The numbers between are not
  // declared as reserved, so the compiler would accept a new field there; the count and positions
  // here would then change.
  EXPECT_EQ(profile->field(16)->number(), 17);
  EXPECT_EQ(profile->field(17)->number(), 51);
  EXPECT_EQ(profile->field(19)->number(), 53);
  EXPECT_EQ(profile->reserved_range_count(), 0);
  int strings = 0;
  for (const pb::FieldDescriptor* f : AllFields(profile->file())) {
    // Counts singular and repeated string fields over all messages of the file, but not bytes
    // fields. These are the fields subject to the proto3 UTF-8 check.
    strings += f->type() == pb::FieldDescriptor::TYPE_STRING;
  }
  EXPECT_EQ(strings, 26);
}

TEST(PeopleResourcesSchemaTest, WireCases) {
  RunWireCases({
      Parsed<v2::Group>("bad group name", Bytes({0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.Group.name"),
  }, kSizeMatches);
  // The first input nests three levels: 42 05 opens work_profile, 42 03 inside it opens a Person,
  // and 0A 01 FF is that person's name. Each length counts what it encloses, 3 = 2 + 1 and 5 = 2 +
  // 3. The log names the innermost field, while the failure reaches the outermost parse.
  RunWireCases({
      Parsed<v2::Person>("bad name of a manager fails the outer parse",
                         Bytes({0x42, 0x05, 0x42, 0x03, 0x0A, 0x01, 0xFF}),
                         kFails)
          .Logs("zentor.apps.search.v2beta2.Person.name"),
      Built<v2::Person>(
          "empty work profile is written",
          [](v2::Person& m) { m.mutable_work_profile(); }, Bytes({0x42, 0x00}),
          [](const v2::Person& m) { EXPECT_TRUE(m.has_work_profile()); }),
      Built<v2::Person>(
          "empty person", [](v2::Person& m) { m.set_name(""); }, ""),
  }, kSizeMatches);
  RunWireCases({
      Parsed<v2::PhoneNumber>(
          "undeclared type 7 kept", Bytes({0x10, 0x07}), kParses,
          Bytes({0x10, 0x07}),
          [](const v2::PhoneNumber& m) {
            // A proto3 enum is open, so 7 is stored in the field itself and nothing goes to the
            // unknown fields. Code that switches on the type has to be ready for numbers without a
            // name. Compare RetentionSpec, where an undeclared number leaves the field absent.
            EXPECT_EQ(static_cast<int>(m.type()), 7);
            EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 0);
          }),
      Built<v2::PhoneNumber>(
          "type -1 takes ten bytes",
          [](v2::PhoneNumber& m) {
            // An enum is written as a sign-extended 64-bit varint, so -1 takes the full ten bytes
            // after its key.
            m.set_type(static_cast<v2::PhoneNumber_PhoneNumberType>(-1));
          },
          Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                 0x01})),
  }, kSizeMatches);
  // This bool has no presence: false is not written, and a reader cannot tell it from a value that
  // was never set.
  RunWireCases({
      Built<v2::EmailAddress>(
          "primary false", [](v2::EmailAddress& m) { m.set_primary(false); },
          ""),
      Built<v2::EmailAddress>(
          "primary true", [](v2::EmailAddress& m) { m.set_primary(true); },
          Bytes({0x10, 0x01})),
  }, kSizeMatches);
  RunWireCases({
      Built<v2::PersonWorkProfile>(
          "dotted-line reports after work locations",
          [](v2::PersonWorkProfile& m) {
            // Adding an element is enough to have it written, even when it is empty: each gives a
            // key and a zero length. The keys take two bytes because the numbers are above 15: 8A
            // 01 is 17 << 3 | 2 = 138, and A2 03 is 52 << 3 | 2 = 418.
            m.add_dotted_line_reports();
            m.add_work_locations();
          },
          Bytes({0x8A, 0x01, 0x00, 0xA2, 0x03, 0x00})),
      Built<v2::PersonWorkProfile>(
          "bad organization address is written and logged",
          [](v2::PersonWorkProfile& m) { m.set_organization_address("\xC0"); },
          Bytes({0x82, 0x01, 0x01, 0xC0}))
          .Logs(
              "zentor.apps.search.v2beta2.PersonWorkProfile.organization_address"),
  }, kSizeMatches);
}

TEST(CommonResourcesSchemaTest, DescriptorFacts) {
  const pb::Descriptor* named = v2::NamedProperty::descriptor();
  // Numbers 2 and 8 are unused but not reserved. Data that carries them parses into unknown
  // fields, which the wire case for unassigned numbers shows.
  EXPECT_EQ(named->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(named->FindFieldByNumber(8), nullptr);
  EXPECT_EQ(named->reserved_range_count(), 0);
  ASSERT_EQ(named->oneof_decl_count(), 1);
  // The oneof holds the twelve kinds of value, of which one can be set at a time. The name stays
  // outside it, so setting a value does not clear the name.
  EXPECT_EQ(named->oneof_decl(0)->field_count(), 12);
  EXPECT_EQ(Field(named, "name")->containing_oneof(), nullptr);
  // lat_lng is outside any oneof, so it can be present together with the formatted address; the
  // wire case for LocationValue writes both.
  EXPECT_EQ(Field(v2::LocationValue::descriptor(), "lat_lng")->containing_oneof(),
            nullptr);
  EXPECT_TRUE(Field(v2::IntegerValues::descriptor(), "values")->is_packed());
  EXPECT_TRUE(Field(v2::DoubleValues::descriptor(), "values")->is_packed());
}

TEST(CommonResourcesSchemaTest, WireCases) {
  // 1.0 is 0x3FF0000000000000, stored with the low byte first.
  const std::string kOneDouble = Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
  RunWireCases({
      Parsed<v2::TessanPrincipal>(
          "later member replaces the earlier",
          Bytes({0x0A, 0x01, 'x', 0x18, 0x01}), kParses, Bytes({0x18, 0x01}),
          [](const v2::TessanPrincipal& m) {
            // The input sets field 1 and then field 3. In a oneof the last member read wins and
            // the earlier one is dropped entirely, so only 18 01 is written back.
            EXPECT_EQ(m.tessan_principal_case(),
                      v2::TessanPrincipal::kTessanDomain);
            EXPECT_TRUE(m.tessan_domain());
          }),
      Built<v2::TessanPrincipal>(
          "domain false is written",
          [](v2::TessanPrincipal& m) { m.set_tessan_domain(false); },
          Bytes({0x18, 0x00})),
      Parsed<v2::TessanPrincipal>("domain false parses to the same case",
                                  Bytes({0x18, 0x00}), kParses,
                                  Bytes({0x18, 0x00}),
                                  [](const v2::TessanPrincipal& m) {
                                    // The case value is the number of the field that is set, here
                                    // 3. A oneof member has presence, so false is kept on the wire
                                    // and read back as a choice that was made.
                                    EXPECT_EQ(m.tessan_principal_case(), 3);
                                    EXPECT_FALSE(m.tessan_domain());
                                  }),
  }, kSizeMatches);
  RunWireCases({
      Parsed<v2::Principal>("empty tessan principal", Bytes({0x0A, 0x00}),
                            kParses, Bytes({0x0A, 0x00}),
                            [](const v2::Principal& m) {
                              // An empty payload still selects the member: 0A 00 means that the
                              // principal is of this kind with nothing filled in, which differs
                              // from no principal at all.
                              EXPECT_EQ(m.principal_case(),
                                        v2::Principal::kTessanPrincipal);
                            }),
  }, kSizeMatches);
  RunWireCases({
      Built<v2::IntegerValues>(
          "packed with a negative element",
          [](v2::IntegerValues& m) {
            // The packed length is 0B, 11 bytes: one for 1 and ten for -1. The parsed cases that
            // follow mix packed and unpacked input; both are accepted, elements keep their order,
            // and output is one packed run. A fixed64 under the same number does not match and is
            // kept as unknown, written after the known field.
            m.add_values(1);
            m.add_values(-1);
          },
          Bytes({0x0A, 0x0B, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                 0xFF, 0xFF, 0x01})),
      Parsed<v2::IntegerValues>("unpacked input",
                                Bytes({0x08, 0x05, 0x08, 0x07}), kParses,
                                Bytes({0x0A, 0x02, 0x05, 0x07})),
      Parsed<v2::IntegerValues>("packed then unpacked input",
                                Bytes({0x0A, 0x01, 0x05, 0x08, 0x07}), kParses,
                                Bytes({0x0A, 0x02, 0x05, 0x07})),
      Parsed<v2::IntegerValues>(
          "fixed64 goes to unknown fields",
          Bytes({0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x05}), kParses,
          Bytes({0x0A, 0x01, 0x05, 0x09, 1, 0, 0, 0, 0, 0, 0, 0}),
          [](const v2::IntegerValues& m) { EXPECT_EQ(m.values_size(), 1); }),
      Built<v2::IntegerValues>(
          "empty list writes nothing", [](v2::IntegerValues& m) { m.Clear(); },
          ""),
  }, kSizeMatches);
  RunWireCases({
      Built<v2::DoubleValues>(
          "one value", [](v2::DoubleValues& m) { m.add_values(1.0); },
          Bytes({0x0A, 0x08}) + kOneDouble),
      Parsed<v2::DoubleValues>("unpacked input", Bytes({0x09}) + kOneDouble,
                               kParses, Bytes({0x0A, 0x08}) + kOneDouble,
                               [](const v2::DoubleValues& m) {
                                 // Fatal, so that element 0 is read only when it exists. In the
                                 // next case the packed run has 7 bytes, which cannot hold whole
                                 // 8-byte values, and the parse fails.
                                 ASSERT_EQ(m.values_size(), 1);
                                 EXPECT_EQ(m.values(0), 1.0);
                               }),
      Parsed<v2::DoubleValues>("packed run not a multiple of 8",
                               Bytes({0x0A, 0x07, 0, 0, 0, 0, 0, 0, 0xF0}),
                               kFails),
  }, kSizeMatches);
  RunWireCases({
      Built<v2::LocationValue>(
          "empty lat_lng and empty formatted address are written",
          [](v2::LocationValue& m) {
            // Neither field holds any content, yet both were touched and both track presence, so
            // each is written as a key with length zero.
            m.mutable_lat_lng();
            m.set_formatted_address("");
          },
          Bytes({0x0A, 0x00, 0x1A, 0x00})),
  }, kSizeMatches);
  // In the nested case the lengths are 7, 5 and 3, each two more than the one inside, down to the
  // bad one-byte name. For the integer cases, different members of the oneof replace each other,
  // but the same member met twice is merged: 1A 02 08 01 and 1A 02 08 02 become one list of 1 and
  // 2, written packed.
  RunWireCases({
      Parsed<v2::NamedProperty>("bad name", Bytes({0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.NamedProperty.name"),
      Built<v2::NamedProperty>(
          "bad name built in memory",
          [](v2::NamedProperty& m) { m.set_name("\xFF"); },
          Bytes({0x0A, 0x01, 0xFF}))
          .Logs("zentor.apps.search.v2beta2.NamedProperty.name"),
      Parsed<v2::NamedProperty>(
          "bad name deep inside object values fails the outer parse",
          Bytes({0x3A, 0x07, 0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.NamedProperty.name"),
      Parsed<v2::NamedProperty>("bad text value",
                                Bytes({0x6A, 0x03, 0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.TextValues.values"),
      Parsed<v2::NamedProperty>(
          "text values replace integer values",
          Bytes({0x1A, 0x02, 0x08, 0x01, 0x6A, 0x03, 0x0A, 0x01, 'a'}), kParses,
          Bytes({0x6A, 0x03, 0x0A, 0x01, 'a'}),
          [](const v2::NamedProperty& m) {
            EXPECT_EQ(m.value_case(), v2::NamedProperty::kTextValues);
          }),
      Parsed<v2::NamedProperty>(
          "integer values twice merge",
          Bytes({0x1A, 0x02, 0x08, 0x01, 0x1A, 0x02, 0x08, 0x02}), kParses,
          Bytes({0x1A, 0x04, 0x0A, 0x02, 0x01, 0x02})),
      Parsed<v2::NamedProperty>(
          "unassigned numbers 2 and 8 go to unknown fields",
          Bytes({0x42, 0x00, 0x10, 0x05, 0x0A, 0x01, 'a', 0x1A, 0x00}), kParses,
          Bytes({0x0A, 0x01, 'a', 0x1A, 0x00, 0x42, 0x00, 0x10, 0x05}),
          [](const v2::NamedProperty& m) {
            // 42 00 is number 8 and 10 05 is number 2. Both are kept in the order they arrived and
            // written after the known fields, which is why the output is the input with its two
            // halves swapped.
            EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 2);
          }),
      Parsed<v2::NamedProperty>("empty", "", kParses, "",
                                [](const v2::NamedProperty& m) {
                                  // Initialized even when empty, since the message has no required
                                  // fields; a name marked is_required is an annotation that the
                                  // runtime does not enforce.
                                  EXPECT_TRUE(m.IsInitialized());
                                  EXPECT_EQ(m.value_case(),
                                            v2::NamedProperty::VALUE_NOT_SET);
                                }),
  }, kSizeMatches);
  RunWireCases({
      Parsed<v2::Value>("empty", "", kParses, "",
                        [](const v2::Value& m) {
                          EXPECT_EQ(m.value_case(), v2::Value::VALUE_NOT_SET);
                        }),
      Parsed<v2::Value>("empty string replaces integer",
                        Bytes({0x10, 0x05, 0x0A, 0x00}), kParses,
                        Bytes({0x0A, 0x00}),
                        [](const v2::Value& m) {
                          // The integer 5 is read first and then an empty string. Which member is
                          // set depends on the last key seen, not on whether its value is empty,
                          // so the integer is lost.
                          EXPECT_EQ(m.value_case(), v2::Value::kStringValue);
                        }),
      Built<v2::Value>(
          "double 1.5", [](v2::Value& m) { m.set_double_value(1.5); },
          Bytes({0x19, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})),
      Built<v2::Value>(
          "integer zero is written",
          [](v2::Value& m) { m.set_integer_value(0); }, Bytes({0x10, 0x00})),
      Built<v2::Value>(
          "boolean false is written",
          [](v2::Value& m) { m.set_boolean_value(false); },
          Bytes({0x28, 0x00})),
      Parsed<v2::Value>("bad string", Bytes({0x0A, 0x01, 0xFF}), kFails)
          .Logs("zentor.apps.search.v2beta2.Value.string_value"),
  }, kSizeMatches);
  RunWireCases({
      Parsed<v2::Filter_CompositeFilter>(
          "undeclared logic operator kept", Bytes({0x08, 0x07}), kParses,
          Bytes({0x08, 0x07}),
          [](const v2::Filter_CompositeFilter& m) {
            // As with the phone number type, the open enum stores 7 in the field although no
            // operator has that number.
            EXPECT_EQ(static_cast<int>(m.logic_operator()), 7);
          }),
  }, kSizeMatches);
  RunWireCases({
      Parsed<v2::Filter>(
          "value filter twice merges",
          Bytes({0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x02, 0x10, 0x01}), kParses,
          Bytes({0x0A, 0x05, 0x0A, 0x01, 'a', 0x10, 0x01}),
          [](const v2::Filter& m) {
            // The first occurrence carries the name and the second the relation type. A repeated
            // occurrence of a singular message is merged field by field, so both remain, and the
            // new length 5 is the sum of 3 and 2.
            EXPECT_EQ(m.value_filter().operator_name(), "a");
            EXPECT_EQ(m.value_filter().operator_relation_type(),
                      v2::Filter_ValueFilter::EQUALS);
          }),
  }, kSizeMatches);
  // The filter is a message, so touching it is enough to have it written; object_type is a plain
  // string, and setting it to empty writes nothing.
  RunWireCases({
      Built<v2::FilterOptions>(
          "empty filter is written",
          [](v2::FilterOptions& m) { m.mutable_filter(); },
          Bytes({0x12, 0x00})),
      Built<v2::FilterOptions>(
          "no filter", [](v2::FilterOptions& m) { m.set_object_type(""); }, ""),
  }, kSizeMatches);
  // The first element is valid text and the second is not. One bad element fails the whole parse.
  RunWireCases({
      Parsed<v2::DebugOptions>("bad opti_params element",
                               Bytes({0x2A, 0x01, 'x', 0x2A, 0x01, 0xFF}),
                               kFails)
          .Logs("zentor.apps.search.v2beta2.DebugOptions.opti_params"),
  }, kSizeMatches);

  // A filter tree deeper than the parse recursion limit is refused.
  std::string deep;
  // Each pass adds two levels. The first gives composite = 12 00 and deep = 12 02 12 00, and after
  // 200 passes the message is 400 levels deep, well over the runtime's default limit of 100.
  // Lengths go through Varint because they soon pass 127 and need more than one byte.
  for (int i = 0; i < 200; ++i) {
    // CompositeFilter { sub_filters: <deep> } inside Filter.composite_filter.
    std::string composite = Bytes({0x12}) + Varint(deep.size()) + deep;
    deep = Bytes({0x12}) + Varint(composite.size()) + composite;
  }
  v2::Filter filter;
  // The lengths are consistent at each level, so the depth is what makes this fail. Lowering the
  // pass count far enough, or raising the limit above 400, would let the parse succeed.
  EXPECT_FALSE(filter.ParseFromString(deep));
}

}  // namespace
