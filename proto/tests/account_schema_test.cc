// Wire and descriptor checks for the account, app, approval, capability-check
// and change-feed schemas.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "apps/varno/dataservice/proto/account.pb.h"
#include "apps/varno/dataservice/proto/app.pb.h"
#include "apps/varno/dataservice/proto/approval.pb.h"
#include "apps/varno/dataservice/proto/capability_checking.pb.h"
#include "apps/varno/dataservice/proto/change.pb.h"
#include "proto/tests/schema_test_util.h"

namespace varno {
namespace ds {
namespace {

using corva::schema_testing::AllFields;
using corva::schema_testing::Built;
using corva::schema_testing::Bytes;
using corva::schema_testing::FieldNumbers;
using corva::schema_testing::kIncomplete;
using corva::schema_testing::kParses;
using corva::schema_testing::kRoundTrip;
using corva::schema_testing::Parsed;
using corva::schema_testing::RunWireCases;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// The schema files under test, by the path the descriptor pool knows them under; FindFileByName
// needs that exact string. The registration test and the required-field test both walk this list,
// so a file left out of it would escape both.
const char* const kFiles[] = {
    "apps/varno/dataservice/proto/account.proto",
    "apps/varno/dataservice/proto/app.proto",
    "apps/varno/dataservice/proto/approval.proto",
    "apps/varno/dataservice/proto/capability_checking.proto",
    "apps/varno/dataservice/proto/change.proto",
};

// The pool knows a file once its generated source's static initializer has run, so a null result
// points to a file that was not linked in or is registered under another path.
TEST(AccountSchemaTest, FilesAreRegistered) {
  for (const char* name : kFiles) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
  }
}

// Compares the whole set, so an added required field fails as well as a removed one. Either change
// matters on the wire: a proto2 parser refuses a message that lacks a field it holds to be
// required, and older peers keep their own idea of which fields those are.
TEST(AccountSchemaTest, RequiredFieldsAreExactlyTheDeclaredOnes) {
  std::set<std::string> required;
  for (const char* name : kFiles) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    for (const FieldDescriptor* f : AllFields(file)) {
      if (f->is_required()) required.insert(f->full_name());
    }
  }
  // No approval message appears here, which is why a MutateApprovalResponse is complete without a
  // status and a MutateAppResponse is not. Required fields of messages declared in other files are
  // outside this list yet still count when those messages are nested: the tables below have items
  // without ids that make the whole message incomplete.
  EXPECT_EQ(required, (std::set<std::string>{
                          "varno.ds.UserAccountResponse.status",
                          "varno.ds.ListAppSettingsRequest.type",
                          "varno.ds.AppSettingsResponse.status",
                          "varno.ds.InsertAppRequest.app_id",
                          "varno.ds.DeleteAppRequest.app_id",
                          "varno.ds.UpdateAppRequest.app_id",
                          "varno.ds.MutateAppResponse.status",
                          "varno.ds.AuthorizeAppForItemResponse.status",
                          "varno.ds.App.id",
                          "varno.ds.CapabilityCheckResponse.status",
                          "varno.ds.ListChangesRequest.start_change_id",
                          "varno.ds.ListChangesResponse.status",
                      }));
}

// Fields whose declaration order differs from their numbering; the wire
// order follows the numbers (see the wire tables below).
TEST(AccountSchemaTest, DeclarationOrderDiffersFromNumbers) {
  struct Row {
    const Descriptor* message;
    std::vector<int> numbers_in_declaration_order;
  };
  // Approval lists 12 between 5 and 6, and ItemChange lists 5 after 16 and has no 6. The numbers
  // identify fields on the wire, so tidying them to match the declaration order would change the
  // format.
  const Row rows[] = {
      {Approval::descriptor(), {1, 2, 3, 4, 5, 12, 6, 7, 8, 9, 10, 11}},
      {ReviewerDecision::descriptor(), {1, 2, 4, 3}},
      {ApprovalEvent_DecisionEvent::descriptor(), {1, 3, 2}},
      {CreateApprovalRequest::descriptor(), {1, 2, 3, 4, 7, 5, 6, 8}},
      {ItemChange::descriptor(), {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 5, 17}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FieldNumbers(row.message), row.numbers_in_declaration_order)
        << row.message->full_name();
  }
}

TEST(AccountSchemaTest, ReservedAndUnassignedNumbersInTheChangeFeed) {
  const Descriptor* change = ItemChange::descriptor();
  ASSERT_EQ(change->reserved_range_count(), 1);
  // A message's reserved range has an exclusive end, so 6 to 7 covers the single number 6.
  EXPECT_EQ(change->reserved_range(0)->start, 6);
  EXPECT_EQ(change->reserved_range(0)->end, 7);

  // 6 and 7 of ListChangesResponse are simply unused.
  const Descriptor* response = ListChangesResponse::descriptor();
  // An unused number is not protected as a reserved one is: the schema compiler would accept a new
  // field 6 or 7 here, but refuses a field 6 in ItemChange.
  EXPECT_EQ(response->reserved_range_count(), 0);
  EXPECT_EQ(response->FindFieldByNumber(6), nullptr);
  EXPECT_EQ(response->FindFieldByNumber(7), nullptr);
}

TEST(AccountSchemaTest, MessageOptions) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Both options are extensions, looked up by name and read through reflection, so the test needs
  // no generated header for them. A null would be unusable in the reflection calls, hence the
  // ASSERTs.
  const FieldDescriptor* xid = pool->FindExtensionByName("jspb.generate_xid");
  const FieldDescriptor* injectable =
      pool->FindExtensionByName("frameworks.client.data.injectable");
  ASSERT_NE(xid, nullptr);
  ASSERT_NE(injectable, nullptr);
  for (const Descriptor* d :
       {UserMetadata_Quota::descriptor(), UserMetadata_TessanSubscriptionInfo::descriptor(),
        UserMetadata_TeamDashboardCapabilities::descriptor()}) {
    const Message& options = d->options();
    const google::protobuf::Reflection* r = options.GetReflection();
    // HasField shows that the schema sets the option and GetBool that it is set to true; an option
    // written as false would pass the first and fail the second.
    EXPECT_TRUE(r->HasField(options, xid) && r->GetBool(options, xid)) << d->full_name();
    EXPECT_TRUE(r->HasField(options, injectable) && r->GetBool(options, injectable))
        << d->full_name();
  }
  // Options belong to the message that declares them: the nested messages above have this one and
  // the enclosing UserMetadata does not.
  EXPECT_FALSE(UserMetadata::descriptor()->options().GetReflection()->HasField(
      UserMetadata::descriptor()->options(), xid));

