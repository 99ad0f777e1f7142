// Tests of the engine's schema files: registration, wire forms, required-field
// checks and the descriptor facts that are easy to get wrong when the schemas
// are edited (declared defaults, reserved numbers, declaration order).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include "apps/varno/corva/proto/activity_minimal.pb.h"
#include "apps/varno/corva/proto/content.pb.h"
#include "apps/varno/corva/proto/mutation.pb.h"
#include "apps/varno/corva/proto/operation.pb.h"
#include "apps/varno/corva/proto/options.pb.h"
#include "apps/varno/corva/proto/paged_query_state.pb.h"
#include "apps/varno/corva/proto/structured_log.pb.h"
#include "apps/varno/corva/proto/sync_engine_activity_state.pb.h"
#include "engine_schema_test_extensions.pb.h"
#include "gtest/gtest.h"
#include "proto/tests/schema_test_util.h"

namespace corva {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::EnumDescriptor;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::Reflection;
using schema_testing::Built;
using schema_testing::Bytes;
using schema_testing::Cat;
using schema_testing::InitCase;
using schema_testing::kMinusOne;
using schema_testing::kPartial;
using schema_testing::Maker;
using schema_testing::Parsed;
using schema_testing::Range;
using schema_testing::RunWireCases;
using schema_testing::Serialize;
using schema_testing::Union;

// ---------------------------------------------------------------------------
// Helpers

// Adds, somewhere below `message`, an empty sub-message of a type that
// declares a required field, so that `message` becomes incomplete. Walks the
// schema by reflection, so it does not depend on how the other schema files
// name their fields.
bool AddIncompleteSubMessage(Message* message, int depth = 0) {
  // Message types can contain themselves, directly or through others, so the walk needs a bound.
  // With the outer call at depth 0, messages at depths 0 to 4 have their fields examined, and
  // deeper ones are given up.
  if (depth > 4) return false;
  const Descriptor* d = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Scalars can't hold a sub-message. Maps are passed over too, so a required field that can be
    // reached just through a map value isn't found.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    const Descriptor* sub_type = f->message_type();
    bool direct = false;
    for (int k = 0; k < sub_type->field_count(); ++k) {
      // A required field in the sub-type itself is enough: a newly created sub-message leaves it
      // unset and is therefore incomplete.
      if (sub_type->field(k)->is_required()) direct = true;
    }
    // The sub-message is created before it is known to be useful, because the recursion needs a
    // real message to work on. The parent owns it.
    Message* sub = f->is_repeated() ? r->AddMessage(message, f) : r->MutableMessage(message, f);
    // Succeeds at once if the empty sub-message is already incomplete, otherwise tries to place
    // one further down. On success the chain of sub-messages is left in place, since removing it
    // would make the message complete again.
    if (direct || AddIncompleteSubMessage(sub, depth + 1)) return true;
    // Undoes a branch that led nowhere, so that a successful walk leaves just the chain that ends
    // in the incomplete message. For a repeated field the element just added is the last one,
    // which is why RemoveLast removes the right one.
    if (f->is_repeated()) {
      r->RemoveLast(message, f);
    } else {
      r->ClearField(message, f);
    }
  }
  // Reports that no such sub-type was found within the depth limit. The callers assert on the
  // result, because the message would otherwise still be complete and their case would test
  // nothing.
  return false;
}

// The id is what makes an item complete: the tables below expect messages holding an item without
// one to be uninitialized.
void SetItemId(varno::ds::Item* item, const std::string& id) { item->set_id(id); }

// ---------------------------------------------------------------------------
// Registration

TEST(EngineSchemaTest, EveryFileIsInTheGeneratedPool) {
  const char* const kFiles[] = {
      "apps/varno/corva/proto/activity_minimal.proto",
      "apps/varno/corva/proto/paged_query_state.proto",
      "apps/varno/corva/proto/structured_log.proto",
      "apps/varno/corva/proto/mutation.proto",
      "apps/varno/corva/proto/operation.proto",
      "apps/varno/corva/proto/sync_engine_activity_state.proto",
      "apps/varno/corva/proto/content.proto",
      "apps/varno/corva/proto/options.proto",
  };
  // Touch one class of each file so that a static link keeps its registration.
  ActivityQueryRequest a;
  CorvaQueryState b;
  StructuredLogEntry c;
  MutateItemRequest d;
  Operation e;
  ItemEvent f;
  ContentRange g;
  options::TokenBucketOptions h;
  for (const char* name : kFiles) {
    // A null result means the file isn't registered under this exact path. The loop goes on after
    // a failure and adds the path to the message, so one run names the files that are missing.
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
  }
}

