// Tests of the item mutation and workspace schemas.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/varno/dataservice/proto/mutate.pb.h"
#include "apps/varno/dataservice/proto/workspace.pb.h"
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

// Takes each case through three checks: the freshly built message reports the expected
// completeness, a checked parse of its bytes succeeds exactly when the message is complete, and a
// partial parse followed by a partial write reproduces the bytes. Both schema groups share this
// helper, so a new required-field case needs just a name, a factory and the expected answer.
void RunInitCases(const std::vector<InitCase>& cases) {
  // ParseFromString logs an error when a required field is absent, which is the expected result
  // for many cases. The silencer lives until the function returns, so it covers the whole loop.
  google::protobuf::LogSilencer quiet_checked_parse_failures;
  for (const InitCase& c : cases) {
    // Adds the case name to any failure reported inside the iteration; without it the shared
    // assertions below would not show which message failed.
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Message> message = c.make();
    // EXPECT lets the remaining checks and cases run after a mismatch. The partial serializer is
    // used next because the plain one requires an initialized message, and incomplete messages are
    // passed here on purpose.
    EXPECT_EQ(message->IsInitialized(), c.initialized);
    // A checked parse of the same bytes agrees; a partial one keeps them.
    const std::string bytes = message->SerializePartialAsString();
    // New() on the base pointer makes an empty message of the same concrete type, which lets one
    // loop serve unrelated message classes. The caller owns the result, hence the unique_ptr.
    std::unique_ptr<Message> parsed(message->New());
    EXPECT_EQ(parsed->ParseFromString(bytes), c.initialized);
    // Parsing clears the message first, so whatever the checked parse left behind cannot leak into
    // the result. ASSERT leaves the helper on failure, so later cases are then skipped.
    ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
    // Comparing raw bytes relies on a stable output order. The cases that fill maps put one entry
    // in each map, so map iteration order cannot alter the result.
    EXPECT_EQ(parsed->SerializePartialAsString(), bytes);
  }
}

// Returns message names in declaration order, with directly nested types listed right after their
// parent as "Parent.Child". It goes one level deep. Map fields show up too, because protobuf
// generates a nested entry type for each one: a map field named workspace yields "WorkspaceEntry".
std::vector<std::string> MessageNames(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    names.push_back(d->name());
    for (int j = 0; j < d->nested_type_count(); ++j) {
      names.push_back(d->name() + "." + d->nested_type(j)->name());
    }
  }
  return names;
}

TEST(MutationSchemaTest, FilesAreInTheGeneratedPool) {
  for (const char* name : {"apps/varno/dataservice/proto/mutate.proto",
                           "apps/varno/dataservice/proto/workspace.proto"}) {
    // The generated pool knows files by the import path they were compiled under, so the names
    // must match that path exactly. A null result means no such file is registered in this binary.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    // This has to be an ASSERT because the next lines dereference the pointer.
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->package(), "varno.ds") << name;
    // The JavaScript namespace is a file option set separately from the package, so the two could
    // drift apart; both are pinned to the same value.
    EXPECT_EQ(file->options().GetExtension(jspb::js_namespace), "varno.ds") << name;
  }
}