  // The approve and decline requests are deprecated as whole messages, while the create request
  // stays current and has a deprecated field, `reviewer_id`.
  EXPECT_TRUE(ApproveApprovalRequest::descriptor()->options().deprecated());
  EXPECT_TRUE(DeclineApprovalRequest::descriptor()->options().deprecated());
  EXPECT_FALSE(CreateApprovalRequest::descriptor()->options().deprecated());
  EXPECT_TRUE(
      CreateApprovalRequest::descriptor()->FindFieldByName("reviewer_id")->options().deprecated());
}

// Enumerations whose first value is not 0 give their fields a non-zero
// default, after construction and again after Clear.
TEST(AccountSchemaTest, FirstDeclaredEnumValueIsTheDefault) {
  // LIMITED is the first declared value and 0 is not a declared one, as the wire table shows for
  // this field, so storage merely filled with zeros would read back as no known type.
  UserMetadata_Quota quota;
  EXPECT_EQ(quota.quota_type(), UserMetadata_QuotaType_LIMITED);
  quota.set_quota_type(UserMetadata_QuotaType_POOLED);
  quota.Clear();
  EXPECT_FALSE(quota.has_quota_type());
  EXPECT_EQ(quota.quota_type(), UserMetadata_QuotaType_LIMITED);

  ListAppSettingsRequest list;
  EXPECT_EQ(list.type(), ListAppSettingsRequest_Type_INSTALLED);
  App app;
  EXPECT_EQ(app.type(), App_AppType_WEB_ONLY);
  Icon icon;
  EXPECT_EQ(icon.category(), Icon_Category_APPLICATION);

  MutateApprovalResponse mutate;
  mutate.set_status(INVALID_ARGUMENT);
  mutate.Clear();
  EXPECT_FALSE(mutate.has_status());
  EXPECT_EQ(mutate.status(), SUCCESS);
  // `status` is optional in this message, so losing it leaves the message complete; in
  // MutateAppResponse the field of that name is required.
  EXPECT_TRUE(mutate.IsInitialized());
}

// change.proto declares its defaults in the schema; a cleared message reads
// them back without reporting them present.
TEST(AccountSchemaTest, ChangeFeedExplicitDefaults) {
  ListChangesRequest request;
  // Each value differs from its default, so a Clear that left a field alone would be seen: 5
  // against 100, false against true twice, and true against false.
  request.set_max_results(5);
  request.set_include_deleted(false);
  request.set_include_subscribed(false);
  request.set_efficient(true);
  request.Clear();
  EXPECT_EQ(request.max_results(), 100);
  EXPECT_TRUE(request.include_deleted());
  EXPECT_TRUE(request.include_subscribed());
  EXPECT_FALSE(request.efficient());
  EXPECT_FALSE(request.has_max_results() || request.has_include_deleted() ||
               request.has_include_subscribed() || request.has_efficient());

  ListChangesResponse response;
  response.set_client_initiated(false);
  response.set_change_type(RESET_CONTENTS);
  response.set_status(AUTH_ERROR);
  response.Clear();
  EXPECT_TRUE(response.client_initiated());
  EXPECT_EQ(response.change_type(), UPDATE_ITEMS);
  EXPECT_EQ(response.status(), SUCCESS);
  EXPECT_FALSE(response.has_client_initiated() || response.has_change_type() ||
               response.has_status());

  PollForChangesOptions options;
  options.set_notified_change_id(7);
  options.set_poll_reason(PollForChangesOptions_PollReason_TIMER);
  options.Clear();
  EXPECT_EQ(options.notified_change_id(), -1);
  EXPECT_EQ(options.poll_reason(), PollForChangesOptions_PollReason_UNKNOWN);
  EXPECT_FALSE(options.has_notified_change_id() || options.has_poll_reason());
  // The -1 that the getter reports is not written: proto2 serializes a field by presence, so a
  // cleared message is empty on the wire and the reader supplies its own default.
  EXPECT_EQ(options.SerializeAsString(), "");

  // Which defaults are written in the schema and which come from the enum.
  const std::pair<const char*, bool> explicit_default[] = {
      {"varno.ds.ListChangesRequest.max_results", true},
      {"varno.ds.ListChangesRequest.include_deleted", true},
      {"varno.ds.ListChangesRequest.include_subscribed", true},
      {"varno.ds.ListChangesRequest.efficient", true},
      {"varno.ds.ListChangesResponse.status", false},
      {"varno.ds.ListChangesResponse.change_type", true},
      {"varno.ds.ListChangesResponse.client_initiated", true},
      {"varno.ds.ListChangesResponse.has_more_changes", false},
      {"varno.ds.ItemChange.deleted", true},
      {"varno.ds.ItemChange.result_of_local_operation", true},
      {"varno.ds.ItemChange.rejected", true},
      {"varno.ds.PollForChangesOptions.notified_change_id", true},
      {"varno.ds.PollForChangesOptions.poll_once", true},
      {"varno.ds.PollForChangesOptions.max_retry_count", false},
      {"varno.ds.PollForChangesOptions.poll_reason", true},
      {"varno.ds.PollForChangesOptions.skip_polling_team_varnos", true},
      {"varno.ds.PollForChangesResponse.status", false},
      {"varno.ds.PollForChangesResponse.changelog_has_more_changes", true},
      {"varno.ds.RegisterChangeNotifyObserverResponse.status", false},
      {"varno.ds.UnregisterChangeNotifyObserverResponse.status", false},
  };
  for (const auto& [name, has_default] : explicit_default) {
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    // has_default_value tells a default written in the schema from one that the type implies,
    // which a getter cannot do: `efficient` reads false when unset, as a boolean without any
    // written default would, yet its row expects true.
    EXPECT_EQ(f->has_default_value(), has_default) << name;
  }
}

