// Tests of the item, item-suggestion, formatting, local-property, people and
// permission schemas: registration, the declarations whose shape is unusual
// (declaration order, reserved numbers, required fields, explicit defaults,
// custom options, enum validity sets), the required-field checks, and the wire
// behaviour that other schemas rely on when they embed these messages.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "apps/framework/data/caching_annotations.pb.h"
#include "apps/varno/dataservice/proto/formatting.pb.h"
#include "apps/varno/dataservice/proto/item.pb.h"
#include "apps/varno/dataservice/proto/item_suggest.pb.h"
#include "apps/varno/dataservice/proto/local_property.pb.h"
#include "apps/varno/dataservice/proto/people.pb.h"
#include "apps/varno/dataservice/proto/permission.pb.h"
#include "frameworks/client/data/data_annotation.pb.h"
#include "java/com/zentor/apps/jspb/jspb.pb.h"
#include "proto/tests/schema_test_util.h"
#include "storage/tresk/annotations/proto/semantic_annotations.pb.h"

namespace varno {
namespace ds {
namespace {

using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::kPartial;
using corva::schema_testing::Parsed;
using corva::schema_testing::Range;
using corva::schema_testing::RunWireCases;
using corva::schema_testing::Union;
using corva::schema_testing::ValidNumbers;
using corva::schema_testing::ValueNumbers;
using corva::schema_testing::WireCase;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Joined directly with a bare file name to form the name a schema is registered under, so the
// trailing slash has to stay. The carrier schema further down uses the same prefix for its import.
constexpr char kDir[] = "apps/varno/dataservice/proto/";

// Counts message and enum types of a file, nested ones included.
void CountTypes(const Descriptor* d, int* messages, int* enums) {
  // Counts the message itself, then its directly nested enums, and leaves deeper levels to the
  // recursion. Both counters are only added to, so the caller has to initialise them. A map field
  // would also raise the message count, because protobuf gives it a synthesized nested entry type.
  ++*messages;
  *enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i)
    CountTypes(d->nested_type(i), messages, enums);
}

// Starts from the enums declared at file level, since CountTypes sees only those inside messages.
// The pair is ordered messages first, the same order in which the expectation table lists its two
// counts.
std::pair<int, int> TypeCounts(const FileDescriptor* f) {
  int messages = 0, enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i)
    CountTypes(f->message_type(i), &messages, &enums);
  return {messages, enums};
}

// Flattens the reserved ranges of a message into single numbers. Message ranges are half-open, so
// `reserved 16` is stored as start 16 and end 17 and yields just 16. Enum ranges include their
// end, so this loop must not be reused for an EnumDescriptor. The result no longer shows how the
// numbers were grouped into ranges; a test that cares has to check reserved_range_count() as well.
std::set<int> ReservedNumbers(const Descriptor* d) {
  std::set<int> out;
  for (int i = 0; i < d->reserved_range_count(); ++i)
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end;
         ++n)
      out.insert(n);
  return out;
}

// Looks up each schema in the pool of generated descriptors and pins its package, its JS namespace
// and its number of types. Adding or removing any message or enum, even a nested one, means
// changing the counts in this table.
TEST(ItemSchemaTest, FilesAreRegistered) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  struct Expected {
    const char* file;
    int messages;
    int enums;
  };
  for (const Expected& e : std::vector<Expected>{{"item.proto", 24, 12},
                                                 {"item_suggest.proto", 43, 5},
                                                 {"formatting.proto", 3, 0},
                                                 {"local_property.proto", 2, 0},
                                                 {"people.proto", 4, 1},
                                                 {"permission.proto", 12, 3}}) {
    SCOPED_TRACE(e.file);
    const FileDescriptor* f = pool->FindFileByName(std::string(kDir) + e.file);
    // Fatal, because the next lines dereference `f`. A missing file therefore ends the whole test,
    // and the files listed after it are not checked.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "varno.ds");
    EXPECT_EQ(f->options().GetExtension(jspb::js_namespace), "varno.ds");
    EXPECT_EQ(TypeCounts(f), std::make_pair(e.messages, e.enums));
  }
}

// Pins the shape of Item from its descriptor: the field order, the numbers that are required,
// deprecated or reserved, and the options other code reads through reflection. field(i) is indexed
// by declaration order, which is why the order can be compared at all.
TEST(ItemSchemaTest, ItemDeclaration) {
  const Descriptor* d = Item::descriptor();
  // Declaration order, not number order: 137 stands between 76 and 77.
  const std::vector<int> kOrder = {
      1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,
      17,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  34,
      35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,
      50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,
      66,  67,  69,  70,  71,  72,  73,  74,  75,  76,  137, 77,  78,  79,  81,
      82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,
      97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
      112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126,
      127, 128, 132, 133, 134, 135, 136, 138, 139, 140, 141, 142, 143};
  // Checks the table before it is used, so that a slip while editing it shows up as a wrong length
  // rather than as a long vector mismatch. The first eight rows hold 15 numbers each and the last
  // holds 13, which gives 133.
  ASSERT_EQ(kOrder.size(), 133u);
  std::vector<int> order;
  std::set<int> required, deprecated;
  int repeated = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    order.push_back(f->number());
    if (f->is_required()) required.insert(f->number());
    if (f->options().deprecated()) deprecated.insert(f->number());
    if (f->is_repeated()) ++repeated;
    // The wire cases for parent_stable_id and workspace_stable_id expect one tag per element on
    // output. Declaring a repeated number packed would change those bytes, although a parser
    // accepts both forms.
    EXPECT_FALSE(f->is_packed()) << f->name();
    EXPECT_EQ(f->containing_oneof(), nullptr) << f->name();
  }
  EXPECT_EQ(order, kOrder);
  // Counts repeated fields without naming them, so replacing one repeated field by another goes
  // unnoticed here. Turning a single field into a list changes the total.
  EXPECT_EQ(repeated, 23);
  // Field 1, the id, is the sole required field of Item itself. A second one would make existing
  // messages that lack it fail a full parse, and the initialization cases below would change with
  // it.
  EXPECT_EQ(required, std::set<int>{1});
  EXPECT_EQ(deprecated, (std::set<int>{37, 38, 39, 49, 51, 64, 66, 92}));
  // These ten numbers and the 133 declared ones together fill 1 to 143 without a gap. A new field
  // therefore has to start at 144, and a removed field should move its number into this set.
  EXPECT_EQ(ReservedNumbers(d),
            (std::set<int>{16, 18, 32, 33, 65, 68, 80, 129, 130, 131}));
  EXPECT_EQ(d->reserved_name_count(), 0);
  EXPECT_EQ(d->extension_range_count(), 0);

  // Only `partial` declares its default; `user_role` falls back to OWNER.
  const FieldDescriptor* partial = d->FindFieldByName("partial");
  // has_default_value() is true only for a default written in the schema. Without one,
  // default_value_enum() still returns a value, namely the first one declared in the enum, so the
  // getter alone cannot tell the two situations apart.
  EXPECT_TRUE(partial->has_default_value());
  EXPECT_EQ(partial->default_value_enum()->number(), FULL);
  const FieldDescriptor* user_role = d->FindFieldByName("user_role");
  EXPECT_FALSE(user_role->has_default_value());
  EXPECT_EQ(user_role->default_value_enum()->number(), OWNER);

  // Custom options read back through the descriptors.
  EXPECT_TRUE(d->options().GetExtension(jspb::generate_xid));
  EXPECT_TRUE(d->FindFieldByName("id")->options().GetExtension(
      frameworks::client::data::key));
  const auto& shortcut = d->FindFieldByName("shortcut_details")->options();
  // Both checks are needed: the first proves that the option is written on the field, the second
  // that it is written as false. Reading the value alone could not separate a declared false from
  // an option that is absent and defaults to false.
  EXPECT_TRUE(shortcut.HasExtension(af::data::traversable));
  EXPECT_FALSE(shortcut.GetExtension(af::data::traversable));
  // The same kind of key is declared in two messages, once on the item and once for the target of
  // a shortcut. Both must carry the same semantic type, because options are attached to each field
  // separately and are not shared through the field's type.
  for (const FieldDescriptor* f :
       {d->FindFieldByName("resource_key"),
        ShortcutDetails::descriptor()->FindFieldByName(
            "target_resource_key")}) {
    SCOPED_TRACE(f->full_name());
    EXPECT_EQ(f->options().GetExtension(tresk::semantic_type),
              tresk::ST_SPII_ID);
  }
  // HasExtension is used rather than the value, so even an explicit false on this message would
  // fail the check.
  EXPECT_FALSE(ShortcutDetails::descriptor()->options().HasExtension(
      jspb::generate_xid));
}

