#pragma once

#include <stdexcept>
#include <string>

namespace velmora::exceptions {

// Thrown by operations that exist in an interface but are not available for
// the given arguments or object.
class NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& what)
      : std::logic_error("Function not yet implemented: " + what) {}
};

}  // namespace velmora::exceptions