// Each case gives a message type, a description, input bytes, the expected parse result and the
// expected output bytes, with an optional check of the message. A tag is the field number times 8
// plus the wire type: 08 is field 1 as a varint, 12 is field 2 with a length. Input and output
// differ where known fields are rewritten in number order with unknown data after them.
TEST(AccountSchemaTest, AccountWire) {
  // 267 is written as 8B 02: 11 from the first byte plus 2 times 128. The status enum declares
  // neither 267 nor 0, so proto2 keeps the raw value among the unknown fields, and the empty field
  // 2 moves ahead of it. A negative enum value takes ten bytes because it is sign-extended to 64
  // bits; an undeclared one is kept at that full length.
  RunWireCases({
      Parsed<UserAccountResponse>("empty response lacks its status", "", kIncomplete, "",
                                  [](const UserAccountResponse& r) {
                                    // The getter answers SUCCESS for an absent status, so callers
                                    // need has_status or IsInitialized to tell a missing status
                                    // from a real success.
                                    EXPECT_FALSE(r.has_status());
                                    EXPECT_EQ(r.status(), SUCCESS);
                                    EXPECT_FALSE(r.IsInitialized());
                                  }),
      Parsed<UserAccountResponse>(
          "status 0 is kept as unknown", Bytes("08 00"), kIncomplete, Bytes("08 00"),
          [](const UserAccountResponse& r) { EXPECT_FALSE(r.has_status()); }),
      Parsed<UserAccountResponse>("status 267 is written after the known fields",
                                  Bytes("08 8B 02 12 00"), kIncomplete, Bytes("12 00 08 8B 02")),
      Parsed<UserAccountResponse>("empty user and metadata are initialized",
                                  Bytes("08 01 12 04 0A 00 1A 00"), kParses,
                                  Bytes("08 01 12 04 0A 00 1A 00"),
                                  [](const UserAccountResponse& r) {
                                    // The account, field 2, has four bytes: two empty submessages,
                                    // 0A 00 and 1A 00. A length of zero still makes a submessage
                                    // present, and neither has a required field to miss.
                                    EXPECT_TRUE(r.account().has_user());
                                    EXPECT_TRUE(r.account().has_metadata());
                                  }),
      Parsed<UserMetadata_Quota>("quota_type 0 is rejected", Bytes("30 00"), kParses,
                                 Bytes("30 00"),
                                 [](const UserMetadata_Quota& q) {
                                   // 30 is field 6. Zero is not a declared type, so the field
                                   // stays absent, the getter falls back to LIMITED, and the two
                                   // bytes survive to the output.
                                   EXPECT_FALSE(q.has_quota_type());
                                   EXPECT_EQ(q.quota_type(), UserMetadata_QuotaType_LIMITED);
                                 }),
      Parsed<UserMetadata_Quota>(
          "quota_type 4 is rejected", Bytes("30 04"), kParses, Bytes("30 04"),
          [](const UserMetadata_Quota& q) { EXPECT_FALSE(q.has_quota_type()); }),
      Parsed<UserMetadata_Quota>("usage_state 6 accepted, 7 rejected", Bytes("68 06 68 07"),
                                 kParses, Bytes("68 06 68 07"),
                                 [](const UserMetadata_Quota& q) {
                                   // 68 is field 13. The undeclared 7 goes to the unknown fields
                                   // without touching the stored 6, although it arrives later.
                                   EXPECT_EQ(q.usage_state(), AccountUsageState_UsageState_FULL);
                                 }),
      Parsed<UserMetadata_Quota>("quota_status 3 accepted", Bytes("78 03"), kParses, Bytes("78 03"),
                                 [](const UserMetadata_Quota& q) {
                                   EXPECT_EQ(q.quota_status(),
                                             UserMetadata_QuotaStatus_HARD_EXCEEDED);
                                 }),
      Parsed<UserMetadata>(
          "negative admin_secure_link_setting is kept whole",
          Bytes("50 FF FF FF FF FF FF FF FF FF 01"), kParses,
          Bytes("50 FF FF FF FF FF FF FF FF FF 01"),
          [](const UserMetadata& m) { EXPECT_FALSE(m.has_admin_secure_link_setting()); }),
      Parsed<UserMetadata_ServiceUsage>(
          "service_key 5 accepted, 6 rejected", Bytes("18 06 18 05"), kParses, Bytes("18 05 18 06"),
          [](const UserMetadata_ServiceUsage& u) {
            // The undeclared 6 comes first in the input, but the output starts with the accepted
            // 5, since unknown fields follow the known ones.
            EXPECT_EQ(u.service_key(), UserMetadata_ServiceUsage_ServiceKey_POOLED_STORAGE);
          }),
      Parsed<UserMetadata_TessanSubscriptionInfo>(
          "invalid second status leaves the first", Bytes("08 02 08 09"), kParses,
          Bytes("08 02 08 09"),
          [](const UserMetadata_TessanSubscriptionInfo& s) {
            // Among declared values the last one wins; 9 is not declared, so 2 stays.
            EXPECT_EQ(s.status(), UserMetadata_TessanSubscriptionInfo_Status_HAS_PAID_CONTRACT);
          }),
      Parsed<Account>("preferences keep their order", Bytes("12 03 12 01 61 12 03 12 01 62"),
                      kParses, Bytes("12 03 12 01 61 12 03 12 01 62")),
      Parsed<UserMetadata_Quota_GracePeriodInfo>("grace period with a timestamp",
                                                 Bytes("0A 02 08 05 18 07"), kParses,
                                                 Bytes("0A 02 08 05 18 07"),
                                                 [](const UserMetadata_Quota_GracePeriodInfo& g) {
                                                   // Field 1 is a timestamp message of two bytes, 08
                                                   // 05, and field 3 a plain number. The two end times
                                                   // are independent on the wire: 5 seconds and 7
                                                   // milliseconds are both kept, with no conversion
                                                   // between them.
                                                   EXPECT_EQ(g.end_timestamp().seconds(), 5);
                                                   EXPECT_EQ(g.end_timestamp_millis(), 7);
                                                 }),
  }, kRoundTrip);
}