TEST(MutationSchemaTest, MutateFileDescriptor) {
  // Any message from the file leads to its FileDescriptor, so no path lookup is needed here.
  const FileDescriptor* file = MutateItemResponse::descriptor()->file();
  // Comparing vectors pins the order as well as the names, so inserting or moving a message
  // changes the expectation. None of the names has a dot, which means the file declares no nested
  // messages and no map fields.
  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{
                "MutateItemResponse", "AdminMigrateToTeamVarnoRequest", "CopyItemRequest",
                "CreateItemRequest", "CreateItemRequestDebugInfo", "DeleteItemRequest",
                "ReparentItemRequest", "UpdateItemRequest", "RemoveItemRequest",
                "RestoreItemRequest", "UpdateRevisionRequest", "DeleteRevisionRequest",
                "CreateTeamVarnoRequest", "UpdateTeamVarnoRequest", "DeleteTeamVarnoRequest",
                "BackgroundImageFile", "BulkChangeSecurityUpdateEnabledRequest",
                "EmptyTrashRequest", "CreateMachineRootRequest",
                "CreateArbitrarySyncFolderRequest", "AccessRequest"}));
  // Counts top-level enums only; an enum nested in a message would not be seen here.
  EXPECT_EQ(file->enum_type_count(), 0);
  // The three totals notice a field being added or removed even when no wire case touches it, so
  // they must be updated together with the schema.
  EXPECT_EQ(CreateItemRequest::descriptor()->field_count(), 32);
  EXPECT_EQ(UpdateItemRequest::descriptor()->field_count(), 39);
  EXPECT_EQ(UpdateTeamVarnoRequest::descriptor()->field_count(), 15);

  // One reserved number each; other gaps are left open.
  struct Gap {
    const Descriptor* message;
    int reserved;
    // Numbers that are neither declared as fields nor covered by a reserved range. Protobuf treats
    // data arriving under them as unknown fields, just as it does for the reserved number.
    std::vector<int> open;
  };
  // For the first row, 13 must be reserved while 6, 14 and 15 must be free. An empty open list
  // merely skips the inner loop; it does not state that the message has no further gaps.
  for (const Gap& g : std::vector<Gap>{{MutateItemResponse::descriptor(), 13, {6, 14, 15}},
                                       {CreateItemRequest::descriptor(), 27, {}},
                                       {ReparentItemRequest::descriptor(), 7, {}},
                                       {UpdateItemRequest::descriptor(), 37, {30}}}) {
    SCOPED_TRACE(g.message->name());
    // Must hold before reserved_range(0) is read, since the index is valid only when a range
    // exists.
    ASSERT_EQ(g.message->reserved_range_count(), 1);
    EXPECT_EQ(g.message->reserved_range(0)->start, g.reserved);
    // The end of a message's reserved range is exclusive, so a single reserved number 13 is stored
    // as start 13 and end 14.
    EXPECT_EQ(g.message->reserved_range(0)->end, g.reserved + 1);
    for (int n : g.open) {
      // Both conditions are needed to call a number open: no field uses it, and the schema does
      // not forbid its use.
      EXPECT_EQ(g.message->FindFieldByNumber(n), nullptr) << n;
      EXPECT_FALSE(g.message->IsReservedNumber(n)) << n;
    }
  }

  // Declared defaults, deprecations and packing across the whole file.
  std::set<std::string> declared, deprecated;
  // Visiting top-level messages reaches every field in the file because the name list above has no
  // nested types. A nested message added later would need its own visit.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      // has_default_value is true only for a default written in the schema, not for the implicit
      // one. The text is built with default_value_bool, which is meaningful for bool fields only,
      // so a declared default of another type would need its own formatting.
      if (f->has_default_value()) {
        declared.insert(f->full_name() + "=" + (f->default_value_bool() ? "true" : "false"));
      }
      if (f->options().deprecated()) deprecated.insert(f->full_name());
      // Proto2 writes repeated scalars unpacked unless the field asks for packing. The wire cases
      // for parent ids depend on this, as they expect one tag per element.
      EXPECT_FALSE(f->is_packed()) << f->full_name();
    }
  }
  // MutateItemResponse.status is absent from this set, so its SUCCESS reading comes from being the
  // first value listed in the enum, not from a declared default. The cache entry flag is the sole
  // default of true, which is why later tests use it to tell unset from false.
  EXPECT_EQ(declared, (std::set<std::string>{
                          "varno.ds.MutateItemResponse.is_team_varno=false",
                          "varno.ds.CopyItemRequest.convert=false",
                          "varno.ds.CreateItemRequest.pinned=false",
                          "varno.ds.CreateItemRequest.shared=false",
                          "varno.ds.CreateItemRequest.create_content_cache_entry=true",
                          "varno.ds.BulkChangeSecurityUpdateEnabledRequest."
                          "remove_secure_link_update_for_all_files=false",
                          "varno.ds.CreateMachineRootRequest.is_pvo=false"}));
  // Using sets makes the order of these names irrelevant, while an added or dropped deprecation
  // still shows up as a difference.
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            "varno.ds.MutateItemResponse.deprecated_swapped_item_id_one",
                            "varno.ds.MutateItemResponse.deprecated_swapped_item_id_two",
                            "varno.ds.CreateItemRequest.do_not_upload",
                            "varno.ds.CreateItemRequest.team_varno_id",
                            "varno.ds.ReparentItemRequest.team_varno_id",
                            "varno.ds.UpdateItemRequest.team_varno_id",
                            "varno.ds.CreateTeamVarnoRequest.theme_image_url",
                            "varno.ds.CreateTeamVarnoRequest.theme_color",
                            "varno.ds.UpdateTeamVarnoRequest.theme_image_url",
                            "varno.ds.UpdateTeamVarnoRequest.theme_color"}));
}

TEST(MutationSchemaTest, WorkspaceFileDescriptor) {
  const FileDescriptor* file = Workspace::descriptor()->file();
  // The dotted names are the entry types generated for map fields. WorkspaceFindByIdsResponse has
  // two, one per lookup map, and its delta counterpart has one.
  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{
                "Workspace", "SuggestedWorkspace", "DeltaWorkspace", "DeltaSuggestedWorkspace",
                "WorkspaceQueryRequest", "WorkspaceSortSpec", "WorkspaceQueryResponse",
                "WorkspaceQueryDeltaResponse", "SuggestedWorkspaceQueryRequest",
                "SuggestedWorkspaceQueryResponse", "SuggestedWorkspaceQueryDeltaResponse",
                "SuggestedWorkspaceItemQueryRequest", "SuggestedWorkspaceItemQueryResponse",
                "SuggestedWorkspaceItemQueryDeltaResponse", "WorkspaceFindByIdsRequest",
                "WorkspaceFindByIdsResponse", "WorkspaceFindByIdsResponse.WorkspaceEntry",
                "WorkspaceFindByIdsResponse.WorkspaceByStableIdEntry",
                "WorkspaceFindByIdsDeltaResponse", "WorkspaceFindByIdsDeltaResponse.WorkspaceEntry",
                "CreateWorkspaceRequest", "DeleteWorkspaceRequest", "UpdateWorkspaceRequest",
                "MutateWorkspaceResponse", "WorkspaceChange"}));
  // Workspace.State is nested in its message and so is not part of this count.
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "WorkspaceQueryStrategy");

  // Collects the messages that carry the generate_xid option and compares them as a whole, so both
  // a missing option and an extra one are noticed.
  std::set<std::string> with_xid;
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (file->message_type(i)->options().GetExtension(jspb::generate_xid)) {
      with_xid.insert(file->message_type(i)->name());
    }
  }
  EXPECT_EQ(with_xid,
            (std::set<std::string>{"WorkspaceQueryRequest", "SuggestedWorkspaceQueryRequest"}));

  // These two responses each reserve number 3, stored as the half-open range from 3 to 4. The wire
  // cases for the same types show that data under number 3 is still kept and written back.
  for (const Descriptor* d : {SuggestedWorkspaceQueryResponse::descriptor(),
                              SuggestedWorkspaceItemQueryResponse::descriptor()}) {
    ASSERT_EQ(d->reserved_range_count(), 1) << d->name();
    EXPECT_EQ(d->reserved_range(0)->start, 3);
    EXPECT_EQ(d->reserved_range(0)->end, 4);
  }
  for (const char* name : {"deleted", "result_of_local_operation"}) {
    const FieldDescriptor* f = WorkspaceChange::descriptor()->FindFieldByName(name);
    // An implicit bool default is also false, so checking the value alone would not show that the
    // schema declares it; has_default_value does.
    EXPECT_TRUE(f->has_default_value()) << name;
    EXPECT_FALSE(f->default_value_bool()) << name;
  }
  // Probes past both ends of each enum. The value 3 separates them: it is not a workspace state
  // but is a query strategy, which is why the wire cases below keep 3 as an unknown field for one
  // and store it for the other.
  for (int v = -1; v <= 5; ++v) {
    EXPECT_EQ(Workspace_State_IsValid(v), v >= 0 && v <= 2) << v;
    EXPECT_EQ(WorkspaceQueryStrategy_IsValid(v), v >= 0 && v <= 3) << v;
  }
}