// Pins the `Field` enum in four ways: declaration order, the reserved number, the set the
// generated validity function accepts, and the conversion between names and numbers. Adding a
// value means updating the order table, the two totals of 221 and the ranges of valid numbers.
TEST(ItemSchemaTest, FieldSelectorEnum) {
  const EnumDescriptor* e = Field_descriptor();
  const std::vector<int> kOrder = {
      1,   2,   3,   4,   5,   6,   7,    8,    9,    10,   11,  12,  13,  14,
      164, 165, 166, 167, 195, 203, 16,   168,  169,  170,  179, 196, 204, 18,
      19,  20,  21,  24,  25,  26,  27,   28,   29,   30,   31,  32,  218, 33,
      34,  35,  38,  39,  40,  41,  42,   43,   44,   45,   46,  171, 172, 173,
      174, 197, 205, 47,  48,  49,  50,   51,   52,   53,   54,  55,  56,  57,
      58,  59,  61,  62,  63,  64,  65,   66,   67,   68,   69,  70,  71,  72,
      73,  74,  75,  162, 163, 76,  77,   78,   79,   80,   81,  82,  83,  84,
      85,  86,  87,  188, 88,  89,  90,   91,   180,  181,  182, 183, 198, 206,
      92,  93,  94,  95,  96,  97,  175,  176,  177,  178,  199, 207, 98,  99,
      100, 101, 102, 103, 104, 105, 106,  107,  108,  109,  110, 111, 112, 113,
      114, 115, 116, 117, 118, 119, 120,  121,  123,  124,  125, 126, 127, 128,
      129, 130, 131, 132, 133, 134, 135,  136,  137,  138,  146, 147, 156, 157,
      139, 140, 141, 142, 143, 144, 145,  148,  149,  150,  151, 152, 153, 154,
      155, 158, 159, 192, 214, 160, 161,  184,  185,  186,  187, 189, 190, 191,
      193, 194, 200, 201, 202, 208, 209,  210,  211,  212,  219, 213, 215, 216,
      217, 220, 221, 222, 223, 224, 1002, 1003, 1004, 1005, 122};
  // Guards the hand-written table, as in the Item test. The numbers are unique: the validity set
  // below has the same size, 221, and a set would drop duplicates.
  ASSERT_EQ(kOrder.size(), 221u);
  EXPECT_EQ(ValueNumbers(e), kOrder);
  EXPECT_EQ(e->value(0)->name(), "PARENTS");
  // The last declared value is not the largest one. RESTRICTIONS has number 122 and stands after
  // 1005, so appending a value in number order at the end of the enum would break this line.
  EXPECT_EQ(e->value(e->value_count() - 1)->name(), "RESTRICTIONS");
  ASSERT_EQ(e->reserved_range_count(), 1);
  EXPECT_EQ(e->reserved_range(0)->start, 1001);
  EXPECT_EQ(e->reserved_range(0)->end, 1001);  // enum ranges are inclusive

  // The validity test accepts exactly the 221 declared numbers.
  const std::set<int> kValid = Union({Range(1, 59, {15, 17, 22, 23, 36, 37}),
                                      Range(61, 224), Range(1002, 1005)});
  // The first range gives 59 - 6 = 53 numbers, the second 224 - 61 + 1 = 164 and the third 4,
  // which adds up to 221. If this fails, the ranges are wrong rather than the enum.
  ASSERT_EQ(kValid.size(), 221u);
  // The bounds lie beyond both ends of the declared numbers, so the comparison also covers the
  // holes at 60 and from 225 to 1001, not just the accepted values.
  EXPECT_EQ(ValidNumbers(Field_IsValid, -5, 2000), kValid);
  // These values sit on the edges of the holes: 0 and 60, 225 just after 224, 1000 and 1001 before
  // 1002, and 1006 after 1005. INT_MIN and INT_MAX cover what the scan above cannot reach.
  for (int n : {INT_MIN, -1, 0, 60, 225, 1000, 1001, 1006, INT_MAX})
    EXPECT_FALSE(Field_IsValid(n)) << n;

  EXPECT_EQ(Field_Name(OWNERS__PICTURE__URL), "OWNERS__PICTURE__URL");
  // Starts with a value other than 166, so that the comparison after the parse proves the variable
  // was written.
  Field f = TITLE;
  ASSERT_TRUE(Field_Parse("OWNERS__PICTURE__URL", &f));
  EXPECT_EQ(f, 166);
  // Ties the number to the name. The checks above establish only that the last value is called
  // RESTRICTIONS and that 122 stands last in the order.
  EXPECT_EQ(Field_Name(static_cast<Field>(122)), "RESTRICTIONS");
}