// App requires an id, and a response is complete only when every app inside it is. The bytes 12 03
// 0A 01 61 hold an app with the id "a"; 12 00 holds an empty app, which makes the response
// incomplete even when its status and first app are good.
TEST(AccountSchemaTest, AppWire) {
  // GetAppResponse has no required field of its own, so empty input parses, yet an app without an
  // id makes it incomplete.
  RunWireCases({
      Parsed<ListAppSettingsRequest>("type 5 is rejected and the request incomplete",
                                     Bytes("08 05"), kIncomplete, Bytes("08 05"),
                                     [](const ListAppSettingsRequest& r) {
                                       // An undeclared value in a required field has a further
                                       // effect: the field counts as missing, so a peer that sends
                                       // a newer type makes the whole request incomplete.
                                       EXPECT_FALSE(r.has_type());
                                       EXPECT_EQ(r.type(), ListAppSettingsRequest_Type_INSTALLED);
                                     }),
      Parsed<ListAppSettingsRequest>("type 4 is accepted", Bytes("08 04"), kParses, Bytes("08 04")),
      Parsed<AppSettingsResponse>("second app without id", Bytes("08 01 12 03 0A 01 61 12 00"),
                                  kIncomplete, Bytes("08 01 12 03 0A 01 61 12 00")),
      Parsed<AppSettingsResponse>("both apps with ids",
                                  Bytes("08 01 12 03 0A 01 61 12 03 0A 01 62"), kParses,
                                  Bytes("08 01 12 03 0A 01 61 12 03 0A 01 62")),
      Parsed<AppSettingsResponse>("status 267 is kept as unknown", Bytes("08 8B 02"), kIncomplete,
                                  Bytes("08 8B 02"),
                                  [](const AppSettingsResponse& r) {
                                    EXPECT_FALSE(r.has_status());
                                    EXPECT_EQ(r.status(), SUCCESS);
                                  }),
      Parsed<GetAppResponse>("nothing at all is initialized", "", kParses, ""),
      Parsed<GetAppResponse>("app without id", Bytes("12 00"), kIncomplete, Bytes("12 00")),
      Parsed<MutateAppResponse>("status with an app without id", Bytes("08 01 12 00"), kIncomplete,
                                Bytes("08 01 12 00")),
      Parsed<AuthorizeAppForItemResponse>("item without id", Bytes("08 01 12 00"), kIncomplete,
                                          Bytes("08 01 12 00")),
      Parsed<AuthorizeAppForItemResponse>("item with id", Bytes("08 01 12 03 0A 01 69"), kParses,
                                          Bytes("08 01 12 03 0A 01 69")),
      Parsed<App>("app type 0 is rejected", Bytes("0A 01 61 B8 01 00"), kParses,
                  Bytes("0A 01 61 B8 01 00"),
                  [](const App& a) {
                    // B8 01 is a two-byte tag: 56 plus 128 is 184, or field 23 times 8. `type` is
                    // optional here, so setting 0 aside leaves the app complete.
                    EXPECT_FALSE(a.has_type());
                    EXPECT_EQ(a.type(), App_AppType_WEB_ONLY);
                  }),
      Parsed<App>("app type 4 is rejected", Bytes("0A 01 61 B8 01 04"), kParses,
                  Bytes("0A 01 61 B8 01 04")),
      Parsed<Icon>("icon category 0 is rejected", Bytes("08 00"), kParses, Bytes("08 00"),
                   [](const Icon& i) { EXPECT_EQ(i.category(), Icon_Category_APPLICATION); }),
      Parsed<App>("large field numbers and a negative quota",
                  Bytes("0A 01 61 D0 01 FF FF FF FF FF FF "
                        "FF FF FF 01 A0 02 07"),
                  kParses, Bytes("0A 01 61 D0 01 FF FF FF FF FF FF FF FF FF 01 A0 02 01"),
                  [](const App& a) {
                    // D0 01 is field 26 and A0 02 is field 36. The quota is -1 as a ten-byte
                    // varint. A boolean parses as true from a non-zero varint, so the 07 sent for
                    // the last flag comes back as 01.
                    EXPECT_EQ(a.app_data_quota_bytes_used(), -1);
                    EXPECT_TRUE(a.has_dovel_listing());
                    EXPECT_FALSE(a.use_by_default());
                  }),
      Built<App>(
          "only the id", [](App& a) { a.set_id("a"); }, Bytes("0A 01 61")),
      Built<App>(
          "last flag", [](App& a) { a.set_has_dovel_listing(true); }, Bytes("A0 02 01")),
      Built<RankingInfo>(
          "scores",
          [](RankingInfo& r) {
            // The setters run in the order 1, 3, 2, but the output goes by number: 08 03, then the
            // MIME score under tag 12, then the extension score under tag 1A.
            r.set_absolute_score(3);
            r.add_file_extension_score()->set_score(1);
            r.add_mime_type_score()->set_type("t");
          },
          Bytes("08 03 12 03 0A 01 74 1A 02 10 01")),
  }, kRoundTrip);
}