TEST(MutationSchemaTest, MutateWireFormat) {
  // Expected bytes start each field with a tag equal to the field number times 8 plus the wire
  // type: 0 for varints, 2 for length-delimited data. Field 1 as a varint is 0x08. A negative
  // int32 is sign-extended to 64 bits, so -1 fills ten bytes, and in the other direction the
  // varint 2^32 + 5 is cut to 5 when read into an int32.
  RunWireCases({
      Built<MutateItemResponse>("fields in number order, repeated ids last",
                                [](MutateItemResponse* m) {
                                  // The setters run from the highest field number to the lowest to
                                  // show that call order does not affect the output. Field 22
                                  // gives 22 * 8 = 176, which as a varint is 0xB0 0x01, so the
                                  // parent id comes last.
                                  m->add_parent_stable_id(1);
                                  m->set_stable_id(2);
                                  m->set_wisket_trace_url("w");
                                  m->set_status(SUCCESS);
                                },
                                Bytes({0x08, 0x01, 0x82, 0x01, 0x01, 'w', 0x88, 0x01, 0x02, 0xB0,
                                       0x01, 0x01})),
      Parsed<MutateItemResponse>("packed and unpacked parent ids are written unpacked",
                                 Bytes({0xB2, 0x01, 0x02, 0x01, 0x02, 0xB0, 0x01, 0x03}), kPartial,
                                 Bytes({0xB0, 0x01, 0x01, 0xB0, 0x01, 0x02, 0xB0, 0x01, 0x03}),
                                 [](const MutateItemResponse& m) {
                                   // The input holds a packed run of 1 and 2 under tag 0xB2 0x01,
                                   // then a lone 3 under 0xB0 0x01. The parser accepts both forms
                                   // for the same field and appends in arrival order, giving three
                                   // elements.
                                   EXPECT_EQ(m.parent_stable_id_size(), 3);
                                   // No status is in the input, which is why the message can be
                                   // parsed only partially.
                                   EXPECT_FALSE(m.IsInitialized());
                                 }),
      Parsed<MutateItemResponse>("undeclared status and upload type, reserved 13",
                                 Bytes({0x08, 0x8B, 0x02, 0x50, 0x04, 0x68, 0x01, 0x1A, 0x01, 'e'}),
                                 kPartial,
                                 Bytes({0x1A, 0x01, 'e', 0x08, 0x8B, 0x02, 0x50, 0x04, 0x68, 0x01}),
                                 [](const MutateItemResponse& m) {
                                   // 0x8B 0x02 decodes to 11 + 2 * 128 = 267, which the status
                                   // enum does not declare. Proto2 moves such a value to the
                                   // unknown fields, so the field stays unset, the getter returns
                                   // its default, and the raw value is written after the known
                                   // fields.
                                   EXPECT_FALSE(m.has_status());
                                   EXPECT_EQ(m.status(), SUCCESS);
                                   EXPECT_FALSE(m.has_upload_type());
                                   EXPECT_EQ(m.upload_type(), DEFAULT_UPLOAD_TYPE);
                                   // A required enum field is not satisfied by a value its enum
                                   // does not declare, although the bytes for it were present.
                                   EXPECT_FALSE(m.IsInitialized());
                                 }),
      Built<CreateItemRequest>("authorized ids sit between 26 and 29",
                               [](CreateItemRequest* m) {
                                 // The dates are fields 29 and 26 and the authorized id is field
                                 // 28, so the output order is modified date, authorized id,
                                 // creation date. The empty authorized id still takes a tag and a
                                 // zero length.
                                 m->set_creation_date_millis(3);
                                 m->add_authorized_item_id();
                                 m->set_modified_date_millis(1);
                               },
                               Bytes({0xD0, 0x01, 0x01, 0xE2, 0x01, 0x00, 0xE8, 0x01, 0x03})),
      Parsed<CreateItemRequest>("reserved 27 survives; unset cache flag reads true",
                                Bytes({0xD8, 0x01, 0x01, 0x0A, 0x01, 'm'}), kPartial,
                                Bytes({0x0A, 0x01, 'm', 0xD8, 0x01, 0x01}),
                                [](const CreateItemRequest& m) {
                                  // The flag reads its declared default of true while has_ stays
                                  // false, so callers who need to know whether the sender set it
                                  // must ask has_ and not the value.
                                  EXPECT_TRUE(m.create_content_cache_entry());
                                  EXPECT_FALSE(m.has_create_content_cache_entry());
                                  EXPECT_FALSE(m.pinned());
                                }),
      Built<CreateItemRequestDebugInfo>("empty debug info", [](CreateItemRequestDebugInfo*) {}, ""),
      Parsed<UpdateItemRequest>(
          "30 and 37 survive; parent ids in any encoding",
          Bytes({0xF0, 0x01, 0x01, 0xA8, 0x02, 0x01, 0xD8, 0x01, 0x01, 0xDA,
                 0x01, 0x02, 0x02, 0x03, 0x0A, 0x01, 'i',  0xD8, 0x01, 0x04}),
          kPartial, Bytes({0x0A, 0x01, 'i',  0xD8, 0x01, 0x01, 0xD8, 0x01, 0x02, 0xD8, 0x01,
                           0x03, 0xD8, 0x01, 0x04, 0xF0, 0x01, 0x01, 0xA8, 0x02, 0x01}),
          [](const UpdateItemRequest& m) {
            // Four ids arrive in three pieces: 1 alone, 2 and 3 packed, then 4 alone after the id
            // field. Together they form the list 1, 2, 3, 4. Numbers 30 and 37 have no field, so
            // they go out last in the order they came in.
            ASSERT_EQ(m.parent_stable_id_size(), 4);
            EXPECT_EQ(m.parent_stable_id(1), 2);
            EXPECT_TRUE(m.IsInitialized());
          }),
      Built<UpdateItemRequest>("negative int64 is ten bytes",
                               [](UpdateItemRequest* m) { m->set_folder_color(-1); },
                               Cat({Bytes({0x60}), kMinusOne})),
      Built<UpdateRevisionRequest>("pinned before the request descriptor",
                                   [](UpdateRevisionRequest* m) {
                                     // Asking for the mutable sub-message is enough to mark it
                                     // present, so it is written as field 4 with length 0 (0x22
                                     // 0x00).
                                     m->mutable_request_descriptor();
                                     // Proto2 tracks presence for scalars, so a false that was set
                                     // explicitly is written as 0x18 0x00 and not dropped.
                                     m->set_pinned(false);
                                     m->set_revision_id("r");
                                     m->set_item_id("i");
                                   },
                                   Bytes({0x0A, 0x01, 'i', 0x12, 0x01, 'r', 0x18, 0x00, 0x22, 0x00})),
      Built<CreateMachineRootRequest>("explicit false is written, fields in order",
                                      [](CreateMachineRootRequest* m) {
                                        m->set_local_title("l");
                                        m->mutable_request_descriptor();
                                        // The value equals the declared default, yet it is still
                                        // written, because serialization looks at presence and
                                        // does not compare with the default.
                                        m->set_is_pvo(false);
                                        m->set_title("t");
                                      },
                                      Bytes({0x0A, 0x01, 't', 0x10, 0x00, 0x1A, 0x00, 0x22, 0x01,
                                             'l'})),
      Built<EmptyTrashRequest>("empty trash request", [](EmptyTrashRequest*) {}, ""),
      Built<AccessRequest>("empty access request", [](AccessRequest*) {}, ""),
      Built<BackgroundImageFile>("negative int32 is ten bytes",
                                 [](BackgroundImageFile* m) { m->set_x_coordinate(-1); },
                                 Cat({Bytes({0x10}), kMinusOne})),
      Parsed<BackgroundImageFile>(
          "wide varint keeps its low 32 bits", Bytes({0x10, 0x85, 0x80, 0x80, 0x80, 0x10}),
          kPartial, Bytes({0x10, 0x05}),
          [](const BackgroundImageFile& m) { EXPECT_EQ(m.x_coordinate(), 5); }),
      Parsed<UpdateTeamVarnoRequest>(
          "any non-zero bool reads true", Bytes({0x0A, 0x01, 's', 0x78, 0x02}), kPartial,
          Bytes({0x0A, 0x01, 's', 0x78, 0x01}),
          [](const UpdateTeamVarnoRequest& m) { EXPECT_TRUE(m.hidden()); }),
  });
}