// Compares the full import list of each schema, in order, so an added, dropped or moved import
// shows up as a difference.
TEST(EngineSchemaTest, ImportsAreInTheirDeclaredOrder) {
  struct Case {
    // Just the last part of the path; the common directory is put in front at the lookup.
    const char* file;
    std::vector<std::string> imports;
  };
  const std::string ds = "apps/varno/dataservice/proto/";
  const std::string cv = "apps/varno/corva/proto/";
  const std::string aii = "apps/varno/storage/api/authorized_item_id.proto";
  const std::vector<Case> cases = {
      {"activity_minimal.proto",
       {ds + "dataservice_request_descriptor.proto", ds + "item.proto", ds + "permission.proto",
        ds + "query.proto", ds + "status.proto"}},
      {"paged_query_state.proto", {ds + "item.proto", ds + "query.proto", ds + "status.proto"}},
      {"structured_log.proto",
       {cv + "mutation.proto", cv + "operation.proto", ds + "change.proto", ds + "item.proto",
        ds + "status.proto"}},
      {"mutation.proto",
       {ds + "dataservice_request_descriptor.proto", ds + "item.proto", ds + "workspace.proto", aii}},
      {"operation.proto",
       {cv + "content.proto", ds + "dataservice_request_descriptor.proto", ds + "item.proto",
        ds + "status.proto", aii}},
      {"sync_engine_activity_state.proto", {cv + "content.proto", ds + "status.proto"}},
      {"content.proto", {ds + "item.proto"}},
      {"options.proto", {cv + "varno_api_options.proto", ds + "item.proto", ds + "query.proto"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const google::protobuf::FileDescriptor* file =
        DescriptorPool::generated_pool()->FindFileByName(cv + c.file);
    // Needed before the dependency reads, which go through this pointer.
    ASSERT_NE(file, nullptr);
    std::vector<std::string> got;
    // The descriptor lists dependencies in the order of the import statements, and comparing
    // vectors checks that order together with the count.
    for (int i = 0; i < file->dependency_count(); ++i) got.push_back(file->dependency(i)->name());
    EXPECT_EQ(got, c.imports);
    // The other tests here rest on proto2 behaviour: required fields, field presence, and
    // undeclared enum numbers that go to the unknown fields.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  }
}

// ---------------------------------------------------------------------------
// Wire forms, one table per schema file

TEST(ActivityMinimalSchemaTest, WireForms) {
  // Most rows parse partially, so a missing required field doesn't stop them. Tags read as field
  // number times 8 plus wire type: 12 00 is field 2, length-delimited and empty, which still
  // counts as present. The recursive row carries 80 80 01, the varint for 16384; as a bool it is
  // true and comes back as the single byte 01.
  RunWireCases({
      Built<ActionDetail>(
          "empty edit is the set oneof member", [](ActionDetail& m) { m.mutable_edit(); },
          Bytes({0x12, 0x00})),
      Parsed<ActionDetail>(
          "parsed empty edit sets the oneof", Bytes({0x12, 0x00}), kPartial, Bytes({0x12, 0x00}),
          [](const ActionDetail& m) { EXPECT_EQ(m.action_detail_case(), ActionDetail::kEdit); }),
      Built<ActionDetail>(
          "field named delete", [](ActionDetail& m) { m.mutable_delete_(); }, Bytes({0x2A, 0x00})),
      Built<CreateAction>(
          "field named new", [](CreateAction& m) { m.mutable_new_(); }, Bytes({0x0A, 0x00}),
          [](const CreateAction& m) { EXPECT_EQ(m.origin_case(), CreateAction::kNew); }),
      Built<ActionActor>(
          "anonymous actor", [](ActionActor& m) { m.mutable_anonymous(); }, Bytes({0x0A, 0x00})),
      Parsed<ActivityQueryRequest>("packed actions keep valid values, 9 goes to unknown fields",
                                   Bytes({0x2A, 0x03, 0x01, 0x09, 0x03}), kPartial,
                                   Bytes({0x28, 0x01, 0x28, 0x03, 0x28, 0x09}),
                                   [](const ActivityQueryRequest& m) {
                                     // The input 2A 03 01 09 03 is field 5 as a packed run of
                                     // three. Values 1 and 3 are stored, while 9 is undeclared and
                                     // leaves the list. The field isn't written packed, so the
                                     // output is 28 01 28 03, with the unknown 28 09 at the end.
                                     ASSERT_EQ(m.included_actions_size(), 2);
                                     EXPECT_EQ(m.included_actions(0), ActivityQueryRequest::CREATE);
                                     EXPECT_EQ(m.included_actions(1), ActivityQueryRequest::MOVE);
                                   }),
      Parsed<ActivityQueryRequest>(
          "undeclared consolidation strategy", Bytes({0x38, 0x02}), kPartial, Bytes({0x38, 0x02}),
          [](const ActivityQueryRequest& m) {
            // Field 7 carries 2, which the enum doesn't declare, so nothing is stored and the
            // getter gives NONE. The bytes still survive the round trip.
            EXPECT_FALSE(m.has_consolidation_strategy());
            EXPECT_EQ(m.consolidation_strategy(), ActivityQueryRequest::NONE);
          }),
      Parsed<ActivityQueryRequest>(
          "recursive from a long nonzero varint", Bytes({0x10, 0x80, 0x80, 0x01}), kPartial,
          Bytes({0x10, 0x01}), [](const ActivityQueryRequest& m) { EXPECT_TRUE(m.recursive()); }),
      Built<ActivityQueryResponse>(
          "empty response", [](auto&) {}, "",
          [](const ActivityQueryResponse& m) {
            // An absent status reads as SUCCESS, the first value of its enum, so has_status() is
            // needed to tell a reported success from silence.
            EXPECT_FALSE(m.has_status());
            EXPECT_EQ(m.status(), varno::ds::SUCCESS);
          }),
      Parsed<VarnoActivity>(
          "time_range after timestamp wins", Bytes({0x2A, 0x01, 't', 0x32, 0x00}), kPartial,
          Bytes({0x32, 0x00}),
          [](const VarnoActivity& m) { EXPECT_EQ(m.time_case(), VarnoActivity::kTimeRange); }),
      Parsed<VarnoActivity>("timestamp after time_range wins", Bytes({0x32, 0x00, 0x2A, 0x01, 't'}),
                            kPartial, Bytes({0x2A, 0x01, 't'}),
                            [](const VarnoActivity& m) {
                              // The members of a oneof replace each other, and the one that comes
                              // last on the wire stays. Here field 6 is followed by field 5, so
                              // the time range is discarded and isn't written back; the row above
                              // has the opposite order and the opposite result.
                              EXPECT_EQ(m.time_case(), VarnoActivity::kTimestamp);
                              EXPECT_EQ(m.timestamp(), "t");
                            }),
  });
}

TEST(StructuredLogSchemaTest, WireForms) {
  // Tags: field 1000 length-delimited is C2 3E, field 1002 varint is D0 3E.
  const std::string ext_note = Bytes({0xC2, 0x3E, 0x01, 'n'});
  // Several tags take two bytes here. CD 04 is 589, field 73 with wire type 5, so session_id takes
  // four bytes whatever its value, whereas a varint 0 would need one. D8 02 is field 43, a varint,
  // and the largest uint64 has the same ten bytes as -1.
  RunWireCases({
      Built<StructuredLogEntry>(
          "empty entry", [](auto&) {}, "",
          [](const StructuredLogEntry& m) {
            EXPECT_TRUE(m.IsInitialized());
            EXPECT_EQ(m.status(), varno::ds::SUCCESS);
          }),
      Parsed<StructuredLogEntry>("undeclared type 17 is written after known fields and extensions",
                                 Cat({Bytes({0x08, 0x11}), ext_note, Bytes({0x10, 0x05})}),
                                 kPartial,
                                 Cat({Bytes({0x10, 0x05}), ext_note, Bytes({0x08, 0x11})}),
                                 [](const StructuredLogEntry& m) {
                                   // Type 17 is a gap in the entry types, so it goes to the
                                   // unknown fields. Output order is field 2, the extension at
                                   // 1000, then the unknown field 1: known extensions take their
                                   // place by number, but an unknown record goes last even when
                                   // its number is the lowest.
                                   EXPECT_FALSE(m.has_type());
                                   EXPECT_EQ(m.type(), StructuredLogEntry::UNKNOWN);
                                   EXPECT_EQ(m.GetExtension(engine_schema_test::test_note), "n");
                                 }),
      Parsed<StructuredLogEntry>("negative type", Cat({Bytes({0x08}), kMinusOne}), kPartial,
                                 Cat({Bytes({0x08}), kMinusOne}),
                                 [](const StructuredLogEntry& m) { EXPECT_FALSE(m.has_type()); }),
      Parsed<StructuredLogEntry>("status 0 is not a status", Bytes({0xD0, 0x03, 0x00}), kPartial,
                                 Bytes({0xD0, 0x03, 0x00}),
                                 [](const StructuredLogEntry& m) {
                                   // D0 03 is 464, the varint tag of field 58. Its value 0 isn't a
                                   // declared status, so the field stays absent and the getter
                                   // falls back to SUCCESS.
                                   EXPECT_FALSE(m.has_status());
                                   EXPECT_EQ(m.status(), varno::ds::SUCCESS);
                                 }),
      Parsed<StructuredLogEntry>("number in the extension range without an extension stays unknown",
                                 Bytes({0xD0, 0x3E, 0x07, 0x88, 0x04, 0x01}), kPartial,
                                 Bytes({0x88, 0x04, 0x01, 0xD0, 0x3E, 0x07}),
                                 [](const StructuredLogEntry& m) {
                                   // 88 04 is field 65 and D0 3E is field 1002. The second number
                                   // lies in the extension range, but no extension is registered
                                   // for it, so it is treated like other unknown fields and moves
                                   // behind the known one.
                                   EXPECT_TRUE(m.removed());
                                   EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(),
                                             1);
                                 }),
      Parsed<StructuredLogEntry>(
          "parent_stable_id packed and unpacked append in wire order",
          Bytes({0xC0, 0x01, 0x01, 0xC2, 0x01, 0x02, 0x02, 0x03, 0xC0, 0x01, 0x04}), kPartial,
          Bytes({0xC0, 0x01, 0x01, 0xC0, 0x01, 0x02, 0xC0, 0x01, 0x03, 0xC0, 0x01, 0x04}),
          [](const StructuredLogEntry& m) {
            // Field 24 arrives as a single value 1, a packed run 2, 3 and a single value 4. Both
            // encodings append to the same list, so the order of arrival is kept, and the output
            // uses a tag for each value.
            EXPECT_EQ(
                std::vector<int64_t>(m.parent_stable_id().begin(), m.parent_stable_id().end()),
                (std::vector<int64_t>{1, 2, 3, 4}));
          }),
      Built<StructuredLogEntry>(
          "session_id is four bytes even when 0",
          [](StructuredLogEntry& m) { m.set_session_id(0); },
          Bytes({0xCD, 0x04, 0x00, 0x00, 0x00, 0x00})),
      Built<StructuredLogEntry>(
          "hash takes the full unsigned range",
          [](StructuredLogEntry& m) { m.set_hash(UINT64_MAX); },
          Cat({Bytes({0xD8, 0x02}), kMinusOne})),
      Parsed<StructuredLogEntry>("negative http_code", Cat({Bytes({0xE0, 0x02}), kMinusOne}),
                                 kPartial, Cat({Bytes({0xE0, 0x02}), kMinusOne}),
                                 [](const StructuredLogEntry& m) { EXPECT_EQ(m.http_code(), -1); }),
      Built<StructuredLogEntry_ChangeLogRequest>(
          "empty change-log request", [](auto&) {}, "",
          [](const StructuredLogEntry_ChangeLogRequest& m) {
            // The default comes from the enum's first value, SUCCESS, which has the number 1.
            // Setting it explicitly, as in the next row, makes it present and writes 20 01.
            EXPECT_FALSE(m.has_response_status());
            EXPECT_EQ(m.response_status(), varno::ds::SUCCESS);
          }),
      Built<StructuredLogEntry_ChangeLogRequest>(
          "response_status set to SUCCESS is written",
          [](StructuredLogEntry_ChangeLogRequest& m) { m.set_response_status(varno::ds::SUCCESS); },
          Bytes({0x20, 0x01})),
      Parsed<StructuredLogEntry_ChangeLogRequest>("response_status 0", Bytes({0x20, 0x00}),
                                                  kPartial, Bytes({0x20, 0x00}),
                                                  [](const StructuredLogEntry_ChangeLogRequest& m) {
                                                    // The wire value 0 lies below the first status and
                                                    // is kept as an unknown field, so the request still
                                                    // has no response status.
                                                    EXPECT_FALSE(m.has_response_status());
                                                  }),
      Parsed<StructuredLogEntry_ChangeLogRequest>("response_status 267", Bytes({0x20, 0x8B, 0x02}),
                                                  kPartial, Bytes({0x20, 0x8B, 0x02}),
                                                  [](const StructuredLogEntry_ChangeLogRequest& m) {
                                                    // 8B 02 decodes as 11 + 2 * 128 = 267, a number that
                                                    // the status enum doesn't declare.
                                                    EXPECT_FALSE(m.has_response_status());
                                                  }),
      Built<StructuredLogEntry_ChangeLogRequest>(
          "negative max_changes",
          [](StructuredLogEntry_ChangeLogRequest& m) { m.set_max_changes(-1); },
          Cat({Bytes({0x18}), kMinusOne})),
      Built<StructuredLogEntry_CloudMerge>(
          "items_persisted set to its default 0 is written",
          [](StructuredLogEntry_CloudMerge& m) { m.set_items_persisted(0); }, Bytes({0x28, 0x00})),
      Parsed<StructuredLogEntry_CloudMerge>("processed_operation_id packed is written unpacked",
                                            Bytes({0x12, 0x02, 0x05, 0x06}), kPartial,
                                            Bytes({0x10, 0x05, 0x10, 0x06})),
  });
}

// The state declares defaults of its own for its enum fields, so here the fallback of a getter
// comes from the schema's default and need not be the enum's first value.
TEST(PagedQueryStateSchemaTest, WireForms) {
  // In the cloud state the record 10 07 belongs to the reserved number 2. It is first in the input
  // and last in the output, because it can just be carried along as unknown while fields 1, 3, 4
  // and 5 are written first.
  RunWireCases({
      Built<CorvaQueryState>(
          "new state reads its declared defaults", [](auto&) {}, "",
          [](const CorvaQueryState& m) {
            // Three values are readable although the message serializes to nothing. Code that
            // needs to know whether a store or a status was really recorded has to use the has
            // methods checked below.
            EXPECT_EQ(m.current_store(), varno::ds::NONE);
            EXPECT_EQ(m.store_to_use(), varno::ds::LOCAL_STORE);
            EXPECT_EQ(m.response_status(), varno::ds::QUERY_PAGE_ERROR);
            EXPECT_FALSE(m.has_current_store() || m.has_store_to_use() || m.has_response_status());
          }),
      Built<CorvaQueryState>(
          "response_status set to its default is written",
          [](CorvaQueryState& m) { m.set_response_status(varno::ds::QUERY_PAGE_ERROR); },
          Bytes({0x40, 0x3B})),
      Parsed<CorvaQueryState>("store_to_use 3", Bytes({0x28, 0x03}), kPartial, Bytes({0x28, 0x03}),
                              [](const CorvaQueryState& m) {
                                // Undeclared store 3 is not stored, and the getter falls back to
                                // LOCAL_STORE just as it does for a new state.
                                EXPECT_FALSE(m.has_store_to_use());
                                EXPECT_EQ(m.store_to_use(), varno::ds::LOCAL_STORE);
                              }),
      Parsed<CorvaQueryState>("response_status 0", Bytes({0x40, 0x00}), kPartial,
                              Bytes({0x40, 0x00}),
                              [](const CorvaQueryState& m) {
                                // A missing or undeclared status reads as QUERY_PAGE_ERROR here,
                                // number 59, written as 3B in the row above. The fallback is thus
                                // an error, the opposite of the other messages in these tables
                                // whose status reads SUCCESS.
                                EXPECT_EQ(m.response_status(), varno::ds::QUERY_PAGE_ERROR);
                              }),
      Parsed<CorvaQueryState>(
          "response_status 267", Bytes({0x40, 0x8B, 0x02}), kPartial, Bytes({0x40, 0x8B, 0x02}),
          [](const CorvaQueryState& m) { EXPECT_FALSE(m.has_response_status()); }),
      Parsed<CloudQueryState>(
          "reserved 2 of the cloud state is kept and written last",
          Bytes({0x10, 0x07, 0x0A, 0x00, 0x18, 0x05, 0x20, 0x01, 0x2A, 0x01, 'x'}), kPartial,
          Bytes({0x0A, 0x00, 0x18, 0x05, 0x20, 0x01, 0x2A, 0x01, 'x', 0x10, 0x07})),
      Built<CloudQueryState>(
          "negative page_size", [](CloudQueryState& m) { m.set_page_size(-1); },
          Cat({Bytes({0x18}), kMinusOne})),
      Built<SqliteQueryState>(
          "new sqlite state", [](auto&) {}, "",
          [](const SqliteQueryState& m) {
            // The sqlite state has no declared default for its status, so the same enum falls back
            // to SUCCESS here and to QUERY_PAGE_ERROR in CorvaQueryState.
            EXPECT_FALSE(m.has_status());
            EXPECT_EQ(m.status(), varno::ds::SUCCESS);
          }),
  });
}

// type is required in an item mutation, while state is optional in a workspace mutation, and the
// rows show how an undeclared number affects the two differently.
TEST(MutationSchemaTest, WireForms) {
  RunWireCases({
      Parsed<MutateItemRequest>("type 6 is not a type", Bytes({0x08, 0x06}), kPartial,
                                Bytes({0x08, 0x06}),
                                [](const MutateItemRequest& m) {
                                  // 6 lies past the declared types, which run from 1 to 5. The
                                  // getter gives COPY_ITEM, number 1, although the request named
                                  // no such type, so acting on type() without checking presence
                                  // would turn an unknown request into a copy.
                                  EXPECT_FALSE(m.has_type());
                                  EXPECT_EQ(m.type(), MutateItemRequest::COPY_ITEM);
                                  // The parse below is meant to fail, and the library logs the
                                  // missing required field when it does. The silencer works until
                                  // the end of this lambda.
                                  google::protobuf::LogSilencer silence_missing_field_log;
                                  MutateItemRequest complete;
                                  // The same two bytes that a partial parse accepts are refused by
                                  // the complete one: the number went to the unknown fields, which
                                  // leaves the required type missing.
                                  EXPECT_FALSE(complete.ParseFromString(Bytes({0x08, 0x06})));
                                }),
      Parsed<MutateItemRequest>("type 3", Bytes({0x08, 0x03}), kPartial, Bytes({0x08, 0x03}),
                                [](const MutateItemRequest& m) {
                                  EXPECT_EQ(m.type(), MutateItemRequest::DELETE_ITEM);
                                  // type is the one field this request has, so it alone is enough
                                  // to make the message complete.
                                  EXPECT_TRUE(m.IsInitialized());
                                }),
      Parsed<MutateItemRequest>("packed parent_stable_id is written unpacked",
                                Bytes({0xCA, 0x02, 0x02, 0x01, 0x02}), kPartial,
                                Bytes({0xC8, 0x02, 0x01, 0xC8, 0x02, 0x02})),
      Built<MutateItemRequest>(
          "explicitly_trashed follows mime_type on the wire",
          [](MutateItemRequest& m) {
            // The setters run in another order than the bytes. Output follows the field numbers:
            // trashed is 6 (30), mime_type is 7 (3A), and explicitly_trashed is 36, whose tag 288
            // is written as A0 02. The declaration order in the schema plays no part in it.
            m.set_trashed(true);
            m.set_explicitly_trashed(true);
            m.set_mime_type("x");
          },
          Bytes({0x30, 0x01, 0x3A, 0x01, 'x', 0xA0, 0x02, 0x01})),
      Parsed<MutateWorkspaceRequest>("workspace state 3", Bytes({0x38, 0x03}), kPartial,
                                     Bytes({0x38, 0x03}),
                                     [](const MutateWorkspaceRequest& m) {
                                       // The undeclared state 3 leaves the field absent, but since
                                       // it is optional the request remains complete, in contrast
                                       // to the mutation type above.
                                       EXPECT_FALSE(m.has_state());
                                       EXPECT_TRUE(m.IsInitialized());
                                     }),
  });
}

TEST(OperationSchemaTest, WireForms) {
  // Shared by the rows that put an undeclared number into one of the three enum fields. It asks
  // about the three together, so it also shows that the number didn't end up in a neighbouring
  // field.
  auto all_unset = [](const Operation& m) {
    EXPECT_FALSE(m.has_state() || m.has_failed_status() || m.has_failure_source());
  };
  RunWireCases({
      Built<Operation>(
          "new operation reads its declared defaults", [](auto&) {}, "",
          [](const Operation& m) {
            // A new operation reads QUEUED and GENERIC_ERROR together, so failed_status() alone
            // doesn't mean that something failed. Presence, or the state, has to be looked at
            // first.
            EXPECT_EQ(m.state(), Operation::QUEUED);
            EXPECT_EQ(m.failed_status(), varno::ds::GENERIC_ERROR);
            EXPECT_EQ(m.failure_source(), Operation::NO_FAILURE);
            EXPECT_EQ(m.failed_try_count(), 0);
          }),
      Built<Operation>(
          "state set to its default is written",
          [](Operation& m) { m.set_state(Operation::QUEUED); }, Bytes({0x28, 0x01})),
      Parsed<Operation>("state 0", Bytes({0x28, 0x00}), kPartial, Bytes({0x28, 0x00}), all_unset),
      Parsed<Operation>("state 6", Bytes({0x28, 0x06}), kPartial, Bytes({0x28, 0x06}), all_unset),
      Parsed<Operation>("failed_status 0", Bytes({0x98, 0x01, 0x00}), kPartial,
                        Bytes({0x98, 0x01, 0x00}), all_unset),
      Parsed<Operation>("failed_status 267", Bytes({0x98, 0x01, 0x8B, 0x02}), kPartial,
                        Bytes({0x98, 0x01, 0x8B, 0x02}), all_unset),
      Parsed<Operation>("failure_source 3", Bytes({0xB8, 0x01, 0x03}), kPartial,
                        Bytes({0xB8, 0x01, 0x03}), all_unset),
      Parsed<Operation>("packed predecessor is written unpacked", Bytes({0x32, 0x02, 0x07, 0x08}),
                        kPartial, Bytes({0x30, 0x07, 0x30, 0x08})),
      Built<ContentUpload>(
          "content upload starts at field 10",
          [](ContentUpload& m) {
            // The tags 52, 5A and 62 stand for fields 10, 11 and 12. The content entry is empty
            // but present, which costs the two bytes 5A 00.
            m.set_resumable_upload_url("u");
            m.mutable_content_entry();
            m.set_title("t");
          },
          Bytes({0x52, 0x01, 'u', 0x5A, 0x00, 0x62, 0x01, 't'})),
  });
}

// The counters checked first have a declared default of -1, so a value of -1 can mean that the
// field was never set or that -1 was stored.
TEST(SyncEngineActivityStateSchemaTest, WireForms) {
  RunWireCases({
      Built<SyncEngineActivityState>(
          "new snapshot reads -1 in its counters", [](auto&) {}, "",
          [](const SyncEngineActivityState& m) {
            EXPECT_EQ(m.operation_queue_size(), -1);
            EXPECT_EQ(m.operation_queue_unique_size(), -1);
            EXPECT_EQ(m.largest_local_change_id(), -1);
            // The message is empty although three getters return -1; these flags are what
            // separates that from a stored -1.
            EXPECT_FALSE(m.has_operation_queue_size() || m.has_operation_queue_unique_size() ||
                         m.has_largest_local_change_id());
          }),
      Built<SyncEngineActivityState>(
          "counter set to -1 is written",
          [](SyncEngineActivityState& m) { m.set_operation_queue_size(-1); },
          Cat({Bytes({0x20}), kMinusOne})),
      Parsed<SyncEngineActivityState>("counter -1 parsed back is present",
                                      Cat({Bytes({0x20}), kMinusOne}), kPartial,
                                      Cat({Bytes({0x20}), kMinusOne}),
                                      [](const SyncEngineActivityState& m) {
                                        // The same -1 is now present, because it came from the
                                        // wire as ten value bytes. The getter can't show the
                                        // difference from a new snapshot.
                                        EXPECT_TRUE(m.has_operation_queue_size());
                                        EXPECT_EQ(m.operation_queue_size(), -1);
                                      }),
      Built<SyncEngineActivityState>(
          "cleared counter reads -1 again",
          [](SyncEngineActivityState& m) {
            // The counter first gets a value unlike its default, so that the checks would notice a
            // Clear() that reset the field to 0 instead of to the declared -1.
            m.set_largest_local_change_id(5);
            m.Clear();
          },
          "",
          [](const SyncEngineActivityState& m) {
            EXPECT_FALSE(m.has_largest_local_change_id());
            EXPECT_EQ(m.largest_local_change_id(), -1);
          }),
      Parsed<SyncEngineActivityState>(
          "mirror_merge_queue_size above 2^63",
          Bytes({0x50, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), kPartial,
          Bytes({0x50, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
          [](const SyncEngineActivityState& m) {
            // The ten varint bytes hold seven bits each, lowest first: 81 gives the 1, eight bytes
            // of 80 give zeros, and the last 01 is bit 63. The result is 2^63 + 1, which a signed
            // 64-bit field would read as negative.
            EXPECT_EQ(m.mirror_merge_queue_size(), (uint64_t{1} << 63) + 1);
          }),
      Built<OperationModificationEvent>(
          "new modification event", [](auto&) {}, "",
          [](const OperationModificationEvent& m) {
            // One bool is true by default and the other false, so a new event counts as requested
            // by the user until it is told otherwise.
            EXPECT_TRUE(m.user_requested());
            EXPECT_FALSE(m.was_trashed());
            EXPECT_EQ(m.operation_type(), OperationModificationEvent::METADATA_CREATE_OR_COPY);
            EXPECT_EQ(m.failed_status(), varno::ds::SUCCESS);
          }),
      Parsed<ItemEvent>("item state 11 is reserved", Bytes({0x08, 0x0B}), kPartial,
                        Bytes({0x08, 0x0B}),
                        [](const ItemEvent& m) {
                          // state is required, and 11 is reserved in its enum. The number goes to
                          // the unknown fields and the event stays incomplete, so a complete parse
                          // of these bytes would fail.
                          EXPECT_FALSE(m.has_state());
                          EXPECT_FALSE(m.IsInitialized());
                        }),
  });
}

TEST(ContentSchemaTest, WireForms) {
  const std::string item_a = Bytes({0x0A, 0x01, 'a'});  // an item with id "a"
  // A map travels as repeated entries with the key in field 1 and the value in field 2. The entry
  // for -1 has length 10 hex, 16 bytes: a tag and ten bytes for the key, two bytes to introduce
  // the item, and three for the item. With the key 0 or 5 the length is 7.
  RunWireCases({
      Built<ContentRange>(
          "range of zeros",
          [](ContentRange& m) {
            // Both ends are required. Setting them to 0 marks them as present, so four bytes are
            // written and the range counts as complete.
            m.set_begin(0);
            m.set_end(0);
          },
          Bytes({0x08, 0x00, 0x10, 0x00})),
      Parsed<ThumbnailCacheIdList>("packed thumbnail ids are written unpacked",
                                   Bytes({0x0A, 0x03, 0x01, 0x02, 0x03}), kPartial,
                                   Bytes({0x08, 0x01, 0x08, 0x02, 0x08, 0x03})),
      Built<CacheResetOptions>(
          "map entries in key order -1, 0, 5",
          [](CacheResetOptions& m) {
            // The keys go in as 5, -1, 0 so that the insertion order differs from the expected
            // one. A map promises no order of its own, and the row holds just when the entries are
            // written sorted by signed key.
            for (int64_t key : {5, -1, 0}) SetItemId(&(*m.mutable_items_to_preserve())[key], "a");
          },
          Cat({Bytes({0x22, 0x10, 0x08}), kMinusOne, Bytes({0x12, 0x03}), item_a,
               Bytes({0x22, 0x07, 0x08, 0x00, 0x12, 0x03}), item_a,
               Bytes({0x22, 0x07, 0x08, 0x05, 0x12, 0x03}), item_a})),
      Parsed<CacheResetOptions>("a repeated key takes the last value whole",
                                Cat({Bytes({0x22, 0x07, 0x08, 0x07, 0x12, 0x03}), item_a,
                                     Bytes({0x22, 0x04, 0x08, 0x07, 0x12, 0x00})}),
                                kPartial, Bytes({0x22, 0x04, 0x08, 0x07, 0x12, 0x00}),
                                [](const CacheResetOptions& m) {
                                  ASSERT_EQ(m.items_to_preserve_size(), 1);
                                  // The second entry for key 7 replaces the first one whole. If
                                  // the two items were merged, the id "a" would still be there.
                                  EXPECT_FALSE(m.items_to_preserve().at(7).has_id());
                                }),
      Parsed<CacheResetOptions>(
          "an entry without key goes under 0, one without value gets an empty item",
          Cat({Bytes({0x22, 0x05, 0x12, 0x03}), item_a, Bytes({0x22, 0x02, 0x08, 0x09})}), kPartial,
          Cat({Bytes({0x22, 0x07, 0x08, 0x00, 0x12, 0x03}), item_a,
               Bytes({0x22, 0x04, 0x08, 0x09, 0x12, 0x00})}),
          [](const CacheResetOptions& m) {
            // An entry lacking a part gets that part's default: the key becomes 0 and the value an
            // empty item. Both parts are then written out, so the entries come back longer than
            // they arrived.
            EXPECT_EQ(m.items_to_preserve().at(0).id(), "a");
            EXPECT_FALSE(m.items_to_preserve().at(9).has_id());
            // The item under 9 has no id, and the completeness check looks into map values, so the
            // whole options message is incomplete.
            EXPECT_FALSE(m.IsInitialized());
          }),
      Parsed<CacheResetOptions>("cache 4", Bytes({0x08, 0x04}), kPartial, Bytes({0x08, 0x04}),
                                [](const CacheResetOptions& m) {
                                  // The undeclared cache 4 isn't stored, and the getter gives
                                  // CACHE_UNSPECIFIED, so the options don't name a cache at all.
                                  EXPECT_FALSE(m.has_cache());
                                  EXPECT_EQ(m.cache(), CACHE_UNSPECIFIED);
                                }),
  });
}

TEST(OptionsSchemaTest, WireForms) {
  // Defaults aren't written, so the first row is empty although the getters of that message return
  // nonzero numbers. In the row with 15, the undeclared selector comes first in the input but goes
  // last in the output, since it leaves the repeated field for the unknown ones.
  RunWireCases({
      Built<options::TokenBucketOptions>(
          "new token bucket options", [](auto&) {}, ""),
      Built<options::TokenBucketOptions>(
          "push client's token bucket",
          [](options::TokenBucketOptions& m) {
            // A float takes four bytes, lowest first, after a tag of wire type 5. 0.09f has the
            // bit pattern 3DB851EC and appears as EC 51 B8 3D behind 0D; 0.11f follows behind 15.
            m.set_min_qps(0.09f);
            m.set_max_qps(0.11f);
          },
          Bytes({0x0D, 0xEC, 0x51, 0xB8, 0x3D, 0x15, 0xAE, 0x47, 0xE1, 0x3D}),
          [](const options::TokenBucketOptions& m) {
            // These three were never set and add no bytes. They are read from the schema's
            // declared defaults, so changing a default there changes the behaviour of clients that
            // leave them out.
            EXPECT_EQ(m.min_capacity_reached_count(), 10);
            EXPECT_EQ(m.increase_frequency_threshold_ms(), 60000);
            EXPECT_EQ(m.decrease_frequency_threshold_ms(), 5000);
          }),
      Parsed<options::InitializeOptions>("packed default_field is written unpacked",
                                         Bytes({0x12, 0x03, 0x01, 0x02, 0x03}), kPartial,
                                         Bytes({0x10, 0x01, 0x10, 0x02, 0x10, 0x03})),
      Parsed<options::InitializeOptions>(
          "15 is not a field selector", Bytes({0x10, 0x0F, 0x10, 0x01}), kPartial,
          Bytes({0x10, 0x01, 0x10, 0x0F}),
          [](const options::InitializeOptions& m) { EXPECT_EQ(m.default_field_size(), 1); }),
      Built<options::InitializeOptions>(
          "default_team_varno_field tag",
          [](options::InitializeOptions& m) {
            // Uses the bare number because the row is about the tag: field 87 gives 696, written
            // as B8 05.
            m.add_default_team_varno_field(static_cast<varno::ds::Field>(1));
          },
          Bytes({0xB8, 0x05, 0x01})),
      Parsed<options::InitializeOptions>("log_level 0", Bytes({0x18, 0x00}), kPartial,
                                         Bytes({0x18, 0x00}),
                                         [](const options::InitializeOptions& m) {
                                           // LogLevel starts at 1, so 0 is undeclared. The level
                                           // falls back to LOG_INFO, and so does the 4 in the next
                                           // row; a number outside the range can't switch logging
                                           // off.
                                           EXPECT_FALSE(m.has_log_level());
                                           EXPECT_EQ(m.log_level(), options::LOG_INFO);
                                         }),
      Parsed<options::InitializeOptions>(
          "log_level 4", Bytes({0x18, 0x04}), kPartial, Bytes({0x18, 0x04}),
          [](const options::InitializeOptions& m) { EXPECT_EQ(m.log_level(), options::LOG_INFO); }),
      Parsed<options::InitializeOptions>(
          "schema_group 3", Bytes({0x78, 0x03}), kPartial, Bytes({0x78, 0x03}),
          [](const options::InitializeOptions& m) { EXPECT_EQ(m.schema_group(), options::IOS); }),
      Parsed<options::InitializeOptions>("search_endpoint 5", Bytes({0xC0, 0x07, 0x05}), kPartial,
                                         Bytes({0xC0, 0x07, 0x05}),
                                         [](const options::InitializeOptions& m) {
                                           // C0 07 is 960, the varint tag of field 120. The value
                                           // 5 isn't declared, so the endpoint reads DEFAULT while
                                           // the received bytes are kept.
                                           EXPECT_EQ(m.search_endpoint(), options::DEFAULT);
                                         }),
      Parsed<options::InitializeOptions>("reserved number 4 stays unknown", Bytes({0x20, 0x01}),
                                         kPartial, Bytes({0x20, 0x01})),
  });
}

// ---------------------------------------------------------------------------
// Required-field checks across the files

TEST(EngineSchemaTest, RequiredFieldChecks) {
  // A message is complete when its own required fields are set and the sub-messages present in it
  // are complete as well. The check goes through repeated fields, map values and message
  // extensions, but passes over absent sub-messages. A case such as the user actor holding nothing
  // is therefore complete: it is present, but nothing in it is required.
  const std::vector<InitCase> cases = {
      {"request without times",
       Maker<ActivityQueryRequest>([](ActivityQueryRequest& m) { m.set_id("x"); }), true},
      {"request with an empty date spec",
       Maker<ActivityQueryRequest>([](ActivityQueryRequest& m) { m.add_times(); }), false},
      {"activity with a user actor holding nothing",
       Maker<VarnoActivity>([](VarnoActivity& m) { m.add_actors()->mutable_user(); }), true},
      {"activity target without id",
       Maker<VarnoActivity>([](VarnoActivity& m) { m.add_targets(); }), false},
      {"primary move with a parent without id", Maker<VarnoActivity>([](VarnoActivity& m) {
         // The mutable accessors create the levels on the way, so this one line gives an action,
         // its move and a parent that lacks its id.
         m.mutable_primary_action()->mutable_move()->add_removed_parents();
       }),
       false},
      {"response holding an incomplete activity",
       Maker<ActivityQueryResponse>([](ActivityQueryResponse& m) {
         // The gap lies four levels below the response, which shows that the check follows
         // repeated fields as well as single ones to the bottom.
         m.add_activities()->add_actions()->mutable_move()->add_added_parents();
       }),
       false},
      {"entry with an item without id",
       Maker<StructuredLogEntry>([](StructuredLogEntry& m) { m.mutable_item(); }), false},
      {"entry whose item was cleared", Maker<StructuredLogEntry>([](StructuredLogEntry& m) {
         // Calling the mutable accessor alone would make the entry incomplete, as in the case
         // before. Clearing the item removes its presence, and with it the demand for an id.
         m.mutable_item();
         m.clear_item();
       }),
       true},
      {"entry with a mutation without type",
       Maker<StructuredLogEntry>([](StructuredLogEntry& m) { m.mutable_mutate_item_request(); }),
       false},
      {"entry with an operation whose final item lacks id",
       Maker<StructuredLogEntry>(
           [](StructuredLogEntry& m) { m.mutable_operation()->mutable_final_item(); }),
       false},
      {"entry with an incomplete message extension",
       Maker<StructuredLogEntry>(
           [](StructuredLogEntry& m) { m.MutableExtension(engine_schema_test::test_item); }),
       false},
      {"entry with nested records of its own", Maker<StructuredLogEntry>([](StructuredLogEntry& m) {
         // Adds an empty record of three nested types. None of them has a required field, so the
         // entry stays complete.
         m.mutable_cloud_merge()->add_largest_change_id();
         m.add_changelog_request();
         m.add_stable_id_cloud_id_mapping();
       }),
       true},
      {"printable entry holding an incomplete entry",
       Maker<PrintableStructuredLogEntry>(
           [](PrintableStructuredLogEntry& m) { m.mutable_entry()->mutable_item(); }),
       false},
      {"new mutation", Maker<MutateItemRequest>(), false},
      {"mutation with type", Maker<MutateItemRequest>([](MutateItemRequest& m) {
         m.set_type(MutateItemRequest::CREATE_ITEM);
       }),
       true},
      {"mutation with a property without key", Maker<MutateItemRequest>([](MutateItemRequest& m) {
         // The type is set so that the missing key of the property is the one reason left for the
         // expected failure.
         m.set_type(MutateItemRequest::UPDATE_ITEM);
         m.add_property_to_set();
       }),
       false},
      {"operation with final item without id",
       Maker<Operation>([](Operation& m) { m.mutable_final_item(); }), false},
      {"operation with final item with id",
       Maker<Operation>([](Operation& m) { SetItemId(m.mutable_final_item(), "i"); }), true},
      {"new engine query state", Maker<CorvaQueryState>(), true},
      {"engine query state with an incomplete query",
       Maker<CorvaQueryState>(
           [](CorvaQueryState& m) { ASSERT_TRUE(AddIncompleteSubMessage(m.mutable_query())); }),
       false},
      {"sqlite state with offset item without id",
       Maker<SqliteQueryState>([](SqliteQueryState& m) { m.mutable_offset_item(); }), false},
      {"item event without state", Maker<ItemEvent>(), false},
      {"notification without event",
       Maker<SyncEngineActivityNotification>([](SyncEngineActivityNotification& m) {
         // An empty state and an empty modification record are both complete. The event is the
         // part with a required field, and it is absent here; the next case adds it and flips the
         // result.
         m.mutable_state();
         m.add_operation_modification();
       }),
       true},
      {"notification whose event lacks state",
       Maker<SyncEngineActivityNotification>(
           [](SyncEngineActivityNotification& m) { m.mutable_event(); }),
       false},
      {"range with only begin", Maker<ContentRange>([](ContentRange& m) { m.set_begin(1); }),
       false},
      {"range list whose second range lacks end", Maker<ContentRangeList>([](ContentRangeList& m) {
         // The length and the first range are complete, so the missing end of the second range
         // decides. One incomplete element spoils the whole list.
         m.set_length(10);
         ContentRange* first = m.add_range();
         first->set_begin(0);
         first->set_end(4);
         m.add_range()->set_begin(5);
       }),
       false},
      {"chunk list with an incomplete hole",
       Maker<ContentChunkList>([](ContentChunkList& m) { m.add_hole(); }), false},
      {"reset options evicting an item without id",
       Maker<CacheResetOptions>([](CacheResetOptions& m) { m.add_items_to_evict(); }), false},
      {"reset options preserving an item without id",
       Maker<CacheResetOptions>([](CacheResetOptions& m) { (*m.mutable_items_to_preserve())[3]; }),
       false},
      {"reset options preserving an item with id",
       Maker<CacheResetOptions>(
           [](CacheResetOptions& m) { SetItemId(&(*m.mutable_items_to_preserve())[3], "i"); }),
       true},
      {"start-up options with an incomplete backfill query",
       Maker<options::InitializeOptions>([](options::InitializeOptions& m) {
         // The assertion guards the case itself: if the query type offered no required field
         // within reach, nothing incomplete would have been added, and the failure would be
         // reported here and not as a puzzling result later.
         ASSERT_TRUE(AddIncompleteSubMessage(m.mutable_backfill_options()->add_backfill_queries()));
       }),
       false},
      {"start-up options with an incomplete corpus filter",
       Maker<options::InitializeOptions>([](options::InitializeOptions& m) {
         ASSERT_TRUE(AddIncompleteSubMessage(m.mutable_corpus_filter()));
       }),
       false},
  };
  // Parses of incomplete messages log the missing fields; keep the output clean.
  google::protobuf::LogSilencer silence_missing_field_logs;
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory gives a new message that the loop owns through the pointer, so no case can pass
    // state on to the next.
    std::unique_ptr<Message> m = c.make();
    // The expected flag is compared for complete and incomplete messages alike, so a check that
    // always gave the same answer would fail some cases.
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    // The entry points that demand complete messages agree with the check.
    std::unique_ptr<Message> parsed(m->New());
    // New() makes an empty message of the same type. A required field that is unset leaves no
    // trace in the bytes, so the parse meets the same gap and must fail in the same cases.
    EXPECT_EQ(parsed->ParseFromString(Serialize(*m)), c.initialized);
  }
}

// ---------------------------------------------------------------------------
// Defaults that only the descriptor tells apart from the implicit ones

TEST(EngineSchemaTest, DeclaredDefaults) {
  // Lists for each message the fields whose default is written in the schema. A field left out of
  // the set must have no stated default, even if its getter returns the same value.
  struct Case {
    const Descriptor* message;
    std::set<std::string> declared;
  };
  // An empty set is a claim too. ActivityQueryResponse reads SUCCESS for an absent status, but
  // that comes from the enum's first value and not from a declaration. TokenBucketOptions, by
  // contrast, declares a default for five fields.
  const std::vector<Case> cases = {
      {ActivityQueryRequest::descriptor(), {"recursive", "consolidation_strategy"}},
      {ActivityQueryResponse::descriptor(), {}},
      {StructuredLogEntry::descriptor(), {}},
      {StructuredLogEntry_CloudMerge::descriptor(), {"items_persisted", "items_deleted", "merge_flows_scheduled"}},
      {CorvaQueryState::descriptor(), {"current_store", "store_to_use", "response_status"}},
      {SqliteQueryState::descriptor(), {}},
      {MutateItemRequest::descriptor(), {}},
      {Operation::descriptor(),
       {"state", "failed_status", "failed_try_count", "precondition_failed_count", "failure_source",
        "reset_prefetched_id", "update_all_metadata", "user_requested"}},
      {SyncEngineActivityState::descriptor(),
       {"active_downloads", "active_uploads", "doing_backfill", "operation_queue_size", "all_downloads",
        "operation_queue_unique_size", "change_ids_up_to_date", "largest_local_change_id", "fetching_changes",
        "mirror_merge_queue_size", "operations_skipped_due_to_delay_upload"}},
      {GetActivityStateResponse::descriptor(), {}},
      {OperationModificationEvent::descriptor(), {"was_trashed", "user_requested"}},
      {ItemEvent::descriptor(), {}},
      {CacheResetOptions::descriptor(), {}},
      {options::TokenBucketOptions::descriptor(),
       {"min_qps", "max_qps", "min_capacity_reached_count", "increase_frequency_threshold_ms",
        "decrease_frequency_threshold_ms"}},
      {options::LocalStoreOptions::descriptor(),
       {"create_local_store_directory", "async_local_store", "async_disk_io", "async_transaction_commits",
        "enable_write_ahead_log", "enable_sql_logging", "delete_data_on_schema_downgrade",
        "delete_data_on_db_open_error", "delete_db_on_corruption", "sqlite_normal_transaction_sync",
        "sqlite_autocheckpoint_page_count"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->full_name());
    std::set<std::string> declared;
    for (int i = 0; i < c.message->field_count(); ++i) {
      // Collects the names from the descriptor instead of testing the listed ones, so a newly
      // declared default shows up as an extra element.
      if (c.message->field(i)->has_default_value()) declared.insert(c.message->field(i)->name());
    }
    EXPECT_EQ(declared, c.declared);
  }
}

// Reads the shared default instance, which is what the getter of an absent sub-message returns. It
// must not be changed, hence the const reference.
TEST(OptionsSchemaTest, TokenBucketDefaultsComeFromTheDefaultInstance) {
  const options::TokenBucketOptions& d = options::TokenBucketOptions::default_instance();
  // An exact comparison works because both sides are the same decimal number rounded to float.
  // Comparing with the double 0.1 would fail.
  EXPECT_EQ(d.min_qps(), 0.1f);
  EXPECT_EQ(d.max_qps(), 30.0f);
  EXPECT_EQ(d.min_capacity_reached_count(), 10);
  EXPECT_EQ(d.increase_frequency_threshold_ms(), 60000);
  EXPECT_EQ(d.decrease_frequency_threshold_ms(), 5000);
  const Reflection* r = d.GetReflection();
  std::vector<const FieldDescriptor*> set_fields;
  // Lists just the fields that are present, so an empty result shows that the five values above
  // are defaults and not stored ones.
  r->ListFields(d, &set_fields);
  EXPECT_TRUE(set_fields.empty());
}

// Moves many fields away from their defaults and then checks that Clear() restores them. The
// counts at the top make an edit to this large message show up here.
TEST(OptionsSchemaTest, InitializeOptionsShapeAndClear) {
  const Descriptor* d = options::InitializeOptions::descriptor();
  EXPECT_EQ(d->field_count(), 107);
  // Counts ranges, not numbers: neighbouring numbers reserved as one range add one.
  EXPECT_EQ(d->reserved_range_count(), 27);
  EXPECT_TRUE(d->IsReservedNumber(4));
  EXPECT_TRUE(d->IsReservedNumber(140));
  EXPECT_FALSE(d->IsReservedNumber(7));  // absent, not reserved

  options::InitializeOptions m;
  // Picks fields of different storage kinds, integers, a float, enums, a sub-message and a
  // repeated field, since Clear() has to treat them in different ways.
  m.set_max_parallel_resumable_uploads(1);
  m.set_account_update_sec(2);
  m.set_fetch_content_bytes_before_cancel_multiplier(3);
  m.set_log_level(options::LOG_ERROR);
  m.set_schema_group(options::FS);
  m.mutable_read_token_bucket_options()->set_min_qps(5);
  m.add_default_field(static_cast<varno::ds::Field>(1));
  const Reflection* r = m.GetReflection();
  int true_bools = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() == FieldDescriptor::TYPE_BOOL) {
      if (f->default_value_bool()) ++true_bools;
      // Sets each bool to the opposite of its default, by reflection, so the many switches needn't
      // be named and new ones are included by themselves. Flipping matters for those that default
      // to true: a Clear() that merely zeroed memory would leave them wrong.
      r->SetBool(&m, f, !f->default_value_bool());
    }
  }
  // Pins how many switches are on by default. Changing the default of one bool in the schema
  // changes this count.
  EXPECT_EQ(true_bools, 7);

  m.Clear();
  // These defaults are nonzero, so they show that the declared values come back and not zero: the
  // upload limit goes from 1 to 65535, and the update time from 2 to the largest int64.
  EXPECT_EQ(m.max_parallel_resumable_uploads(), 65535);
  EXPECT_EQ(m.account_update_sec(), INT64_MAX);
  EXPECT_EQ(m.fetch_content_bytes_before_cancel_multiplier(), 1.0f);
  EXPECT_EQ(m.log_level(), options::LOG_INFO);
  EXPECT_EQ(m.schema_group(), options::IOS);
  EXPECT_EQ(m.search_endpoint(), options::DEFAULT);
  // Two of the seven bools that default to true. The loop above had set them to false.
  EXPECT_TRUE(m.enable_zentor_kestry());
  EXPECT_TRUE(m.fetch_subscribed_change_id_on_init());
  EXPECT_FALSE(m.has_read_token_bucket_options());
  // The sub-message is absent after Clear(), so the getter returns its type's default instance.
  // The 5 set earlier is gone, and the declared 0.1 is read.
  EXPECT_EQ(m.read_token_bucket_options().min_qps(), 0.1f);
  EXPECT_EQ(m.default_field_size(), 0);
  // The getters alone can't show that the flipped bools are absent again. A size of zero does, as
  // a bool that is present takes up bytes even at its default.
  EXPECT_EQ(m.ByteSizeLong(), 0u);
}

// ---------------------------------------------------------------------------
// Descriptor facts where the schema is not what one would guess

TEST(EngineSchemaTest, OddDescriptorFacts) {
  // Declaration order differs from number order.
  const Descriptor* mutate = MutateItemRequest::descriptor();
  // field(i) counts by position in the schema. Index 6 has the number 36 and stands before
  // mime_type at index 7, whose number 7 is lower, so an index must not be used as a number.
  EXPECT_EQ(mutate->field(6)->name(), "explicitly_trashed");
  EXPECT_EQ(mutate->field(6)->number(), 36);
  EXPECT_EQ(mutate->field(7)->name(), "mime_type");
  EXPECT_EQ(mutate->field_count(), 63);
  EXPECT_EQ(mutate->reserved_range_count(), 0);  // gaps 21, 23, ... are not reserved
  EXPECT_TRUE(mutate->FindFieldByName("type")->is_required());
  EXPECT_TRUE(mutate->FindFieldByName("do_not_upload")->options().deprecated());

  // A required enum with no zero value reads its first value while unset.
  const FieldDescriptor* type = mutate->FindFieldByName("type");
  EXPECT_EQ(type->default_value_enum()->number(), 1);
  // The two lines fit together: the descriptor can name the default value, 1, although the schema
  // states none, because an enum field falls back to the first declared value.
  EXPECT_FALSE(type->has_default_value());
  EXPECT_EQ(MutateItemRequest().type(), MutateItemRequest::COPY_ITEM);

  // Reserved numbers, and the reserved enum value.
  EXPECT_TRUE(CloudQueryState::descriptor()->IsReservedNumber(2));
  EXPECT_TRUE(CloudQueryState::descriptor()->FindFieldByName("is_done")->options().deprecated());
  EXPECT_TRUE(ItemEvent::descriptor()->IsReservedNumber(12));
  // The message's field numbers and its State enum's values are separate spaces. 12 is reserved as
  // a field and valid as a state, while 11 is reserved as a state and not as a field.
  EXPECT_FALSE(ItemEvent::descriptor()->IsReservedNumber(11));
  EXPECT_TRUE(ItemEvent::descriptor()->FindFieldByName("state")->is_required());
  EXPECT_TRUE(ItemEvent_State_descriptor()->IsReservedNumber(11));
  // Fits the validity set below: 1 to 10 and 12 to 34 make 10 + 23 = 33 values.
  EXPECT_EQ(ItemEvent_State_descriptor()->value_count(), 33);
  EXPECT_EQ(ItemEvent_State_descriptor()->FindValueByNumber(11), nullptr);

  // The structured log's extension range runs to the largest field number.
  const Descriptor* entry = StructuredLogEntry::descriptor();
  EXPECT_EQ(entry->field_count(), 78);
  ASSERT_EQ(entry->extension_range_count(), 1);
  EXPECT_EQ(entry->extension_range(0)->start, 1000);
  // The end of an extension range is exclusive, so it is one more than the largest allowed field
  // number.
  EXPECT_EQ(entry->extension_range(0)->end, FieldDescriptor::kMaxNumber + 1);
  EXPECT_TRUE(entry->FindFieldByName("status_code")->options().deprecated());
  EXPECT_EQ(entry->enum_type_count(), 9);
  // Looks up one level at a time, since the lookup by name finds direct children. The full name
  // confirms the nesting.
  EXPECT_EQ(entry->FindNestedTypeByName("CloudMerge")->FindNestedTypeByName("ChangeId")->full_name(),
            "corva.StructuredLogEntry.CloudMerge.ChangeId");

  // The one map, and the one deprecated message.
  const FieldDescriptor* preserve = CacheResetOptions::descriptor()->FindFieldByName("items_to_preserve");
  // map_key() and map_value() apply to map entry types, so the test must stop here if the field is
  // no longer a map.
  ASSERT_TRUE(preserve->is_map());
  EXPECT_EQ(preserve->message_type()->map_key()->type(), FieldDescriptor::TYPE_INT64);
  EXPECT_EQ(preserve->message_type()->map_value()->message_type()->full_name(), "varno.ds.Item");
  EXPECT_TRUE(ContentChunkList::descriptor()->options().deprecated());

  // Fields whose names are C++ keywords keep their names in the schema.
  EXPECT_EQ(CreateAction::descriptor()->field(0)->name(), "new");
  // In C++ the accessor is delete_, but lookups by name, text output and other languages use the
  // plain name. Index 4 holds field number 5, the tag 2A in the wire test.
  EXPECT_EQ(ActionDetail::descriptor()->field(4)->name(), "delete");

  // A float default of 0.1 is the float nearest to 0.1.
  EXPECT_EQ(options::TokenBucketOptions::descriptor()->FindFieldByName("min_qps")->default_value_float(), 0.1f);
}

TEST(EngineSchemaTest, EnumValiditySets) {
  // Pairs the descriptor with the generated validity function, so the two sources are tested
  // against the same set of numbers.
  struct Case {
    const EnumDescriptor* type;
    bool (*is_valid)(int);
    std::set<int> valid;
  };
  // Range includes both ends. The entry types are 0 to 16, 18 to 55, and 65 and 66, which makes 17
  // + 38 + 2 = 57; the gap at 17 is the undeclared type used in the structured log wire test. The
  // schema groups skip 3 for the same kind of row in the options test.
  const std::vector<Case> cases = {
      {StructuredLogEntry_EntryType_descriptor(), &StructuredLogEntry_EntryType_IsValid,
       Union({Range(0, 16), Range(18, 55), {65, 66}})},
      {ItemEvent_State_descriptor(), &ItemEvent_State_IsValid, Union({Range(1, 10), Range(12, 34)})},
      {MutateItemRequest_Type_descriptor(), &MutateItemRequest_Type_IsValid, Range(1, 5)},
      {Operation_State_descriptor(), &Operation_State_IsValid, Range(1, 5)},
      {OperationModificationEvent_OperationType_descriptor(), &OperationModificationEvent_OperationType_IsValid,
       Range(1, 4)},
      {options::LogLevel_descriptor(), &options::LogLevel_IsValid, Range(1, 3)},
      {options::SchemaGroup_descriptor(), &options::SchemaGroup_IsValid, {0, 1, 2, 4}},
      {FetchContentMode_descriptor(), &FetchContentMode_IsValid, Range(0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    // Covers what the sweep below can't see. A value numbered 100 would lie outside the sweep, but
    // it would raise the count above the size of the set.
    EXPECT_EQ(c.type->value_count(), static_cast<int>(c.valid.size()));
    // Runs from -2 to 70, past the highest listed number, 66, on one side and below zero on the
    // other, so the edges and gaps of the sets are tested as well as their members.
    for (int n = -2; n <= 70; ++n) EXPECT_EQ(c.is_valid(n), c.valid.count(n) == 1) << n;
  }
}

}  // namespace
}  // namespace corva