// Lists the numbers each enum accepts. These sets decide what a parser does: an accepted number is
// stored in its field, any other goes to the unknown fields and leaves the field as it was.
// Whether a range starts at 0 or 1 matters most, since Role rejects a 0 that PeopleDataStatus
// accepts. Adding an enum value changes both the set here and the wire cases that use the first
// number beyond it.
TEST(ItemSchemaTest, OtherEnumValiditySets) {
  struct Case {
    const char* name;
    // The generated validity functions are plain functions of this one signature, so a function
    // pointer can hold the check for enums of different types.
    bool (*is_valid)(int);
    std::set<int> valid;
  };
  const std::vector<Case> cases = {
      {"Role", Role_IsValid, Range(1, 7)},
      {"Permission.Type", Permission_Type_IsValid, Range(1, 5)},
      {"PeopleDataStatus", PeopleDataStatus_IsValid, Range(0, 3)},
      {"PeopleDataSource", PeopleDataSource_IsValid, Range(0, 4)},
      {"PartialState", PartialState_IsValid, Range(1, 5)},
      {"RecencyReason", RecencyReason_IsValid, Range(0, 4)},
      {"CorvaItemOrigin", CorvaItemOrigin_IsValid, Range(0, 9)},
      {"PairedDocType", PairedDocType_IsValid, Range(0, 3)},
      {"TemplateData.GalleryState", TemplateData_GalleryState_IsValid,
       Range(1, 3)},
      {"ClientInfo.PlatformType", ClientInfo_PlatformType_IsValid, Range(0, 8)},
      {"ClientInfo.ScenarioType", ClientInfo_ScenarioType_IsValid,
       Union({{0, 1, 2, 4, 5, 8, 9}, Range(11, 38), {43}})},
      {"ClientInfo.RequestType", ClientInfo_RequestType_IsValid, Range(0, 5)},
      {"UserFeedback.Feature", UserFeedback_Feature_IsValid, Range(0, 3)},
      {"FeedbackItem.Type", FeedbackItem_Type_IsValid, Range(0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The upper bound is far above the largest number in the table, 43, so a value added at the
    // end of an enum shows up as a difference instead of falling outside the scan.
    EXPECT_EQ(ValidNumbers(c.is_valid, -3, 300), c.valid);
  }
  // The scenario enum's reserved numbers are four one-number ranges.
  const EnumDescriptor* scenario = ClientInfo_ScenarioType_descriptor();
  std::set<int> reserved;
  for (int i = 0; i < scenario->reserved_range_count(); ++i) {
    // Enum ranges include their end, so equal ends mean exactly one number. This is what makes it
    // enough to insert just the start below.
    EXPECT_EQ(scenario->reserved_range(i)->start,
              scenario->reserved_range(i)->end);
    reserved.insert(scenario->reserved_range(i)->start);
  }
  // The numbers 39 to 42 are neither valid nor reserved; they are simply undeclared. The validity
  // table skips them together with the four reserved ones.
  EXPECT_EQ(reserved, (std::set<int>{3, 6, 7, 10}));
  EXPECT_EQ(ReservedNumbers(ClientInfo::descriptor()),
            (std::set<int>{2, 4, 6, 7}));
  // The set comparison above would also pass if 6 and 7 were declared as one range. The count of
  // four pins them as two separate ranges.
  EXPECT_EQ(ClientInfo::descriptor()->reserved_range_count(), 4);
}

// Shows which missing fields make an Item incomplete. IsInitialized() asks for presence, not for a
// useful value, and descends into every embedded message that is set. An embedded message that is
// absent is not examined, so its own required fields do not matter.
TEST(ItemSchemaTest, ItemInitialization) {
  struct Case {
    const char* name;
    std::function<void(Item*)> build;
    bool initialized;
  };
  const std::vector<Case> cases = {
      {"only id", [](Item* i) { i->set_id("a"); }, true},
      {"empty id present", [](Item* i) { i->set_id(""); }, true},
      {"no id", [](Item* i) { i->set_title("t"); }, false},
      {"property without key",
       [](Item* i) {
         // The value is set but the key is not. The empty element has been added to the list, so
         // its required key counts even though the id of the item itself is present.
         i->set_id("a");
         i->add_property()->set_string_value("v");
       },
       false},
      {"property with empty key",
       [](Item* i) {
         // An empty string that has been set is present, and this satisfies the requirement. Code
         // that needs a key with content has to test for that itself.
         i->set_id("a");
         i->add_property()->set_key("");
       },
       true},
      {"application property without key",
       [](Item* i) {
         // `properties` is a list separate from `property`, and its elements need a key as well.
         // The first element is complete and the second is not, so one incomplete element is
         // enough to make the whole item incomplete.
         i->set_id("a");
         i->add_properties()->set_key("k");
         i->add_properties()->set_value("v");
       },
       false},
      {"shortcut without target",
       [](Item* i) {
         // The target id inside the shortcut is an ordinary string. Naming a target this way does
         // not require the embedded target item.
         i->set_id("a");
         i->mutable_shortcut_details()->set_target_id("b");
       },
       true},
      {"shortcut target without id",
       [](Item* i) {
         // The target is a complete Item and brings the required id with it. Giving it a title
         // alone creates the target and so makes the outer item incomplete.
         i->set_id("a");
         i->mutable_shortcut_details()->mutable_target_item()->set_title("t");
       },
       false},
      {"shortcut target with id",
       [](Item* i) {
         i->set_id("a");
         i->mutable_shortcut_details()->mutable_target_item()->set_id("b");
       },
       true},
      {"nested target property without key",
       [](Item* i) {
         // The check recurses through the shortcut into the target and on into the target's own
         // property list. Both ids are set here, so the key missing at the innermost level is the
         // sole reason for the failure.
         i->set_id("a");
         Item* t = i->mutable_shortcut_details()->mutable_target_item();
         t->set_id("b");
         t->add_property();
       },
       false},
      {"other records are never required",
       [](Item* i) {
         // Each of these embedded messages is created empty. The item stays complete, so none of
         // the types touched here has a required field; adding one to them would break the senders
         // that leave it out.
         i->set_id("a");
         i->add_owner();
         i->add_action()->mutable_document_share_action()->add_sharee();
         i->add_action_item();
         i->add_people_predict()->mutable_person();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    c.build(&item);
    // Checks the message built in memory first; the lines below then repeat the question for the
    // parsed copy. The bytes in between come from the partial serializer, because the ordinary one
    // demands a complete message and many of these cases are incomplete on purpose.
    EXPECT_EQ(item.IsInitialized(), c.initialized);
    // A missing required field never fails a partial parse, only a full one.
    const std::string bytes = item.SerializePartialAsString();
    Item parsed;
    EXPECT_TRUE(parsed.ParsePartialFromString(bytes));
    // The answer must survive the wire. It does because present but empty strings and messages are
    // written with length 0, so presence is not lost on the way.
    EXPECT_EQ(parsed.IsInitialized(), c.initialized);
    // Uses a fresh Item, so nothing from the partial parse can influence the result.
    // ParseFromString reads the same bytes and then returns false when a required field is
    // missing.
    EXPECT_EQ(Item().ParseFromString(bytes), c.initialized);
  }
}

// A request-like carrier of a repeated `Field` list, as the query and change
// schemas declare it.
const Descriptor* FieldListCarrier() {
  // Built once, on first use. The pool is static too, because it owns the descriptors and has to
  // live as long as anyone holds the returned pointer. It is layered on the generated pool, so
  // `Field` is found there and need not be declared again.
  static const Descriptor* carrier = [] {
    static DescriptorPool pool(DescriptorPool::generated_pool());
    // No syntax is set, which means proto2. The field list cases depend on that: the enum field
    // then rejects undeclared numbers, and a repeated field is written unpacked unless declared
    // otherwise.
    google::protobuf::FileDescriptorProto file;
    file.set_name("test/field_list_carrier.proto");
    file.set_package("corva_test");
    // The new file may refer only to types of files it depends on. Without this import the lookup
    // of `Field` would fail and BuildFile would return null.
    file.add_dependency(std::string(kDir) + "item.proto");
    auto* m = file.add_message_type();
    m->set_name("FieldList");
    auto* f = m->add_field();
    f->set_name("field");
    f->set_number(1);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_ENUM);
    // The leading dot makes the name fully qualified, so it is not looked up relative to the
    // package corva_test.
    f->set_type_name(".varno.ds.Field");
    const FileDescriptor* built = pool.BuildFile(file);
    // Null means that the schema did not build. The wire test asserts on this before it runs the
    // cases, since those dereference the descriptor.
    return built ? built->message_type(0) : nullptr;
  }();
  return carrier;
}

// `in` parsed into the carrier, whose list must then hold `fields`.
WireCase FieldListCase(std::string name, std::string in,
                       std::vector<int> fields, std::string out) {
  // Assembles the case by hand because the message has no generated class that a typed helper
  // could be given. The carrier itself is created when `make` is called, not when the case is
  // described.
  WireCase c;
  c.name = std::move(name);
  c.make = [] {
    // The factory owns the prototypes, and messages made from them must not outlive it; a static
    // one lives on after the cases. New() hands ownership of the message to the caller, which the
    // unique_ptr takes over.
    static google::protobuf::DynamicMessageFactory factory;
    return std::unique_ptr<Message>(
        factory.GetPrototype(FieldListCarrier())->New());
  };
  c.input = std::move(in);
  c.parse = kPartial;
  c.output = std::move(out);
  // Captures the expected list by value, because the check runs after this function has returned
  // and its parameters are gone.
  c.check = [fields](const Message& m) {
    const FieldDescriptor* f = m.GetDescriptor()->field(0);
    std::vector<int> got;
    // Reads the list through reflection, element by element as plain integers, so it can be
    // compared with numbers directly and without the C++ enum type.
    for (int i = 0; i < m.GetReflection()->FieldSize(m, f); ++i)
      got.push_back(m.GetReflection()->GetRepeatedEnumValue(m, f, i));
    EXPECT_EQ(got, fields);
  };
  return c;
}

// Each built case names a function that fills a message and the bytes it must produce; each parsed
// case gives input bytes, the bytes expected on output and often a check of the fields. Three
// rules recur. Declared fields are written by number, unknown ones follow in the order they
// arrived, and an enum number outside its declared set counts as unknown.
TEST(ItemSchemaTest, ItemWire) {
  const std::vector<WireCase> cases = {
      Built<Item>(
          "new item writes nothing; enum defaults without presence",
          [](Item& i) {
            // The getters return the defaults while the has_ functions still say no. Reading a
            // field does not set it, which is why the expected output is empty.
            EXPECT_EQ(i.user_role(), OWNER);
            EXPECT_EQ(i.partial(), FULL);
            EXPECT_FALSE(i.has_user_role());
            EXPECT_FALSE(i.has_partial());
            EXPECT_EQ(i.recency_date_reason(), UNKNOWN);
            EXPECT_EQ(i.corva_item_origin(), ORIGIN_UNKNOWN);
            EXPECT_EQ(i.paired_doc_type(), DOC_TYPE_UNKNOWN);
          },
          ""),
      Built<Item>(
          "clear restores OWNER and FULL",
          [](Item& i) {
            // Both defaults are 1, not 0, so clearing cannot just zero the members: 0 is not even
            // a valid Role or PartialState. The values set first differ from the defaults, so the
            // test would notice a Clear() that skipped them.
            i.set_user_role(WRITER);
            i.set_partial(PARTIAL_OFFLINE);
            i.Clear();
            EXPECT_EQ(i.user_role(), OWNER);
            EXPECT_EQ(i.partial(), FULL);
            EXPECT_FALSE(i.has_user_role() || i.has_partial());
          },
          ""),
      Built<Item>(
          "only id", [](Item& i) { i.set_id("a"); }, Bytes({0x0a, 0x01, 'a'})),
      Built<Item>(
          "default written when present",
          [](Item& i) {
            // Presence decides what is written, not whether the value equals the default. The
            // output is in number order although `partial` is set first: 0x28 is field 5, and 0xa0
            // 0x03 is 32 + 3 * 128 = 416 = 52 * 8, which is field 52.
            i.set_partial(FULL);
            i.set_starred(false);
          },
          Bytes({0x28, 0x00, 0xa0, 0x03, 0x01})),
      Parsed<Item>(
          "user_role 0 and 8, partial 6 stay unknown, after declared fields",
          Bytes({0xc8, 0x01, 0x00, 0xa0, 0x03, 0x06, 0x0a, 0x01, 'a', 0xc8,
                 0x01, 0x08}),
          kPartial,
          Bytes({0x0a, 0x01, 'a', 0xc8, 0x01, 0x00, 0xa0, 0x03, 0x06, 0xc8,
                 0x01, 0x08}),
          [](const Item& i) {
            // Role accepts 1 to 7 and PartialState 1 to 5, so 0, 8 and 6 are not stored. The id
            // arrives between them but is written first, and the three rejected values follow in
            // their order of arrival.
            EXPECT_FALSE(i.has_user_role());
            EXPECT_FALSE(i.has_partial());
            EXPECT_EQ(i.user_role(), OWNER);
            EXPECT_EQ(i.GetReflection()->GetUnknownFields(i).field_count(), 3);
          }),
      Parsed<Item>("invalid enum keeps an earlier valid value",
                   Bytes({0xc8, 0x01, 0x03, 0xc8, 0x01, 0x08}), kPartial,
                   Bytes({0xc8, 0x01, 0x03, 0xc8, 0x01, 0x08}),
                   [](const Item& i) {
                     // The usual rule that the last value wins applies only to values that are
                     // accepted. The 3 is stored as WRITER, and the later 8 goes to the unknown
                     // fields without touching it.
                     EXPECT_TRUE(i.has_user_role());
                     EXPECT_EQ(i.user_role(), WRITER);
                   }),
      Parsed<Item>(
          "parent_stable_id packed and unpacked mixed, written unpacked",
          Bytes({0xca, 0x05, 0x03, 0x01, 0xac, 0x02, 0xc8, 0x05, 0x07}),
          kPartial,
          Bytes({0xc8, 0x05, 0x01, 0xc8, 0x05, 0xac, 0x02, 0xc8, 0x05, 0x07}),
          [](const Item& i) {
            // The input holds a packed block and then a single element. The tag 0xca 0x05 is 74 +
            // 5 * 128 = 714 = 89 * 8 + 2, field 89 with a length; its three bytes are 1 and 0xac
            // 0x02, which is 44 + 2 * 128 = 300. The loose 7 is appended after them.
            ASSERT_EQ(i.parent_stable_id_size(), 3);
            EXPECT_EQ(i.parent_stable_id(1), 300);
            EXPECT_EQ(i.parent_stable_id(2), 7);
          }),
      Parsed<Item>(
          "workspace_stable_id packed", Bytes({0xca, 0x07, 0x02, 0x05, 0x06}),
          kPartial, Bytes({0xc8, 0x07, 0x05, 0xc8, 0x07, 0x06}),
          [](const Item& i) { EXPECT_EQ(i.workspace_stable_id_size(), 2); }),
      Built<Item>(
          "136, 137, 138 in number order",
          [](Item& i) {
            // Set in falling number order to show that the setters do not influence the output.
            // Field 137 is declared between 76 and 77, yet it is written between 136 and 138,
            // because serialization follows the number and not the place in the schema.
            i.mutable_client_encryption_details();
            i.set_ancestor_has_own_permissions(true);
            i.set_customer_id("c");
          },
          Bytes({0xc2, 0x08, 0x01, 'c', 0xc8, 0x08, 0x01, 0xd2, 0x08, 0x00})),
      Parsed<Item>("wrong wire type on a declared number is kept unknown",
                   Bytes({0x28, 0x01, 0x2a, 0x00}), kPartial,
                   Bytes({0x28, 0x01, 0x2a, 0x00}),
                   [](const Item& i) { EXPECT_TRUE(i.starred()); }),
      Parsed<Item>("reserved number kept unknown", Bytes({0x80, 0x01, 0x05}),
                   kPartial, Bytes({0x80, 0x01, 0x05})),
      Built<Item>(
          "merge recurses into the shortcut target",
          [](Item& to) {
            // Both sides have a shortcut with a target, so the merge goes down and joins them: the
            // target keeps the id from `to` and gains the title from `from`. Replacing the whole
            // target instead would lose the id. `from` has no id of its own, which does not matter
            // to MergeFrom.
            Item from;
            to.mutable_shortcut_details()->mutable_target_item()->set_id("x");
            from.mutable_shortcut_details()->mutable_target_item()->set_title(
                "t");
            from.add_parent("p");
            to.MergeFrom(from);
          },
          Bytes({0x12, 0x01, 'p', 0xa2, 0x08, 0x08, 0x2a, 0x06, 0x0a, 0x01, 'x',
                 0x1a, 0x01, 't'})),
      Parsed<Item>("non-UTF-8 title kept as bytes",
                   Bytes({0x1a, 0x02, 0xff, 0xfe}), kPartial,
                   Bytes({0x1a, 0x02, 0xff, 0xfe})),
      // Companion records.
      Built<LocalOnlyProperty>(
          "local property keeps independent value fields",
          [](LocalOnlyProperty& p) {
            // The two value fields are not in a oneof, so setting the second leaves the first in
            // place and both are written. A reader that expects just one value has to decide which
            // field takes precedence.
            p.set_key("k");
            p.set_string_value("x");
            p.set_bool_value(true);
          },
          Bytes({0x0a, 0x01, 'k', 0x10, 0x01, 0x22, 0x01, 'x'})),
      Parsed<SpaceSpec>("space 7 unknown, 4 accepted",
                        Bytes({0x08, 0x04, 0x08, 0x07}), kPartial,
                        Bytes({0x08, 0x04, 0x08, 0x07}),
                        [](const SpaceSpec& s) {
                          // The 4 is stored and the 7 that follows is kept as unknown, so the
                          // accepted value is still what the getter returns.
                          EXPECT_EQ(s.space(), SpaceSpec::QUARVIN_BACKUP);
                        }),
      Built<Image>(
          "negative image rotation takes ten bytes",
          [](Image& img) { img.set_rotation(-90); },
          Bytes({0x20, 0xa6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                 0x01})),
      Parsed<OfflineData>("offline flag sent length-delimited is not taken",
                          Bytes({0x0a, 0x00}), kPartial, Bytes({0x0a, 0x00}),
                          [](const OfflineData& o) {
                            // The number is declared, but the wire type does not fit the field.
                            // The bytes are preserved as an unknown field and do not count as
                            // presence.
                            EXPECT_FALSE(o.has_available_offline());
                          }),
      Built<TeamVarnoRootData>(
          "team root categories appended on merge",
          [](TeamVarnoRootData& to) {
            // Repeated fields are appended in a merge, never matched by name or replaced. One
            // element plus two give three, with the target's element first, so merging the same
            // source twice would duplicate its entries.
            TeamVarnoRootData from;
            to.add_linked_categories()->set_category_name("a");
            from.add_linked_categories()->set_category_name("b");
            from.add_linked_categories()->set_category_name("c");
            to.MergeFrom(from);
            EXPECT_EQ(to.linked_categories(2).category_name(), "c");
          },
          Bytes({0x42, 0x03, 0x0a, 0x01, 'a', 0x42, 0x03, 0x0a, 0x01, 'b', 0x42,
                 0x03, 0x0a, 0x01, 'c'})),
      Built<Capabilities>(
          "capabilities: block owner has a two-byte tag",
          [](Capabilities& c) {
            // Field 15 is the last number whose tag fits in one byte: 15 * 8 = 120 = 0x78.
            // Blocking the owner is field 55, 55 * 8 = 440 = 56 + 3 * 128, which gives 0xb8 0x03.
            c.set_can_block_owner(true);
            c.set_can_list_children(true);
          },
          Bytes({0x78, 0x01, 0xb8, 0x03, 0x01})),
      Built<Capabilities>(
          "capabilities: empty share-as stands between 18 and 20",
          [](Capabilities& c) {
            c.set_can_untrash(false);
            // Calling the mutable accessor is enough to create the message. It is then written as
            // tag 0x9a 0x01, field 19, with length 0, although nothing inside it is set.
            c.mutable_can_share_as();
            c.set_can_change_team_varno_background(true);
          },
          Bytes({0x90, 0x01, 0x01, 0x9a, 0x01, 0x00, 0xa8, 0x01, 0x00})),
      Parsed<Capabilities>(
          "capabilities: share-as occurrences merge",
          Bytes({0x9a, 0x01, 0x02, 0x18, 0x01, 0x9a, 0x01, 0x02, 0x20, 0x01}),
          kPartial, Bytes({0x9a, 0x01, 0x04, 0x18, 0x01, 0x20, 0x01}),
          [](const Capabilities& c) {
            // Two occurrences of a single embedded message are merged rather than the second
            // replacing the first. Each brings one flag in 2 bytes, and the output is one
            // occurrence of 4 bytes holding both.
            EXPECT_TRUE(c.can_share_as().owner());
            EXPECT_TRUE(c.can_share_as().reader());
          }),
      Built<Capabilities>(
          "merge overwrites with a present false",
          [](Capabilities& to) {
            // A merge copies each field that is present in the source, whatever its value. The
            // false for editing therefore overrides the true, while copying, absent in the source,
            // stays true.
            Capabilities from;
            to.set_can_edit(true);
            to.set_can_copy(true);
            from.set_can_edit(false);
            to.MergeFrom(from);
          },
          Bytes({0x18, 0x01, 0x30, 0x00})),
      Parsed<TemplateData>(
          "gallery_state defaults to UNAVAILABLE; 0 stays unknown",
          Bytes({0x18, 0x00}), kPartial, Bytes({0x18, 0x00}),
          [](const TemplateData& t) {
            // The enum accepts 1 to 3. A 0 on the wire is not read as UNAVAILABLE; the getter
            // returns that value because it is the default of a field that is not set.
            EXPECT_FALSE(t.has_gallery_state());
            EXPECT_EQ(t.gallery_state(), TemplateData::UNAVAILABLE);
          }),
      Parsed<TemplateData>(
          "gallery_state valid then invalid",
          Bytes({0x18, 0x09, 0x0a, 0x01, 'd', 0x18, 0x02}), kPartial,
          Bytes({0x0a, 0x01, 'd', 0x18, 0x02, 0x18, 0x09}),
          [](const TemplateData& t) {
            // The 9 arrives before the 2 and goes to the unknown fields, which does not stop the 2
            // from being stored. On output the 9 moves behind the declared fields.
            EXPECT_EQ(t.gallery_state(), TemplateData::AVAILABLE);
          }),
      Built<QuickAccess>(
          "quick access score is a fixed 64-bit double",
          [](QuickAccess& q) {
            // `score` is deprecated; reach it through reflection.
            q.GetReflection()->SetDouble(
                &q, q.GetDescriptor()->FindFieldByName("score"), 1.0);
          },
          Bytes({0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})),
      Built<PeoplePredict>(
          "people predict person merges",
          [](PeoplePredict& to) {
            // The target brings the id and the source the name. They land in one person of 3 + 3 =
            // 6 bytes.
            PeoplePredict from;
            to.mutable_person()->set_id("i");
            from.mutable_person()->set_name("n");
            to.MergeFrom(from);
          },
          Bytes({0x0a, 0x06, 0x12, 0x01, 'i', 0x1a, 0x01, 'n'})),
      Parsed<ApprovalSummary>(
          "approval status 5 unknown, written after initiator",
          Bytes({0x10, 0x05, 0x20, 0x01}), kPartial,
          Bytes({0x20, 0x01, 0x10, 0x05}),
          [](const ApprovalSummary& a) {
            // A status of 5 leaves the field unset, so the getter shows the unspecified default.
            // Asking has_status() is what separates this from a status that was sent.
            EXPECT_FALSE(a.has_status());
            EXPECT_EQ(a.status(), Approval::STATUS_UNSPECIFIED);
          }),
      Parsed<ApprovalSummary::ReviewerDecisionSummary>(
          "reviewer decision 3 accepted, 4 unknown",
          Bytes({0x10, 0x04, 0x10, 0x03}), kPartial,
          Bytes({0x10, 0x03, 0x10, 0x04}),
          [](const ApprovalSummary::ReviewerDecisionSummary& r) {
            EXPECT_EQ(r.decision(), ReviewerDecision::DECLINED);
          }),
      Parsed<ClientEncryptionDetails::DecryptionMetadata>(
          "decryption metadata enums out of range",
          Bytes({0x18, 0x04, 0x30, 0x03, 0x0a, 0x01, 'w'}), kPartial,
          Bytes({0x0a, 0x01, 'w', 0x18, 0x04, 0x30, 0x03}),
          [](const ClientEncryptionDetails::DecryptionMetadata& m) {
            // Each of the two enums gets a number beyond its range, and both fields stay unset.
            // The wrapped key, which arrives last, is written first, ahead of the two unknown
            // values.
            EXPECT_FALSE(m.has_aes_256_gcm_chunk_size());
            EXPECT_FALSE(m.has_key_format());
          }),
      Built<ClientEncryptionDetails>(
          "decryption metadata merges",
          [](ClientEncryptionDetails& to) {
            ClientEncryptionDetails from;
            to.mutable_decryption_metadata()->set_wrapped_key("k");
            from.mutable_decryption_metadata()->set_jwt("j");
            to.MergeFrom(from);
          },
          Bytes({0x12, 0x06, 0x0a, 0x01, 'k', 0x22, 0x01, 'j'})),
      Parsed<LinkShareMetadata>(
          "link share: reserved field 1 written after field 5",
          Bytes({0x08, 0x01, 0x28, 0x01, 0x20, 0x07}), kPartial,
          Bytes({0x28, 0x01, 0x08, 0x01, 0x20, 0x07}),
          [](const LinkShareMetadata& l) {
            // Field 4 is declared, but 7 is not one of its values, so it joins the reserved field
            // 1 among the unknown fields. Both follow field 5 in the order they came.
            EXPECT_FALSE(l.has_security_update_change_disabled_reason());
          }),
      Parsed<ShortcutDetails>("shortcut lookup status 5 unknown",
                              Bytes({0x20, 0x05}), kPartial,
                              Bytes({0x20, 0x05})),
  };
  RunWireCases(cases);
  // Must come before the carrier cases, because they obtain a prototype from this descriptor and
  // cannot work with null.
  ASSERT_NE(FieldListCarrier(), nullptr);
  // The number 60 is the gap in `Field`. It is removed from the list and written after the
  // accepted elements, each with a tag of its own, even when it came from a packed block. So a
  // round trip keeps an undeclared selector but changes its position: 21, 60, 2 becomes 21, 2, 60.
  // In the mixed case 0xea 0x07 is 106 + 7 * 128 = 1002, a selector that needs two bytes.
  RunWireCases({
      // A repeated Field list in a carrier message.
      FieldListCase("field list unpacked with unknown 60",
                    Bytes({0x08, 21, 0x08, 60, 0x08, 2}), {21, 2},
                    Bytes({0x08, 21, 0x08, 2, 0x08, 60})),
      FieldListCase("field list packed with unknown 60",
                    Bytes({0x0a, 0x03, 21, 60, 2}), {21, 2},
                    Bytes({0x08, 21, 0x08, 2, 0x08, 60})),
      FieldListCase("field list packed and unpacked mixed",
                    Bytes({0x08, 0x01, 0x0a, 0x03, 0xea, 0x07, 0x02}),
                    {1, 1002, 2},
                    Bytes({0x08, 0x01, 0x08, 0xea, 0x07, 0x08, 0x02})),
  });
}

// The messages here lean on two oneofs, the kind of an Action and the people of a Justification.
// For both, a different member on the wire or in a merge replaces the earlier one, while the same
// member seen twice is merged.
TEST(ItemSchemaTest, ItemSuggestWire) {
  const std::vector<WireCase> cases = {
      Built<Action>(
          "empty action", [](Action&) {}, ""),
      Built<Action>(
          "view action with an open step",
          [](Action& a) {
            // Each accessor creates its level. The lengths nest accordingly: the empty open step
            // takes 2 bytes, the sub-action around it has length 2, and the view action around
            // that has length 4.
            a.mutable_document_view_action()->add_sub_action()->mutable_open();
          },
          Bytes({0x1a, 0x04, 0x12, 0x02, 0x0a, 0x00})),
      Parsed<Action>(
          "last kind on the wire wins", Bytes({0x1a, 0x00, 0x22, 0x00}),
          kPartial, Bytes({0x22, 0x00}),
          [](const Action& a) {
            // Field 3 is dropped as soon as field 4 arrives. Unlike a rejected enum value it does
            // not go to the unknown fields, so it is missing from the output altogether.
            EXPECT_EQ(a.action_detail_case(), Action::kDocumentShareAction);
          }),
      Parsed<Action>(
          "repeated occurrences of the set kind merge",
          Bytes({0x12, 0x03, 0x12, 0x01, 'd', 0x12, 0x03, 0x1a, 0x01, 'p'}),
          kPartial, Bytes({0x12, 0x06, 0x12, 0x01, 'd', 0x1a, 0x01, 'p'}),
          [](const Action& a) {
            // The same kind occurs twice, so its contents are joined: 3 + 3 bytes become one
            // message of length 6.
            EXPECT_EQ(a.document_marga_action().discussion_id(), "d");
            EXPECT_EQ(a.document_marga_action().post_id(), "p");
          }),
      Parsed<Action>("reserved number 1 kept and written last",
                     Bytes({0x08, 0x01, 0x12, 0x00}), kPartial,
                     Bytes({0x12, 0x00, 0x08, 0x01})),
      Built<Action>(
          "merge switches the kind",
          [](Action& to) {
            // The source has a different kind set. The merge clears the target's kind first and
            // then takes over the calendar event, so nothing of the email action remains.
            Action from;
            to.mutable_email_view_action();
            from.mutable_calendar_event_action()->set_event_id("e");
            to.MergeFrom(from);
            EXPECT_FALSE(to.has_email_view_action());
          },
          Bytes({0x32, 0x03, 0x12, 0x01, 'e'})),
      Parsed<DocumentShareAction>("sharee_role 9 unknown, reads OWNER",
                                  Bytes({0x18, 0x09, 0x22, 0x00}), kPartial,
                                  Bytes({0x22, 0x00, 0x18, 0x09}),
                                  [](const DocumentShareAction& s) {
                                    // Role ends at 7, so 9 is not stored and the getter falls back
                                    // to OWNER. A caller must ask has_sharee_role() before using
                                    // the role, or a role it does not know looks like ownership.
                                    EXPECT_FALSE(s.has_sharee_role());
                                    EXPECT_EQ(s.sharee_role(), OWNER);
                                    EXPECT_EQ(s.sub_action_size(), 1);
                                  }),
      Parsed<DocumentViewAction::DocumentViewSubAction>(
          "marker keeps its unknown content", Bytes({0x0a, 0x02, 0x28, 0x01}),
          kPartial, Bytes({0x0a, 0x02, 0x28, 0x01})),
      Built<DocumentViewAction>(
          "sub-action without a step is still an element",
          [](DocumentViewAction& v) { v.add_sub_action(); },
          Bytes({0x12, 0x00})),
      Built<CalendarEventAction>(
          "negative guest count",
          [](CalendarEventAction& c) { c.set_guest_count(-1); },
          Bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                 0x01})),
      Parsed<Justification>("justification: field 4 after 3 leaves all_people",
                            Bytes({0x1a, 0x00, 0x22, 0x00}), kPartial,
                            Bytes({0x22, 0x00}),
                            [](const Justification& j) {
                              // Fields 3 and 4 belong to the same oneof, so the later all_people
                              // displaces primary_person even though both were sent empty.
                              EXPECT_TRUE(j.has_all_people());
                              EXPECT_FALSE(j.has_primary_person());
                            }),
      Parsed<Justification>(
          "justification: primary_person occurrences merge",
          Bytes({0x1a, 0x03, 0x12, 0x01, 'a', 0x1a, 0x03, 0x1a, 0x01, 'b'}),
          kPartial, Bytes({0x1a, 0x06, 0x12, 0x01, 'a', 0x1a, 0x01, 'b'})),
      Parsed<Justification>(
          "justification: deprecated person list beside the oneof",
          Bytes({0x12, 0x00, 0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                 0xff, 0xff, 0x01, 0x1a, 0x00, 0x12, 0x00, 0x12, 0x00}),
          kPartial,
          Bytes({0x12, 0x00, 0x12, 0x00, 0x12, 0x00, 0x1a, 0x00, 0x28, 0xff,
                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
          [](const Justification& j) {
            // Field 2 is a repeated field outside the oneof, so its three empty elements and
            // primary_person coexist. The elements arrive scattered around the other fields and
            // are gathered on output. The time of -1 takes ten bytes, because negative varints are
            // extended to 64 bits.
            EXPECT_TRUE(j.has_primary_person());
            EXPECT_EQ(j.event_time_millis(), -1);
          }),
      Built<Justification>(
          "justification: merge replaces primary_person by all_people",
          [](Justification& to) {
            // Each side has a different member of the oneof. The source's member wins as a whole,
            // and the id of the earlier person is gone from the output.
            Justification from;
            to.mutable_primary_person()->set_id("a");
            from.mutable_all_people()->add_permission()->set_id("b");
            to.MergeFrom(from);
            EXPECT_FALSE(to.has_primary_person());
          },
          Bytes({0x22, 0x05, 0x0a, 0x03, 0x12, 0x01, 'b'})),
      Parsed<UserFeedback>(
          "feature 7 unknown, written after feedback_item",
          Bytes({0x08, 0x07, 0x12, 0x00}), kPartial,
          Bytes({0x12, 0x00, 0x08, 0x07}),
          [](const UserFeedback& u) { EXPECT_FALSE(u.has_feature()); }),
      Parsed<UserFeedback>("feature -1 on ten bytes re-emitted unchanged",
                           Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0x01}),
                           kPartial,
                           Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0x01})),
      Parsed<FeedbackItem>(
          "feedback type valid then invalid", Bytes({0x08, 0x02, 0x08, 0x03}),
          kPartial, Bytes({0x08, 0x02, 0x08, 0x03}),
          [](const FeedbackItem& f) {
            // The enum ends at 2, so the later 3 is kept as unknown. The bytes come out as they
            // went in, but only the 2 is visible through the field.
            EXPECT_EQ(f.type(), FeedbackItem::NOT_HELPFUL_RIGHT_NOW);
          }),
      Parsed<FeedbackItem>("feedback tree three levels deep",
                           Bytes({0x12, 0x01, 'r', 0x1a, 0x07, 0x1a, 0x05, 0x08,
                                  0x01, 0x12, 0x01, 'g', 0x1a, 0x00}),
                           kPartial,
                           Bytes({0x12, 0x01, 'r', 0x1a, 0x07, 0x1a, 0x05, 0x08,
                                  0x01, 0x12, 0x01, 'g', 0x1a, 0x00}),
                           [](const FeedbackItem& f) {
                             // Fatal, since the next line indexes into the list. The first child
                             // holds 7 bytes, of which 5 are the grandchild with id "g"; the
                             // second child is empty and still counts as an element.
                             ASSERT_EQ(f.child_item_size(), 2);
                             EXPECT_EQ(f.child_item(0).child_item(0).item_id(),
                                       "g");
                           }),
      Parsed<CreateUserFeedbackResponse>(
          "feedback response re-emits what it got", Bytes({0x08, 0x01}),
          kPartial, Bytes({0x08, 0x01})),
      Parsed<ClientInfo>(
          "client info: scenario 10 unknown, after field 8",
          Bytes({0x18, 0x0a, 0x40, 0x01}), kPartial,
          Bytes({0x40, 0x01, 0x18, 0x0a}),
          [](const ClientInfo& c) { EXPECT_FALSE(c.has_scenario_type()); }),
      Parsed<ClientInfo>("client info: reserved field 2 kept",
                         Bytes({0x10, 0x01, 0x08, 0x08}), kPartial,
                         Bytes({0x08, 0x08, 0x10, 0x01})),
  };
  RunWireCases(cases);
}