TEST(MutationSchemaTest, MutationRequiredFields) {
  // Fills a revision just far enough to be complete. Cases that need an incomplete one call this
  // and then clear a single field, so the result depends on that field alone.
  auto revision = [](Revision* r) {
    r->set_id("r");
    r->set_mime_type("m");
    r->set_modified_date_millis(1);
    // Creates an empty user. The complete-revision case below expects success, so the user needs
    // to be present but needs no content.
    r->mutable_last_modifying_user();
  };
  std::vector<InitCase> cases;
  // Having other data, here an item id, does not make up for the missing status.
  cases.push_back({"response without status", Maker<MutateItemResponse>([](MutateItemResponse* m) {
                     m->set_item_id("i");
                   }),
                   false});
  cases.push_back({"response with status and any extended status",
                   Maker<MutateItemResponse>([](MutateItemResponse* m) {
                     m->set_status(SUCCESS);
                     // Sub-messages are checked recursively once they exist, so this also shows
                     // that an extended status holding just a reason is complete.
                     m->mutable_extended_status()->set_reason("r");
                   }),
                   true});
  cases.push_back({"response item without id", Maker<MutateItemResponse>([](MutateItemResponse* m) {
                     // With status set, the item is the sole possible cause of the failure.
                     // Setting its title creates the item, and from then on its own required id
                     // counts against the whole response.
                     m->set_status(SUCCESS);
                     m->mutable_item()->set_title("t");
                   }),
                   false});
  cases.push_back({"response revision without mime type",
                   Maker<MutateItemResponse>([revision](MutateItemResponse* m) {
                     m->set_status(SUCCESS);
                     revision(m->mutable_revision());
                     // clear_ removes presence, which returns the field to missing, unlike
                     // assigning an empty string.
                     m->mutable_revision()->clear_mime_type();
                   }),
                   false});
  cases.push_back({"response with a complete revision",
                   Maker<MutateItemResponse>([revision](MutateItemResponse* m) {
                     // An error status completes the message as well as SUCCESS does; what matters
                     // is that the field is set, not which value it has.
                     m->set_status(GENERIC_ERROR);
                     revision(m->mutable_revision());
                   }),
                   true});
  cases.push_back({"migration without parent",
                   Maker<AdminMigrateToTeamVarnoRequest>(
                       [](AdminMigrateToTeamVarnoRequest* m) { m->set_id("i"); }),
                   false});
  cases.push_back({"migration with both ids",
                   Maker<AdminMigrateToTeamVarnoRequest>([](AdminMigrateToTeamVarnoRequest* m) {
                     m->set_id("i");
                     // An empty string that was set explicitly satisfies a required field, so
                     // IsInitialized says nothing about whether the id is usable.
                     m->set_parent_id("");
                   }),
                   true});
  cases.push_back({"copy without id",
                   Maker<CopyItemRequest>([](CopyItemRequest* m) { m->set_title("t"); }), false});
  // The stable id does not stand in for the string id, even though both belong to the same
  // request.
  cases.push_back({"delete without id",
                   Maker<DeleteItemRequest>([](DeleteItemRequest* m) { m->set_stable_id(1); }),
                   false});
  cases.push_back({"reparent without id", Maker<ReparentItemRequest>([](ReparentItemRequest* m) {
                     m->add_parents_to_add("p");
                   }),
                   false});
  cases.push_back({"create with mime type",
                   Maker<CreateItemRequest>([](CreateItemRequest* m) { m->set_mime_type("m"); }),
                   true});
  // The mime type alone makes the request complete, as the previous case shows, so the failure
  // here comes from the property, whose key is required while its value is not.
  cases.push_back({"create with a key-less property",
                   Maker<CreateItemRequest>([](CreateItemRequest* m) {
                     m->set_mime_type("m");
                     m->add_property_to_set()->set_string_value("v");
                   }),
                   false});
  cases.push_back({"update with unexamined sub-messages",
                   Maker<UpdateItemRequest>([](UpdateItemRequest* m) {
                     m->set_id("i");
                     // Three empty sub-messages are attached, and none of them holds back the
                     // request. The property is complete with its key alone, with no value given.
                     m->mutable_content_restriction();
                     m->mutable_request_descriptor();
                     m->add_authorized_item_id();
                     m->add_property_to_set()->set_key("k");
                   }),
                   true});
  cases.push_back({"update with a key-less property",
                   Maker<UpdateItemRequest>([](UpdateItemRequest* m) {
                     m->set_id("i");
                     // One incomplete element in a repeated field is enough to make the whole
                     // request incomplete.
                     m->add_property_to_set();
                   }),
                   false});
  cases.push_back({"remove without id",
                   Maker<RemoveItemRequest>([](RemoveItemRequest* m) { m->set_parent("p"); }),
                   false});
  cases.push_back({"restore without id",
                   Maker<RestoreItemRequest>([](RestoreItemRequest* m) { m->set_parent("p"); }),
                   false});
  // Both the item id and the revision id are required; this case and the next show that the item
  // id alone fails and the pair succeeds.
  cases.push_back(
      {"revision update with only the item id",
       Maker<UpdateRevisionRequest>([](UpdateRevisionRequest* m) { m->set_item_id("i"); }), false});
  cases.push_back({"revision update with both ids",
                   Maker<UpdateRevisionRequest>([](UpdateRevisionRequest* m) {
                     m->set_item_id("i");
                     m->set_revision_id("r");
                   }),
                   true});
  cases.push_back({"revision delete with only the revision id",
                   Maker<DeleteRevisionRequest>(
                       [](DeleteRevisionRequest* m) { m->set_revision_id("r"); }),
                   false});
  cases.push_back({"shared space update with an empty background",
                   Maker<UpdateTeamVarnoRequest>([](UpdateTeamVarnoRequest* m) {
                     m->set_id("s");
                     // Creating the background image without content is accepted, so attaching one
                     // adds no further requirement to the update.
                     m->mutable_background_image_file();
                   }),
                   true});
  cases.push_back({"shared space update with a key-less property",
                   Maker<UpdateTeamVarnoRequest>([](UpdateTeamVarnoRequest* m) {
                     m->set_id("s");
                     m->add_property_to_set();
                   }),
                   false});
  cases.push_back(
      {"shared space delete without id",
       Maker<DeleteTeamVarnoRequest>([](DeleteTeamVarnoRequest* m) { m->set_stable_id(1); }),
       false});
  // A message with no required fields is complete from construction.
  cases.push_back({"empty bulk security change",
                   Maker<BulkChangeSecurityUpdateEnabledRequest>(
                       [](BulkChangeSecurityUpdateEnabledRequest*) {}),
                   true});
  RunInitCases(cases);

  // Unset it reads SUCCESS, yet a new or cleared response is incomplete.
  MutateItemResponse response;
  EXPECT_EQ(response.status(), SUCCESS);
  EXPECT_FALSE(response.IsInitialized());
  response.set_status(SUCCESS);
  EXPECT_TRUE(response.IsInitialized());
  // Clear drops presence along with the value, so a response object that is reused must have its
  // status set again before it can be serialized with the checked calls.
  response.Clear();
  EXPECT_FALSE(response.IsInitialized());
}

