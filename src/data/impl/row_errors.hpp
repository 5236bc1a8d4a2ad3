#pragma once

// Private to data/: how row loops report failures other than their own.

#include <exception>
#include <stdexcept>

namespace velmora::data::impl {

// Runs `body`; an exception other than std::invalid_argument (in practice
// an allocation failure) leaves as a std::runtime_error with its message,
// so the row loops that report their own errors as std::invalid_argument
// report every other failure as a failed operation.
template <class Body>
void runAsRowOperation(Body&& body) {
  try {
    body();
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& error) {
    throw std::runtime_error(error.what());
  }
}

}  // namespace velmora::data::impl