// Covers text segments: flags that are present but false, repeated occurrences of the link, and
// bytes that are not valid text. A bool is normalised on the way through, so a 2 or a ten-byte
// value comes out as a single 1, and the output can be shorter than the input.
TEST(ItemSchemaTest, FormattingWire) {
  const std::vector<WireCase> cases = {
      Built<FormattedText>(
          "empty text", [](FormattedText&) {}, ""),
      Built<FormattedText::TextSegment>(
          "bold present and false",
          [](FormattedText::TextSegment& s) { s.set_bold(false); },
          Bytes({0x18, 0x00})),
      Built<FormattedText::TextSegment>(
          "empty link present",
          [](FormattedText::TextSegment& s) { s.mutable_link(); },
          Bytes({0x12, 0x00})),
      Parsed<FormattedText::TextSegment>(
          "second link occurrence merges, last url wins",
          Bytes({0x12, 0x03, 0x0a, 0x01, 'a', 0x12, 0x03, 0x0a, 0x01, 'b'}),
          kPartial, Bytes({0x12, 0x03, 0x0a, 0x01, 'b'})),
      Parsed<FormattedText::TextSegment>(
          "bold 2 and a ten-byte bool read as true",
          Bytes({0x18, 0x02, 0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                 0x80, 0x80, 0x01}),
          kPartial, Bytes({0x18, 0x01, 0x20, 0x01})),
      Parsed<FormattedText::TextSegment>(
          "non-UTF-8 text kept", Bytes({0x0a, 0x02, 0xc3, 0x28}), kPartial,
          Bytes({0x0a, 0x02, 0xc3, 0x28})),
      Parsed<FormattedText::TextSegment>(
          "unknown field 5 after field 4", Bytes({0x28, 0x01, 0x20, 0x01}),
          kPartial, Bytes({0x20, 0x01, 0x28, 0x01})),
      Built<FormattedText>(
          "merge appends segments after the target's",
          [](FormattedText& to) {
            // The source's segments follow the target's in their own order. The last one has no
            // text and consists of the italic flag alone, 0x20 0x01, which makes it a 2-byte
            // element.
            FormattedText from;
            to.add_text_segment()->set_text("a");
            from.add_text_segment()->set_text("b");
            from.add_text_segment()->set_italic(true);
            to.MergeFrom(from);
          },
          Bytes({0x0a, 0x03, 0x0a, 0x01, 'a', 0x0a, 0x03, 0x0a, 0x01, 'b', 0x0a,
                 0x02, 0x20, 0x01})),
  };
  RunWireCases(cases);
}