TEST(MutationSchemaTest, MergeKeepsPresence) {
  CreateItemRequest target;
  // An explicit false under a default of true makes the two states distinguishable; with a default
  // of false, losing presence would go unnoticed.
  target.set_create_content_cache_entry(false);
  target.add_parent("a");
  CreateItemRequest unset;
  unset.add_parent("a");
  // MergeFrom copies only the singular fields that are set in the source, so the unset flag leaves
  // the explicit false alone. Repeated fields are appended without removing duplicates, so "a" and
  // "a" give two parents.
  target.MergeFrom(unset);
  EXPECT_FALSE(target.create_content_cache_entry());
  EXPECT_EQ(target.parent_size(), 2);
  CreateItemRequest set;
  // This value matches the default but is set, and that is what lets it override the false in the
  // target.
  set.set_create_content_cache_entry(true);
  target.MergeFrom(set);
  EXPECT_TRUE(target.create_content_cache_entry());
  // After Clear the flag reads true again because the getter falls back to the declared default,
  // not to zero.
  target.Clear();
  EXPECT_TRUE(target.create_content_cache_entry());
  EXPECT_FALSE(target.has_create_content_cache_entry());

  UpdateTeamVarnoRequest team;
  team.add_property_to_remove("p");
  UpdateTeamVarnoRequest source;
  // The target has no background image, so merging creates one there and copies the fields that
  // are set in the source. Width becomes 7 and the id remains unset.
  source.mutable_background_image_file()->set_width(7);
  source.add_property_to_remove("p");
  team.MergeFrom(source);
  ASSERT_TRUE(team.has_background_image_file());
  EXPECT_EQ(team.background_image_file().width(), 7);
  EXPECT_FALSE(team.background_image_file().has_id());
  EXPECT_EQ(team.property_to_remove_size(), 2);
}

