#ifndef CORVA_BINDINGS_PROTO_MESSAGE_H_
#define CORVA_BINDINGS_PROTO_MESSAGE_H_

#include <string>

#include <pybind11/pybind11.h>

// The wire-form methods that the proto submodules put on a message class.
// Messages cross as bytes in both directions.
namespace corva {
namespace bindings {

// Clears `message` and parses `data` (bytes only) into it. Returns whether
// the bytes were a complete, well-formed message; after a failure the
// fields read before the fault stay set.
template <typename Message>
bool ParseMessageFromBytes(Message& message, const pybind11::bytes& data) {
  const std::string copy = data;  // "Unable to extract bytes contents!" on failure
  return message.ParseFromString(copy);
}

// The wire form of `message` as bytes; empty when serialization fails.
template <typename Message>
pybind11::bytes SerializeMessageToBytes(const Message& message) {
  return pybind11::bytes(message.SerializeAsString());
}

}  // namespace bindings
}  // namespace corva

#endif  // CORVA_BINDINGS_PROTO_MESSAGE_H_
