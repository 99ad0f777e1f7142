/*
 * Renders a Location as text, tolerating null pointers.
 */
#include "instrumentation/location.h"

namespace corva {

std::string Location::ToString() const {
  if (file_name_ == nullptr) return std::string();
  std::string text = file_name_;
  text += ':';
  text += std::to_string(line_number_);
  text += ':';
  // A null function still leaves the trailing colon: "a.cc:3:".
  if (function_name_ != nullptr) text += function_name_;
  return text;
}

}  // namespace corva