// Besides enum handling, this table pins down that output goes by field number where the schema
// lists fields in another order, that map entries are written with both key and value, and that
// strings pass through unchecked. C3 28 is not valid UTF-8, since 28 cannot continue the sequence
// that C3 opens, yet the bytes are kept as they came.
TEST(AccountSchemaTest, ApprovalWire) {
  // In the case about the low 32 bits, the varint 81 80 80 80 10 is 1 plus 16 times 2^28, or 2^32
  // + 1. The enum takes the low half, which is 1, a declared status, so the field is accepted and
  // written back as 01.
  RunWireCases({
      Parsed<Approval>("status 5 is rejected", Bytes("0A 01 78 38 05"), kParses,
                       Bytes("0A 01 78 38 05"),
                       [](const Approval& a) {
                         // 38 is field 7. `status` is optional here, so the approval still parses
                         // with the 5 set aside.
                         EXPECT_FALSE(a.has_status());
                         EXPECT_EQ(a.status(), Approval_Status_STATUS_UNSPECIFIED);
                       }),
      Parsed<Approval>(
          "status read from its low 32 bits", Bytes("38 81 80 80 80 10"), kParses, Bytes("38 01"),
          [](const Approval& a) { EXPECT_EQ(a.status(), Approval_Status_IN_PROGRESS); }),
      Parsed<ReviewerDecision>("decision 4 is rejected", Bytes("10 04"), kParses, Bytes("10 04"),
                               [](const ReviewerDecision& d) { EXPECT_FALSE(d.has_decision()); }),
      Parsed<ReviewerDecision>("negative decision is kept whole",
                               Bytes("10 FF FF FF FF FF FF FF FF FF 01"), kParses,
                               Bytes("10 FF FF FF FF FF FF FF FF FF 01")),
      Parsed<ApprovalEvent_CompleteEvent>("valid then invalid status", Bytes("08 02 08 09"),
                                          kParses, Bytes("08 02 08 09"),
                                          [](const ApprovalEvent_CompleteEvent& e) {
                                            EXPECT_EQ(e.status(), Approval_Status_APPROVED);
                                          }),
      Built<Approval>(
          "field 11 before field 12",
          [](Approval& a) {
            // The revision id is declared and set first, but 58, field 11, is written ahead of 62,
            // field 12.
            a.set_completion_revision_id("r");
            a.set_due_time_millis(5);
          },
          Bytes("58 05 62 01 72")),
      Built<ReviewerDecision>(
          "capabilities before signature",
          [](ReviewerDecision& d) {
            // The mutable_ calls create the submessages, so both are present and take two bytes
            // each although empty. The signature is number 4 but listed before the capabilities,
            // number 3.
            d.mutable_signature();
            d.mutable_capabilities();
          },
          Bytes("1A 00 22 00")),
      Built<ApprovalEvent_DecisionEvent>(
          "comment before signature",
          [](ApprovalEvent_DecisionEvent& e) {
            e.mutable_signature()->set_email_address("e");
            e.set_comment("c");
          },
          Bytes("12 01 63 1A 03 0A 01 65")),
      Built<Approval>(
          "present false flag is written", [](Approval& a) { a.set_latest(false); },
          Bytes("30 00")),
      Built<Approval>(
          "default approval writes nothing", [](Approval&) {}, ""),
      Parsed<ApprovalEvent>("several event kinds at once", Bytes("22 02 12 00 2A 00"), kParses,
                            Bytes("22 02 12 00 2A 00"),
                            [](const ApprovalEvent& e) {
                              // The event kinds are separate fields and not a oneof, so the second
                              // does not clear the first. Code that reads an event has to cope
                              // with more than one being present.
                              EXPECT_TRUE(e.has_decision_event());
                              EXPECT_TRUE(e.has_comment_event());
                            }),
      Parsed<Approval>("strings are not checked for UTF-8", Bytes("0A 02 C3 28"), kParses,
                       Bytes("0A 02 C3 28")),
      Built<ApprovalQueryResponse>(
          "explicit SUCCESS is written", [](ApprovalQueryResponse& r) { r.set_status(SUCCESS); },
          Bytes("08 01")),
      Parsed<ApprovalEventQueryResponse>("status 0 after the known fields", Bytes("08 00 1A 01 65"),
                                         kParses, Bytes("1A 01 65 08 00"),
                                         [](const ApprovalEventQueryResponse& r) {
                                           // The undeclared status 08 00 moves behind field 3.
                                           // With the status optional in this response, it parses
                                           // without one.
                                           EXPECT_FALSE(r.has_status());
                                           EXPECT_EQ(r.status(), SUCCESS);
                                         }),
      Parsed<ApprovalFindByIdsResponse>(
          "the later entry for a key replaces the whole approval",
          Bytes("12 0A 0A 01 61 12 05 0A 01 78 30 01 12 08 0A 01 61 12 03 0A 01 79"), kParses,
          Bytes("12 08 0A 01 61 12 03 0A 01 79"),
          [](const ApprovalFindByIdsResponse& r) {
            // Both entries have the key "a". The first holds id "x" with `latest` true, 30 01; the
            // second holds just id "y".
            ASSERT_EQ(r.approval().size(), 1u);
            const Approval& a = r.approval().at("a");
            EXPECT_EQ(a.id(), "y");
            // A merge of the two values would have left `latest` set; a later map entry replaces
            // the value instead.
            EXPECT_FALSE(a.has_latest());
          }),
      Parsed<ApprovalFindByIdsResponse>(
          "entry with only a value", Bytes("12 02 12 00"), kParses, Bytes("12 04 0A 00 12 00"),
          [](const ApprovalFindByIdsResponse& r) { EXPECT_EQ(r.approval().count(""), 1u); }),
      Parsed<ApprovalFindByIdsResponse>("entry with only a key", Bytes("12 03 0A 01 6B"), kParses,
                                        Bytes("12 05 0A 01 6B 12 00")),
      Built<ApprovalFindByIdsResponse>(
          "empty key and empty approval",
          [](ApprovalFindByIdsResponse& r) { (*r.mutable_approval())[""]; },
          Bytes("12 04 0A 00 12 00")),
      Built<ApprovalFindByIdsResponse>(
          "deterministic entries sorted by key",
          [](ApprovalFindByIdsResponse& r) {
            // Inserted out of order. A map's own iteration order is not fixed, so the expected
            // bytes rest on deterministic serialization, which sorts the keys: "a", "ab", "b". An
            // approval with nothing set is still written, as 12 00.
            for (const char* k : {"b", "a", "ab"}) {
              (*r.mutable_approval())[k];
            }
          },
          Bytes("12 05 0A 01 61 12 00 12 06 0A 02 61 62 12 00 "
                "12 05 0A 01 62 12 00")),
      Built<ApprovalFindByIdsRequest>(
          "ids between item_id and request_descriptor",
          [](ApprovalFindByIdsRequest& r) {
            // Set out of number order. The output has the item id under 0A, the three ids under 12
            // in the order they were added, then the empty descriptor, 1A 00.
            r.mutable_request_descriptor();
            r.add_approval_id("x");
            r.add_approval_id("y");
            r.add_approval_id("z");
            r.set_item_id("i");
          },
          Bytes("0A 01 69 12 01 78 12 01 79 12 01 7A 1A 00")),
      Parsed<MutateApprovalResponse>("status 0 and 267 are kept", Bytes("08 00 08 8B 02"), kParses,
                                     Bytes("08 00 08 8B 02"),
                                     [](const MutateApprovalResponse& r) {
                                       EXPECT_FALSE(r.has_status());
                                       EXPECT_EQ(r.status(), SUCCESS);
                                     }),
      Parsed<MutateApprovalResponse>("invalid then valid status", Bytes("08 00 08 02"), kParses,
                                     Bytes("08 02 08 00"),
                                     [](const MutateApprovalResponse& r) {
                                       // The 2 is stored and written first, and the earlier 0
                                       // follows it as unknown data.
                                       EXPECT_EQ(r.status(), UNAVAILABLE_WHILE_OFFLINE);
                                     }),
      Parsed<RecordApprovalDecisionRequest>("decision 3", Bytes("28 03"), kParses, Bytes("28 03"),
                                            [](const RecordApprovalDecisionRequest& r) {
                                              EXPECT_EQ(r.decision(),
                                                        ReviewerDecision_Decision_DECLINED);
                                            }),
      Parsed<RecordApprovalDecisionRequest>(
          "decision 4 is rejected", Bytes("28 04"), kParses, Bytes("28 04"),
          [](const RecordApprovalDecisionRequest& r) { EXPECT_FALSE(r.has_decision()); }),
      Parsed<RecordApprovalDecisionRequest>("negative decision",
                                            Bytes("28 FF FF FF FF FF FF FF FF FF 01"), kParses,
                                            Bytes("28 FF FF FF FF FF FF FF FF FF 01")),
      Parsed<RecordApprovalDecisionRequest>(
          "decision with high bits set", Bytes("28 81 80 80 80 10"), kParses, Bytes("28 01"),
          [](const RecordApprovalDecisionRequest& r) {
            // The value is 2^32 + 1 again, and its low half is 1, NO_DECISION. The -1 in the case
            // before is still -1 in 32 bits, so it stays undeclared and its ten bytes are kept.
            EXPECT_EQ(r.decision(), ReviewerDecision_Decision_NO_DECISION);
          }),
      Built<CreateApprovalRequest>(
          "e-mail addresses after comment and due time",
          [](CreateApprovalRequest& r) {
            // The addresses are number 7 but declared before 5 and 6, so they are set first and
            // expected last: 2A comment, 30 due time, 3A address.
            r.add_reviewer_email_address("e");
            r.set_due_time_millis(1);
            r.set_comment("c");
          },
          Bytes("2A 01 63 30 01 3A 01 65")),
      Parsed<ApproveApprovalRequest>("field 6 is unknown here", Bytes("30 07 2A 01 63"), kParses,
                                     Bytes("2A 01 63 30 07")),
      Parsed<DeclineApprovalRequest>("field 6 is unknown here", Bytes("30 07 2A 01 63"), kParses,
                                     Bytes("2A 01 63 30 07")),
      Parsed<ChangeApprovalReviewersRequest>("last field", Bytes("42 02 0A 00 32 02 0A 00"),
                                             kParses, Bytes("32 02 0A 00 42 02 0A 00")),
  }, kRoundTrip);
}