// The status enum has no 0: its default SUCCESS is 1 and the highest number accepted here is 266.
// The cases test both edges and show that an unset status and a rejected one read the same.
TEST(ItemSchemaTest, LocalPropertyWire) {
  const std::vector<WireCase> cases = {
      Built<LocalPropertyMigrateResponse>(
          "fresh response",
          [](LocalPropertyMigrateResponse& r) {
            EXPECT_FALSE(r.has_status());
            EXPECT_EQ(r.status(), SUCCESS);
          },
          ""),
      Built<LocalPropertyMigrateResponse>(
          "SUCCESS written when set",
          [](LocalPropertyMigrateResponse& r) { r.set_status(SUCCESS); },
          Bytes({0x08, 0x01})),
      Parsed<LocalPropertyMigrateResponse>(
          "status 266 accepted", Bytes({0x08, 0x8a, 0x02}), kPartial,
          Bytes({0x08, 0x8a, 0x02}),
          [](const LocalPropertyMigrateResponse& r) {
            // The varint 0x8a 0x02 is 10 + 2 * 128 = 266. The cast compares the plain number, so
            // the test does not depend on the name of that value.
            EXPECT_TRUE(r.has_status());
            EXPECT_EQ(static_cast<int>(r.status()), 266);
          }),
      Parsed<LocalPropertyMigrateResponse>(
          "status 0 and 267 unknown", Bytes({0x08, 0x00, 0x08, 0x8b, 0x02}),
          kPartial, Bytes({0x08, 0x00, 0x08, 0x8b, 0x02}),
          [](const LocalPropertyMigrateResponse& r) {
            // Neither 0 nor 267 is stored, yet status() answers SUCCESS. Only has_status() tells a
            // reported success from a code this schema does not know.
            EXPECT_FALSE(r.has_status());
            EXPECT_EQ(r.status(), SUCCESS);
          }),
      Parsed<LocalPropertyMigrateRequest>(
          "remove keeps empty elements in order",
          Bytes({0x1a, 0x01, 'a', 0x1a, 0x00, 0x1a, 0x01, 'b'}), kPartial,
          Bytes({0x1a, 0x01, 'a', 0x1a, 0x00, 0x1a, 0x01, 'b'})),
      Built<LocalPropertyMigrateRequest>(
          "merge appends remove; a present empty prefix overwrites",
          [](LocalPropertyMigrateRequest& to) {
            // The two fields merge differently. The prefix is a single string and present in the
            // source, so its empty value replaces "p"; the remove list is appended to, giving "y"
            // and then "x".
            LocalPropertyMigrateRequest from;
            to.set_prefix("p");
            to.add_remove("y");
            from.set_prefix("");
            from.add_remove("x");
            to.MergeFrom(from);
          },
          Bytes({0x12, 0x00, 0x1a, 0x01, 'y', 0x1a, 0x01, 'x'})),
  };
  RunWireCases(cases);
}

