#include "proto/registered_files.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corva {
namespace schema {
namespace {

// Written by the build: every schema file of the module.
const std::vector<std::string> kAllSchemaFiles = {
#include "schema_files.inc"
};

TEST(RegisteredFilesTest, EverySchemaFileIsInTheGeneratedPoolAtLoad) {
  EXPECT_THAT(FilesMissingFromGeneratedPool(kAllSchemaFiles), testing::IsEmpty());
}

TEST(RegisteredFilesTest, ReportsUnknownNamesInOrder) {
  EXPECT_THAT(FilesMissingFromGeneratedPool(
                  {"no/such/a.proto", "google/protobuf/descriptor.proto", "no/such/b.proto"}),
              testing::ElementsAre("no/such/a.proto", "no/such/b.proto"));
}

}  // namespace
}  // namespace schema
}  // namespace corva