// Items nested in the request bring their own required id: an empty one, 12 00 or 22 00, makes the
// request incomplete, though the request itself requires nothing and parses from empty input. In
// the response, the undeclared statuses 8 and -1 are set aside and leave the required status
// missing.
TEST(AccountSchemaTest, CapabilityCheckWire) {
  RunWireCases({
      Parsed<CapabilityCheckResponse>("missing status", "", kIncomplete, "",
                                      [](const CapabilityCheckResponse& r) {
                                        // UNKNOWN_RESULT is 0 in this enum and is declared, so the
                                        // getter gives the same answer for a missing status and an
                                        // explicit one.
                                        EXPECT_EQ(r.status(),
                                                  CapabilityCheckResponse_Status_UNKNOWN_RESULT);
                                      }),
      Built<CapabilityCheckResponse>(
          "explicit UNKNOWN_RESULT",
          [](CapabilityCheckResponse& r) {
            // An explicit default still counts as present: it completes the message and is written
            // as 08 00.
            r.set_status(CapabilityCheckResponse_Status_UNKNOWN_RESULT);
            EXPECT_TRUE(r.IsInitialized());
          },
          Bytes("08 00")),
      Parsed<CapabilityCheckResponse>("status 7 is the last valid", Bytes("08 07"), kParses,
                                      Bytes("08 07")),
      Parsed<CapabilityCheckResponse>(
          "status 8 is rejected", Bytes("08 08"), kIncomplete, Bytes("08 08"),
          [](const CapabilityCheckResponse& r) { EXPECT_FALSE(r.has_status()); }),
      Parsed<CapabilityCheckResponse>("negative status is rejected",
                                      Bytes("08 FF FF FF FF FF FF FF FF FF 01"), kIncomplete,
                                      Bytes("08 FF FF FF FF FF FF FF FF FF 01")),
      Parsed<CapabilityCheckRequest>("empty request", "", kParses, ""),
      Parsed<CapabilityCheckRequest>("parent without id", Bytes("12 00"), kIncomplete,
                                     Bytes("12 00")),
      Parsed<CapabilityCheckRequest>("destination without id", Bytes("22 00"), kIncomplete,
                                     Bytes("22 00")),
      Parsed<CapabilityCheckRequest>("items with ids",
                                     Bytes("0A 03 0A 01 61 12 03 0A 01 62 22 03 0A "
                                           "01 63"),
                                     kParses,
                                     Bytes("0A 03 0A 01 61 12 03 0A 01 62 22 03 0A 01 63")),
      Built<CapabilityCheckRequest>(
          "present false flag", [](CapabilityCheckRequest& r) { r.set_ignore_parents(false); },
          Bytes("28 00")),
  }, kRoundTrip);
}