TEST(ItemSchemaTest, PeopleWire) {
  const std::vector<WireCase> cases = {
      Built<Person>(
          "new person", [](Person&) {}, ""),
      Parsed<ProfilePhoto>("is_monogram 2 reads true", Bytes({0x10, 0x02}),
                           kPartial, Bytes({0x10, 0x01})),
      Built<ProfilePhoto>(
          "explicit false default written when set",
          [](ProfilePhoto& p) {
            // The flag is false by default and is still written once it has been set. It comes
            // first on the wire, as field 2 before the background in field 3.
            p.set_monogram_background("b");
            p.set_is_monogram(false);
          },
          Bytes({0x10, 0x00, 0x1a, 0x01, 'b'})),
      Parsed<PeopleRequestInternal>(
          "ids keep empty elements",
          Bytes({0x0a, 0x01, 'a', 0x0a, 0x00, 0x0a, 0x01, 'b'}), kPartial,
          Bytes({0x0a, 0x01, 'a', 0x0a, 0x00, 0x0a, 0x01, 'b'})),
      Parsed<PeopleResponseInternal>(
          "response round trip with unknown inside a person",
          Bytes({0x0a, 0x06, 0x22, 0x02, 0x10, 0x01, 0x38, 0x05, 0x0a, 0x03,
                 0x12, 0x01, 'n'}),
          kPartial,
          Bytes({0x0a, 0x06, 0x22, 0x02, 0x10, 0x01, 0x38, 0x05, 0x0a, 0x03,
                 0x12, 0x01, 'n'})),
  };
  RunWireCases(cases);
  // Finds the enum by its full name, which also pins its place at the top level of the package
  // rather than inside a message. The five values agree with the range 0 to 4 in the validity
  // table.
  const EnumDescriptor* source =
      DescriptorPool::generated_pool()->FindEnumTypeByName(
          "varno.ds.PeopleDataSource");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->value_count(), 5);
  // The default is false, which a bool has anyway, so no getter could reveal whether the schema
  // spells it out. The descriptor records it.
  EXPECT_TRUE(ProfilePhoto::descriptor()
                  ->FindFieldByName("is_monogram")
                  ->has_default_value());
}

