#pragma once

#include <streambuf>

namespace velmora::kesh::python {

// A read-only stream buffer over bytes it neither owns nor copies (pickled
// bytes held by a Python object): an input stream over it reads the range in
// place and reports end of file after its last byte. The range must outlive
// the stream. No put area; seeking fails.
class Membuf : public std::streambuf {
 public:
  Membuf(const char* begin, const char* end) {
    // The get area is only ever read through; the base class wants non-const
    // pointers.
    char* first = const_cast<char*>(begin);
    setg(first, first, const_cast<char*>(end));
  }
};

}  // namespace velmora::kesh::python