TEST(MutationSchemaTest, WorkspaceWireFormat) {
  RunWireCases({
      Parsed<Workspace>("undeclared states are not stored",
                        Cat({Bytes({0x28, 0x03, 0x28}), kMinusOne}), kPartial,
                        Cat({Bytes({0x28, 0x03, 0x28}), kMinusOne}),
                        [](const Workspace& m) {
                          // Tag 0x28 is field 5 as a varint, sent once with 3 and once with -1.
                          // Neither is a declared state, so both become unknown fields and are
                          // written back in the order they arrived.
                          EXPECT_FALSE(m.has_state());
                          EXPECT_EQ(m.state(), Workspace::STATE_UNKNOWN);
                        }),
      Parsed<WorkspaceQueryRequest>("strategy 3 is stored, 4 is not",
                                    Bytes({0x20, 0x04, 0x20, 0x03}), kPartial,
                                    Bytes({0x20, 0x03, 0x20, 0x04}),
                                    [](const WorkspaceQueryRequest& m) {
                                      // The undeclared 4 comes first in the input but last in the
                                      // output, because unknown fields are written after the known
                                      // ones.
                                      EXPECT_EQ(m.cache_checking_strategy(), CACHE_ONLY);
                                    }),
      Parsed<DeltaWorkspace>("undeclared delta types", Bytes({0x08, 0x00, 0x08, 0x05}), kPartial,
                             Bytes({0x08, 0x00, 0x08, 0x05}),
                             [](const DeltaWorkspace& m) {
                               // Neither 0 nor 5 is a declared type. The getter then answers
                               // INSERT, so code that reads type() without has_type() cannot tell
                               // this delta from a real insert.
                               EXPECT_FALSE(m.has_type());
                               EXPECT_EQ(m.type(), INSERT);
                               EXPECT_FALSE(m.IsInitialized());
                             }),
      Built<DeltaWorkspace>("type comes first",
                            [](DeltaWorkspace* m) {
                              // Set in reverse order once more. The nested workspace takes three
                              // bytes, 0x0A 0x01 'w', which is the length 0x03 written after its
                              // tag 0x12.
                              m->set_position(2);
                              m->mutable_workspace()->set_id("w");
                              m->set_type(MOVE);
                            },
                            Bytes({0x08, 0x03, 0x12, 0x03, 0x0A, 0x01, 'w', 0x20, 0x02})),
      Parsed<WorkspaceQueryResponse>("status 0 is not stored", Bytes({0x08, 0x00}), kPartial,
                                     Bytes({0x08, 0x00}),
                                     [](const WorkspaceQueryResponse& m) {
                                       // Zero is not a declared status, since SUCCESS is written
                                       // as 1. A zero on the wire is therefore kept as an unknown
                                       // field and the getter falls back to SUCCESS.
                                       EXPECT_FALSE(m.has_status());
                                       EXPECT_EQ(m.status(), SUCCESS);
                                     }),
      Parsed<WorkspaceFindByIdsRequest>("packed stable ids are written unpacked",
                                        Bytes({0x1A, 0x03, 0x01, 0x02, 0x03}), kPartial,
                                        Bytes({0x18, 0x01, 0x18, 0x02, 0x18, 0x03})),
      Built<MutateWorkspaceResponse>("empty response", [](MutateWorkspaceResponse*) {}, ""),
      Built<MutateWorkspaceResponse>("explicit SUCCESS is written",
                                     [](MutateWorkspaceResponse* m) { m->set_status(SUCCESS); },
                                     Bytes({0x08, 0x01})),
      Built<WorkspaceChange>("change record fields 1 to 8",
                             [](WorkspaceChange* m) {
                               // Eight fields are set from number 8 down to 1 and come out
                               // ascending. The two false flags appear as 0x20 0x00 and 0x30 0x00,
                               // and the two empty workspaces as bare tags with length 0.
                               m->set_location("l");
                               m->mutable_old_workspace();
                               m->set_result_of_local_operation(false);
                               m->mutable_workspace();
                               m->set_deleted(false);
                               m->set_workspace_stable_id(3);
                               m->set_workspace_id("w");
                               m->set_change_id(1);
                             },
                             Bytes({0x08, 0x01, 0x12, 0x01, 'w', 0x18, 0x03, 0x20, 0x00, 0x2A, 0x00,
                                    0x30, 0x00, 0x3A, 0x00, 0x42, 0x01, 'l'})),
      Parsed<WorkspaceChange>("any non-zero bool reads true", Bytes({0x20, 0x07}), kPartial,
                              Bytes({0x20, 0x01}),
                              [](const WorkspaceChange& m) { EXPECT_TRUE(m.deleted()); }),
      Parsed<UpdateWorkspaceRequest>(
          "undeclared state follows the known fields", Bytes({0x18, 0x03, 0x0A, 0x01, 'i'}),
          kPartial, Bytes({0x0A, 0x01, 'i', 0x18, 0x03}),
          [](const UpdateWorkspaceRequest& m) { EXPECT_FALSE(m.has_state()); }),
      Parsed<SuggestedWorkspaceQueryResponse>(
          "reserved 3 is written back last", Bytes({0x1A, 0x01, 'x', 0x22, 0x01, 's', 0x08, 0x01}),
          kPartial, Bytes({0x08, 0x01, 0x22, 0x01, 's', 0x1A, 0x01, 'x'})),
      Parsed<SuggestedWorkspaceItemQueryResponse>(
          "reserved 3 is written back last", Bytes({0x18, 0x09, 0x22, 0x01, 's', 0x08, 0x01}),
          kPartial, Bytes({0x08, 0x01, 0x22, 0x01, 's', 0x18, 0x09})),
  });
}