TEST(ItemSchemaTest, PermissionWire) {
  const std::vector<WireCase> cases = {
      Built<Permission>(
          "default permission",
          [](Permission& p) {
            // An untouched permission reads as a user with the role OWNER. That comes from the
            // defaults alone, as the has_ checks show, so presence has to be tested before these
            // values are trusted.
            EXPECT_EQ(p.type(), Permission::USER);
            EXPECT_EQ(p.role(), OWNER);
            EXPECT_EQ(p.people_data_status(), UNKNOWN_PEOPLE_DATA_STATUS);
            EXPECT_FALSE(p.has_type() || p.has_role() ||
                         p.has_people_data_status());
          },
          ""),
      Parsed<Permission>("role 0 and 8 unknown, written last",
                         Bytes({0x30, 0x00, 0x30, 0x08, 0x12, 0x01, 'x'}),
                         kPartial,
                         Bytes({0x12, 0x01, 'x', 0x30, 0x00, 0x30, 0x08}),
                         [](const Permission& p) {
                           EXPECT_FALSE(p.has_role());
                           EXPECT_EQ(p.role(), OWNER);
                         }),
      Parsed<Permission>("type 6 and people_data_status 4 unknown",
                         Bytes({0x80, 0x01, 0x04, 0x08, 0x06}), kPartial,
                         Bytes({0x80, 0x01, 0x04, 0x08, 0x06}),
                         [](const Permission& p) {
                           // The values lie one beyond their ranges, 5 for the type and 3 for the
                           // data status. Both stay unset, and since there is no declared field to
                           // write, the output repeats the input order: field 16 and then field 1.
                           EXPECT_FALSE(p.has_type());
                           EXPECT_FALSE(p.has_people_data_status());
                         }),
      Parsed<Permission>(
          "people_data_status 0 accepted", Bytes({0x80, 0x01, 0x00}), kPartial,
          Bytes({0x80, 0x01, 0x00}),
          [](const Permission& p) { EXPECT_TRUE(p.has_people_data_status()); }),
      Parsed<Permission>("explicit OWNER written; second string wins",
                         Bytes({0x12, 0x01, 'a', 0x30, 0x01, 0x12, 0x01, 'b'}),
                         kPartial, Bytes({0x12, 0x01, 'b', 0x30, 0x01})),
      Built<Permission>(
          "merge copies only present fields",
          [](Permission& to) {
            // The role is absent in the source and so stays READER, and the id survives for the
            // same reason. The deleted flag is present with the value false, so it is copied and
            // written as 0x50 0x00.
            Permission from;
            to.set_id("i");
            to.set_role(READER);
            from.set_name("n");
            from.set_deleted(false);
            to.MergeFrom(from);
          },
          Bytes({0x12, 0x01, 'i', 0x1a, 0x01, 'n', 0x30, 0x02, 0x50, 0x00})),
      Built<PermissionSummary>(
          "negative summary count",
          [](PermissionSummary& s) { s.set_entry_count(-1); },
          Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                 0x01})),
      Parsed<ListPermissionsResponse>(
          "list response status 267 unknown",
          Bytes({0x08, 0x8b, 0x02, 0x1a, 0x01, 'e'}), kPartial,
          Bytes({0x1a, 0x01, 'e', 0x08, 0x8b, 0x02}),
          [](const ListPermissionsResponse& r) {
            // The status is a required field. An unknown number does not fill it, so a response
            // from a peer with a newer status code counts as incomplete and a full parse rejects
            // it.
            EXPECT_FALSE(r.has_status());
            EXPECT_FALSE(r.IsInitialized());
          }),
      Built<InsertPermissionRequest>(
          "insert request in number order",
          [](InsertPermissionRequest& r) {
            // The setters run in mixed order and the output is sorted by number: item id 1, role
            // 2, type 3, the notification flag 6, the empty descriptor 7 and the listed flag 8.
            r.set_is_listed(false);
            r.mutable_request_descriptor();
            r.set_skip_notification_email(true);
            r.set_type(Permission::GROUP);
            r.set_role(OWNER);
            r.set_item_id("i");
          },
          Bytes({0x0a, 0x01, 'i', 0x10, 0x01, 0x18, 0x02, 0x30, 0x01, 0x3a,
                 0x00, 0x40, 0x00})),
      Parsed<DeltaPermission>("delta type 5 unknown",
                              Bytes({0x08, 0x05, 0x18, 0x01}), kPartial,
                              Bytes({0x18, 0x01, 0x08, 0x05}),
                              [](const DeltaPermission& d) {
                                // An unknown delta type reads as INSERT, the default. The type is
                                // also required, so has_type() or a full parse is what reveals the
                                // difference.
                                EXPECT_FALSE(d.has_type());
                                EXPECT_EQ(d.type(), INSERT);
                              }),
  };
  RunWireCases(cases);
}