// A repeated number may arrive packed, as one length-prefixed block, or with one tag per value,
// and the parser takes both. These fields are written unpacked, so 4A 02 01 02 comes back as 48 01
// 48 02: 4A is field 9 with a length, 48 the same field as a varint.
TEST(AccountSchemaTest, ChangeWire) {
  // For ListChangesResponse, 22 02 22 00 is a change holding an item with no id, which makes the
  // response incomplete; 22 00 is a change with no item, and parses, because the item itself is
  // optional.
  RunWireCases({
      Built<ListChangesRequest>(
          "only the start id",
          [](ListChangesRequest& r) {
            // The start id is required and 0 is an ordinary value for it: setting it completes the
            // request and writes it.
            EXPECT_FALSE(r.IsInitialized());
            r.set_start_change_id(0);
          },
          Bytes("08 00")),
      Parsed<ListChangesRequest>("unknown field value goes after field 8",
                                 Bytes("08 00 28 01 28 0F 28 02 42 01 74"), kParses,
                                 Bytes("08 00 28 01 28 02 42 01 74 28 0F"),
                                 [](const ListChangesRequest& r) {
                                   // 28 is field 5, sent as 1, 15 and 2. The undeclared 15 is
                                   // taken out of the list and written after field 8, so its place
                                   // between the other two is lost.
                                   ASSERT_EQ(r.field_size(), 2);
                                   EXPECT_EQ(static_cast<int>(r.field(0)), 1);
                                   EXPECT_EQ(static_cast<int>(r.field(1)), 2);
                                 }),
      Parsed<ListChangesRequest>("packed field values are split the same way",
                                 Bytes("08 00 2A 03 01 0F 02"), kParses,
                                 Bytes("08 00 28 01 28 02 28 0F"),
                                 [](const ListChangesRequest& r) { EXPECT_EQ(r.field_size(), 2); }),
      Parsed<ListChangesRequest>("missing start id", Bytes("10 05"), kIncomplete, Bytes("10 05")),
      Parsed<ListChangesResponse>("status 0", Bytes("08 00"), kIncomplete, Bytes("08 00"),
                                  [](const ListChangesResponse& r) {
                                    EXPECT_FALSE(r.has_status());
                                    EXPECT_EQ(r.status(), SUCCESS);
                                  }),
      Parsed<ListChangesResponse>("status 267", Bytes("08 8B 02"), kIncomplete, Bytes("08 8B 02")),
      Parsed<ListChangesResponse>("change type 3 is rejected", Bytes("08 01 28 03"), kParses,
                                  Bytes("08 01 28 03"),
                                  [](const ListChangesResponse& r) {
                                    // `change_type` is optional, so an undeclared value does not
                                    // make the response incomplete. The caller reads UPDATE_ITEMS
                                    // and can notice the difference through has_change_type.
                                    EXPECT_FALSE(r.has_change_type());
                                    EXPECT_EQ(r.change_type(), UPDATE_ITEMS);
                                  }),
      Parsed<ListChangesResponse>("change item without id", Bytes("08 01 22 02 22 00"), kIncomplete,
                                  Bytes("08 01 22 02 22 00")),
      Parsed<ListChangesResponse>("change without item", Bytes("08 01 22 00"), kParses,
                                  Bytes("08 01 22 00")),
      Parsed<ListChangesResponse>("packed stable ids are written unpacked",
                                  Bytes("08 01 4A 02 01 02 50 01"), kParses,
                                  Bytes("08 01 48 01 48 02 50 01")),
      Parsed<ItemChange>("property without key", Bytes("42 00"), kIncomplete, Bytes("42 00")),
      Parsed<ItemChange>("old item without id", Bytes("62 00"), kIncomplete, Bytes("62 00")),
      Parsed<ItemChange>("reserved field 6 is kept after field 17", Bytes("30 01 88 01 05"),
                         kParses, Bytes("88 01 05 30 01"),
                         [](const ItemChange& c) {
                           // 88 01 is 136, or field 17 times 8. Field 6 is reserved and so unknown
                           // to the parser, which keeps 30 01 and writes it behind the known
                           // field.
                           ASSERT_EQ(c.parent_stable_id_size(), 1);
                           EXPECT_EQ(c.parent_stable_id(0), 5);
                         }),
      Built<ItemChange>(
          "rejected is written between fields 4 and 7",
          [](ItemChange& c) {
            // Set in the order 7, 5, 1 and written as 1, 5, 7. The schema lists `rejected` after
            // field 16, which has no bearing on the output.
            c.set_team_varno_id("t");
            c.set_rejected(true);
            c.set_change_id(1);
          },
          Bytes("08 01 28 01 3A 01 74")),
      Parsed<PollForChangesOptions>("poll reason 8 is rejected", Bytes("28 08"), kParses,
                                    Bytes("28 08"),
                                    [](const PollForChangesOptions& o) {
                                      // 8 is set aside, while 7, in the next case, is accepted.
                                      // The -1 is the declared default of a field that was not
                                      // sent.
                                      EXPECT_FALSE(o.has_poll_reason());
                                      EXPECT_EQ(o.notified_change_id(), -1);
                                    }),
      Parsed<PollForChangesOptions>("poll reason 7 is accepted", Bytes("28 07"), kParses,
                                    Bytes("28 07")),
      Parsed<PollForChangesResponse>("the later value for a key wins",
                                     Bytes("2A 05 0A 01 61 10 01 2A 05 0A 01 61 10 02"), kParses,
                                     Bytes("2A 05 0A 01 61 10 02"),
                                     [](const PollForChangesResponse& r) {
                                       // Both entries are for "a", with values 1 and 2. The map
                                       // keeps one entry, and the output holds that one alone.
                                       ASSERT_EQ(r.largest_team_varno_change_ids().size(), 1u);
                                       EXPECT_EQ(r.largest_team_varno_change_ids().at("a"), 2);
                                     }),
      Parsed<PollForChangesResponse>("entry with only a key", Bytes("2A 03 0A 01 61"), kParses,
                                     Bytes("2A 05 0A 01 61 10 00")),
      Parsed<PollForChangesResponse>("entry with only a value", Bytes("2A 02 10 04"), kParses,
                                     Bytes("2A 04 0A 00 10 04")),
      Built<PollForChangesResponse>(
          "deterministic entries sorted by key",
          [](PollForChangesResponse& r) {
            // A reference, so that the inserts reach the message and not a copy. Keys are sorted
            // on output as in the approval map; a half-filled entry, as in the two cases above, is
            // completed with a zero value or an empty key when written.
            auto& m = *r.mutable_largest_team_varno_change_ids();
            m["b"] = 1;
            m["a"] = 2;
            m["ab"] = 3;
            // 20 is field 4, ahead of the map at 5; false is set explicitly and so written.
            r.set_changelog_has_more_changes(false);
          },
          Bytes("20 00 2A 05 0A 01 61 10 02 2A 06 0A 02 61 62 10 03 "
                "2A 05 0A 01 62 10 01")),
      Parsed<UnregisterChangeNotifyObserverResponse>(
          "empty input", "", kParses, "",
          [](const UnregisterChangeNotifyObserverResponse& r) {
            EXPECT_FALSE(r.has_status());
            EXPECT_EQ(r.status(), SUCCESS);
          }),
      Parsed<RegisterChangeNotifyObserverRequest>("every field is unknown", Bytes("08 01 12 01 61"),
                                                  kParses, Bytes("08 01 12 01 61")),
      Parsed<RegisterChangeNotifyObserverResponse>(
          "handle", Bytes("08 04 10 09"), kParses, Bytes("08 04 10 09"),
          [](const RegisterChangeNotifyObserverResponse& r) {
            // 08 04 is the status, AUTH_ERROR, and 10 09 is field 2, the handle. The request in
            // the case before knows neither field 1 nor field 2, so its bytes pass through as
            // unknown data.
            EXPECT_EQ(r.status(), AUTH_ERROR);
            EXPECT_EQ(r.handle(), 9);
          }),
  }, kRoundTrip);
}

}  // namespace
}  // namespace ds
}  // namespace varno