TEST(MutationSchemaTest, WorkspaceRequiredFields) {
  std::vector<InitCase> cases;
  cases.push_back({"delta without type",
                   Maker<DeltaWorkspace>([](DeltaWorkspace* m) { m->set_position(1); }), false});
  cases.push_back({"suggested workspace with an item without id",
                   Maker<SuggestedWorkspace>([](SuggestedWorkspace* m) {
                     // The item has a title but no id, which makes the suggestion incomplete; the
                     // empty justification added next has no required content of its own.
                     m->add_item()->set_title("t");
                     m->mutable_justification();
                   }),
                   false});
  cases.push_back({"suggested delta with an item without id",
                   Maker<DeltaSuggestedWorkspace>([](DeltaSuggestedWorkspace* m) {
                     // With the type set, the failure must come from two levels down: the delta
                     // holds a workspace, which holds an item without an id. The next case adds
                     // that id and nothing else.
                     m->set_type(UPDATE);
                     m->mutable_workspace()->add_item();
                   }),
                   false});
  cases.push_back({"suggested delta with a complete item",
                   Maker<DeltaSuggestedWorkspace>([](DeltaSuggestedWorkspace* m) {
                     m->set_type(UPDATE);
                     m->mutable_workspace()->add_item()->set_id("i");
                   }),
                   true});
  cases.push_back({"query delta element without type",
                   Maker<WorkspaceQueryDeltaResponse>(
                       [](WorkspaceQueryDeltaResponse* m) { m->add_workspace(); }),
                   false});
  // The response itself lacks nothing; the check descends through the repeated workspaces into
  // their repeated items.
  cases.push_back({"suggested query with an item without id",
                   Maker<SuggestedWorkspaceQueryResponse>([](SuggestedWorkspaceQueryResponse* m) {
                     m->add_workspace()->add_item();
                   }),
                   false});
  cases.push_back({"suggested query delta element without type or workspace",
                   Maker<SuggestedWorkspaceQueryDeltaResponse>(
                       [](SuggestedWorkspaceQueryDeltaResponse* m) { m->add_workspace(); }),
                   false});
  cases.push_back({"suggested items with an item without id",
                   Maker<SuggestedWorkspaceItemQueryResponse>(
                       [](SuggestedWorkspaceItemQueryResponse* m) { m->add_items(); }),
                   false});
  // An empty repeated field has nothing to check, so a response without items is complete, in
  // contrast to the case above where one blank item is not.
  cases.push_back({"empty suggested items",
                   Maker<SuggestedWorkspaceItemQueryResponse>(
                       [](SuggestedWorkspaceItemQueryResponse*) {}),
                   true});
  cases.push_back({"suggested item delta without type",
                   Maker<SuggestedWorkspaceItemQueryDeltaResponse>(
                       [](SuggestedWorkspaceItemQueryDeltaResponse* m) {
                         m->add_items()->set_stable_id(1);
                       }),
                   false});
  // Message values in a map are checked like any other sub-message, so one delta without a type
  // makes the entire lookup response incomplete.
  cases.push_back({"lookup delta value without type",
                   Maker<WorkspaceFindByIdsDeltaResponse>([](WorkspaceFindByIdsDeltaResponse* m) {
                     (*m->mutable_workspace())["a"].set_position(1);
                   }),
                   false});
  // operator[] inserts a default value when the key is absent, so merely naming a key creates the
  // entry. An empty workspace has no required fields, which keeps the response complete.
  cases.push_back({"lookup with empty workspaces",
                   Maker<WorkspaceFindByIdsResponse>([](WorkspaceFindByIdsResponse* m) {
                     (*m->mutable_workspace())["a"];
                     (*m->mutable_workspace_by_stable_id())[1];
                   }),
                   true});
  RunInitCases(cases);
}