// Shows for the permission requests and responses which fields must be present. Wrappers such as
// the options and internal response are complete while empty, and become incomplete once they hold
// an incomplete message.
TEST(ItemSchemaTest, PermissionRequestInitialization) {
  struct Case {
    const char* name;
    std::function<bool()> initialized;
    bool want;
  };
  // Parses leniently, so the bytes are accepted even when a required field is missing, and then
  // reports completeness. The cases capture this helper by reference; it is declared in the same
  // scope as the table and lives until the loop is done.
  auto parsed = [](Message* m, const std::string& bytes) {
    EXPECT_TRUE(m->ParsePartialFromString(bytes));
    return m->IsInitialized();
  };
  const std::vector<Case> cases = {
      {"list request without id",
       [] { return ListPermissionsRequest().IsInitialized(); }, false},
      {"list request with empty descriptor",
       [] {
         ListPermissionsRequest r;
         r.set_id("i");
         r.mutable_request_descriptor();
         return r.IsInitialized();
       },
       true},
      {"options without request",
       [] { return ListPermissionsWithOptions().IsInitialized(); }, true},
      {"options with request lacking id",
       [] {
         ListPermissionsWithOptions o;
         o.mutable_request();
         return o.IsInitialized();
       },
       false},
      {"empty list response",
       [] { return ListPermissionsResponse().IsInitialized(); }, false},
      {"list response with SUCCESS",
       [] {
         // The permission added here is empty and does not disturb the result, because Permission
         // has no required field. The status alone makes the response complete.
         ListPermissionsResponse r;
         r.set_status(SUCCESS);
         r.add_permission();
         return r.IsInitialized();
       },
       true},
      {"internal response without response",
       [] { return ListPermissionsResponseInternal().IsInitialized(); }, true},
      {"internal response lacking status",
       [] {
         ListPermissionsResponseInternal r;
         r.mutable_response();
         return r.IsInitialized();
       },
       false},
      {"delta response with status only",
       [] {
         ListPermissionsDeltaResponse r;
         r.set_status(SUCCESS);
         return r.IsInitialized();
       },
       true},
      {"delta response with one delta lacking type",
       [] {
         // The three deltas are added with the incomplete one in the middle, so a check that
         // looked at just the first or last element would pass wrongly.
         ListPermissionsDeltaResponse r;
         r.set_status(SUCCESS);
         r.add_delta_permission()->set_type(INSERT);
         r.add_delta_permission();
         r.add_delta_permission()->set_type(UPDATE);
         return r.IsInitialized();
       },
       false},
      {"delete request with item id only",
       [] {
         DeletePermissionRequest r;
         r.set_item_id("i");
         return r.IsInitialized();
       },
       false},
      {"delete request with both ids",
       [] {
         DeletePermissionRequest r;
         r.set_item_id("i");
         r.set_permission_id("p");
         return r.IsInitialized();
       },
       true},
      {"insert request without type",
       [] {
         // Item id and role are set, and the type is missing. Its getter would still return a
         // default, but a default does not meet the requirement.
         InsertPermissionRequest r;
         r.set_item_id("i");
         r.set_role(WRITER);
         return r.IsInitialized();
       },
       false},
      {"insert request with role 9 on the wire",
       [&parsed] {
         // The bytes do contain a role, but 9 is outside 1 to 7 and goes to the unknown fields.
         // The required role therefore counts as missing. The next case differs only in sending 3
         // and is complete.
         InsertPermissionRequest r;
         return parsed(&r, Bytes({0x0a, 0x01, 'i', 0x10, 0x09, 0x18, 0x01}));
       },
       false},
      {"insert request complete",
       [&parsed] {
         InsertPermissionRequest r;
         return parsed(&r, Bytes({0x0a, 0x01, 'i', 0x10, 0x03, 0x18, 0x01}));
       },
       true},
      {"mutate response without status",
       [] { return MutatePermissionResponse().IsInitialized(); }, false},
      {"mutate response with status",
       [] {
         // An error status satisfies the requirement as well as SUCCESS does. Being initialized
         // says that the message is well formed, not that the operation worked.
         MutatePermissionResponse r;
         r.set_status(PERMISSION_DENIED);
         r.mutable_permission();
         return r.IsInitialized();
       },
       true},
      {"delta without type", [] { return DeltaPermission().IsInitialized(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.initialized(), c.want);
  }
  // The checking parse refuses what the partial parse accepts.
  ListPermissionsResponse r;
  // The same bytes go through both parsers. They hold field 3 but no status, so the checking parse
  // returns false and the partial one true. Reusing `r` is fine, because each parse clears the
  // message before reading.
  EXPECT_FALSE(r.ParseFromString(Bytes({0x1a, 0x01, 'e'})));
  EXPECT_TRUE(r.ParsePartialFromString(Bytes({0x1a, 0x01, 'e'})));
}

}  // namespace
}  // namespace ds
}  // namespace varno
