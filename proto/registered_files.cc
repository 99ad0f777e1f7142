/*
 * Asks the generated descriptor pool for each name in turn and keeps those it answers with null,
 * so input order and duplicates carry over.
 */
#include "proto/registered_files.h"

#include <google/protobuf/descriptor.h>

namespace corva {
namespace schema {

std::vector<std::string> FilesMissingFromGeneratedPool(
    const std::vector<std::string>& file_names) {
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  std::vector<std::string> missing;
  for (const std::string& name : file_names) {
    if (pool->FindFileByName(name) == nullptr) missing.push_back(name);
  }
  return missing;
}

}  // namespace schema
}  // namespace corva