TEST(MutationSchemaTest, WorkspaceLookupMaps) {
  // Two entries under "a": a titled workspace, then an empty one.
  WorkspaceFindByIdsResponse response;
  // The first entry is 8 bytes long and carries a workspace with title "T"; the second is 5 bytes
  // long and carries one of length 0. On a repeated key the later entry replaces the earlier one
  // outright, so the title does not survive.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x12, 0x08, 0x0A, 0x01, 'a', 0x12, 0x03, 0x12, 0x01,
                                              'T', 0x12, 0x05, 0x0A, 0x01, 'a', 0x12, 0x00})));
  ASSERT_EQ(response.workspace_size(), 1);
  EXPECT_FALSE(response.workspace().at("a").has_title());

  // A key-only entry stores an empty workspace; a value-only one is stored
  // under the empty key, or under 0.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x12, 0x03, 0x0A, 0x01, 'k', 0x12, 0x04, 0x12, 0x02,
                                              0x0A, 0x00, 0x22, 0x04, 0x12, 0x02, 0x30, 0x01})));
  // Parsing into the same object cleared the old "a" entry, so the count covers the new input
  // alone: one entry with just a key and one with just a value.
  ASSERT_EQ(response.workspace_size(), 2);
  EXPECT_EQ(response.workspace().at("k").ByteSizeLong(), 0u);
  EXPECT_EQ(response.workspace().at("").id(), "");
  EXPECT_TRUE(response.workspace().at("").has_id());
  // Checked first because at() requires the key to exist.
  ASSERT_EQ(response.workspace_by_stable_id().count(0), 1u);
  EXPECT_EQ(response.workspace_by_stable_id().at(0).stable_id(), 1);
  // Entries are written back with both key and value, even if one was absent on input. The entry
  // for 'k' therefore grows from length 3 to 5, gaining 0x12 0x00 for its empty workspace.
  EXPECT_EQ(Hex(Serialize(response)),
            Hex(Bytes({0x12, 0x06, 0x0A, 0x00, 0x12, 0x02, 0x0A, 0x00, 0x12, 0x05, 0x0A, 0x01, 'k',
                       0x12, 0x00, 0x22, 0x06, 0x08, 0x00, 0x12, 0x02, 0x30, 0x01})));

  // In the delta response a key-only entry holds a delta without its type.
  WorkspaceFindByIdsDeltaResponse delta;
  const std::string key_only = Bytes({0x12, 0x03, 0x0A, 0x01, 'k'});
  {
    google::protobuf::LogSilencer quiet_checked_parse_failure;
    // A missing value becomes a default delta, whose required type is unset, so the checked parse
    // refuses input that the plain lookup response accepts in the same shape.
    EXPECT_FALSE(delta.ParseFromString(key_only));
  }
  // The partial parse starts from a cleared message, so the single entry counted below comes from
  // this call and not from the refused one.
  ASSERT_TRUE(delta.ParsePartialFromString(key_only));
  EXPECT_EQ(delta.workspace_size(), 1);
  EXPECT_FALSE(delta.IsInitialized());

  // Deterministic output orders string keys byte-wise and stable ids by
  // signed value.
  WorkspaceFindByIdsResponse sorted;
  // Keys are inserted out of order on purpose, so the sorted output cannot come from insertion
  // order.
  for (const char* key : {"b", "ab", "a"}) (*sorted.mutable_workspace())[key];
  for (int64_t key : {5, -1, 0}) (*sorted.mutable_workspace_by_stable_id())[key];
  const std::string empty_value = Bytes({0x12, 0x00});
  // "a" precedes "ab" because a prefix sorts first, and both precede "b". Among the ids, -1 comes
  // before 0 and 5, where an unsigned comparison would put it last. Its entry is 0x0D = 13 bytes:
  // one for the key tag, ten for the value and two for the empty workspace.
  EXPECT_EQ(Hex(Serialize(sorted)),
            Hex(Cat({Bytes({0x12, 0x05, 0x0A, 0x01, 'a'}), empty_value,
                     Bytes({0x12, 0x06, 0x0A, 0x02, 'a', 'b'}), empty_value,
                     Bytes({0x12, 0x05, 0x0A, 0x01, 'b'}), empty_value,
                     Bytes({0x22, 0x0D, 0x08}), kMinusOne, empty_value,
                     Bytes({0x22, 0x04, 0x08, 0x00}), empty_value,
                     Bytes({0x22, 0x04, 0x08, 0x05}), empty_value})));

  // Merging replaces the value under a shared key and keeps the others.
  WorkspaceFindByIdsResponse target;
  (*target.mutable_workspace())["a"].set_id("x");
  (*target.mutable_workspace())["a"].set_title("t");
  (*target.mutable_workspace())["b"].set_title("kept");
  WorkspaceFindByIdsResponse source;
  (*source.mutable_workspace())["a"].set_title("s");
  // Singular sub-messages merge field by field, but map values do not: the target's "a" had an id
  // and a title, and afterwards it holds only the title "s" from the source.
  target.MergeFrom(source);
  ASSERT_EQ(target.workspace_size(), 2);
  EXPECT_FALSE(target.workspace().at("a").has_id());
  EXPECT_EQ(target.workspace().at("a").title(), "s");
  EXPECT_EQ(target.workspace().at("b").title(), "kept");

  // Clearing empties both maps and restores the defaults.
  target.set_data_source(NETWORK_DATA);
  // Both enum fields get non-default values beforehand, so the getters can return the defaults
  // below only if Clear reset them.
  target.set_status(GENERIC_ERROR);
  target.Clear();
  EXPECT_EQ(target.workspace_size(), 0);
  EXPECT_EQ(target.status(), SUCCESS);
  EXPECT_EQ(target.data_source(), UNKNOWN_DATA_SOURCE);
  // A zero size shows that presence is gone too, since a status explicitly set to SUCCESS would
  // still take two bytes.
  EXPECT_EQ(target.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace ds
}  // namespace varno
