#ifndef CORVA_PROTO_REGISTERED_FILES_H_
#define CORVA_PROTO_REGISTERED_FILES_H_

#include <string>
#include <vector>

namespace corva {
namespace schema {

// Returns the names among `file_names` that the generated descriptor pool
// does not know, in the given order; empty when all are registered.
//
// A schema file is known to the pool once its generated source's static
// initializer has run, so this catches registration objects that a link
// dropped. Looking a file up builds its descriptors (and those of its
// imports) on first use; any thread may call this.
std::vector<std::string> FilesMissingFromGeneratedPool(
    const std::vector<std::string>& file_names);

}  // namespace schema
}  // namespace corva

#endif  // CORVA_PROTO_REGISTERED_FILES_H_
