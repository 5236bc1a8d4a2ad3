#pragma once

#include <ios>
#include <streambuf>

namespace velmora::kesh::python {

// A read-only stream buffer over bytes it neither owns nor copies (pickled
// bytes held by a Python object): an input stream over it reads the range in
// place and reports end of file after its last byte. The range must outlive
// the stream. No put area. Seeking within the range works, so that a bounded
// reader can measure how many bytes remain.
class Membuf : public std::streambuf {
 public:
  Membuf(const char* begin, const char* end) {
    // The get area is only ever read through; the base class wants non-const
    // pointers.
    char* first = const_cast<char*>(begin);
    setg(first, first, const_cast<char*>(end));
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) {
      return pos_type(off_type(-1));
    }
    char* base = eback();
    char* target = nullptr;
    if (direction == std::ios_base::beg) {
      target = base + offset;
    } else if (direction == std::ios_base::cur) {
      target = gptr() + offset;
    } else {
      target = egptr() + offset;
    }
    if (target < base || target > egptr()) {
      return pos_type(off_type(-1));
    }
    setg(base, target, egptr());
    return pos_type(target - base);
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

}  // namespace velmora::kesh::python
