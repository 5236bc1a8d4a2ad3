/*
 * Registers the hashing submodule: an abstract HashFunction base and three concrete hash functions
 * bound under it, so each inherits get_num_tables and get_range. MinHash and
 * SignedRandomProjection are built from their sizes, with the seed drawn from seeding::drawSeed at
 * construction rather than taken as an argument. DWTA has no bound constructor and comes only from
 * load or from unpickling. Its pickle state is the bytes that saveToStream writes. Unpickling
 * reads those bytes in place through MemoryBuffer, and any failure while loading is handed to
 * ar::rethrowForBytes together with the raw bytes.
 */
#include <istream>
#include <memory>
#include <sstream>
#include <streambuf>

#include "archive/saved_files.hpp"
#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/hash_function.hpp"
#include "hashing/minhash.hpp"
#include "module/seeding.hpp"
#include "python_bindings/binders.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::hashing::python {

using velmora::python::withHeldSelf;

namespace {

// A read-only, seekable stream buffer over memory owned by someone else, so
// that pickled bytes are read in place. Seeking lets the bounded reader
// measure how many bytes remain.
class MemoryBuffer : public std::streambuf {
 public:
  // setg takes non-const pointers, hence the cast; no put area is ever set, so the stream cannot
  // write through it. The memory must outlive the buffer: in the unpickler below it belongs to the
  // bytes object `state`, which stays referenced for the whole call.
  MemoryBuffer(const char* data, size_t size) {
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
  }

 protected:
  // Moves only the read pointer and returns the new offset from the start. Example with 10 bytes
  // read up to offset 4: (-2, cur) gives 2, (0, end) gives 10, and (1, end) fails without moving.
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override {
    // There is no put area, so a request for the output position alone fails.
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
    // The end itself (egptr) is a valid position; anything before the start or past the end is
    // refused and leaves the read pointer where it was.
    if (target < base || target > egptr()) {
      return pos_type(off_type(-1));
    }
    setg(base, target, egptr());
    return pos_type(target - base);
  }

  // An absolute position is a seek from the beginning, so the same range check applies.
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

}  // namespace

void createHashingSubmodule(py::module_& module) {
  auto hashing = module.def_submodule("hashing");

  // No init is bound, so Python cannot construct a HashFunction itself. withHeldSelf makes `self`
  // arrive as its shared_ptr holder, which refuses an instance holding no native object.
  py::class_<HashFunction, std::shared_ptr<HashFunction>>(
      hashing, "HashFunction",
      "Represents an abstract hash function that maps input DenseVectors and SparseVectors to "
      "sets of positive integers")
      .def("get_num_tables", withHeldSelf(&HashFunction::getNumTables),
           "Returns the number of hash tables in this hash function, which is equivalently the "
           "number of hashes that get returned by the function for each input.")
      .def("get_range", withHeldSelf(&HashFunction::getRange),
           "All hashes returned from this function will be >= 0 and <= get_range().");

  // Naming HashFunction as the base lets MinHash instances use the inherited get_num_tables and
  // get_range bindings and be passed wherever a HashFunction is expected.
  py::class_<DensifiedMinHash, HashFunction, std::shared_ptr<DensifiedMinHash>>(
      hashing, "MinHash",
      "A concrete implementation of a HashFunction that performs an extremly efficient minhash. "
      "A statistical estimator of jaccard similarity.")
      .def(py::init([](uint32_t hashesPerTable, uint32_t numTables, uint32_t range) {
             // The seed is not a Python argument, so reproducibility depends on the global seeding
             // state at the moment of construction.
             return std::make_shared<DensifiedMinHash>(hashesPerTable, numTables, range,
                                                       seeding::drawSeed());
           }),
           py::arg("hashes_per_table"), py::arg("num_tables"), py::arg("range"),
           "Creates a densified MinHash function seeded from the global seed.\n\n"
           "Parameters\n----------\nhashes_per_table : int\n    Hashes combined into one "
           "table's hash.\nnum_tables : int\n    Number of tables (hashes returned per input).\n"
           "range : int\n    Every hash is below this value.");

  // The default range of 4294967295 is the largest uint32_t, so by default the range parameter
  // places no bound below the type's own.
  py::class_<FastSRP, HashFunction, std::shared_ptr<FastSRP>>(
      hashing, "SignedRandomProjection",
      "A concrete implementation of a HashFunction that performs an extremly efficient signed "
      "random projection. A statistical estimator of cossine similarity.")
      .def(py::init([](uint32_t inputDim, uint32_t hashesPerTable, uint32_t numTables,
                       uint32_t range) {
             return std::make_shared<FastSRP>(inputDim, hashesPerTable, numTables, range,
                                              seeding::drawSeed());
           }),
           py::arg("input_dim"), py::arg("hashes_per_table"), py::arg("num_tables"),
           py::arg("range") = 4294967295U,
           "Creates a signed random projection function seeded from the global seed.\n\n"
           "Parameters\n----------\ninput_dim : int\n    Dimension of the dense inputs.\n"
           "hashes_per_table : int\n    Sign bits combined into one table's hash.\n"
           "num_tables : int\n    Number of tables (hashes returned per input).\n"
           "range : int, default 4294967295\n    Every hash is below this value.");

  // overload_cast with py::const_ selects the const save(const std::string&) overload.
  // withHeldSelf<DWTAHashFunction> names the bound class, so `self` is checked as a DWTA.
  py::class_<DWTAHashFunction, HashFunction, std::shared_ptr<DWTAHashFunction>>(
      hashing, "DWTA",
      "A densified winner-take-all hash function: a statistical estimator of rank "
      "correlation. Instances come from load or from unpickling.")
      .def("save",
           withHeldSelf<DWTAHashFunction>(
               py::overload_cast<const std::string&>(&DWTAHashFunction::save, py::const_)),
           py::arg("filename"),
           "Writes this hash function to a file.\n\n"
           "Parameters\n----------\nfilename : str\n    Path of the file to write.")
      .def_static("load", py::overload_cast<const std::string&>(&DWTAHashFunction::load),
                  py::arg("filename"),
                  "Reads a hash function written by save.\n\n"
                  "Parameters\n----------\nfilename : str\n    Path of the file to read.\n\n"
                  "Returns\n-------\nDWTA")
      .def(py::pickle(
          [](const std::shared_ptr<DWTAHashFunction>& function) {
            // The state is exactly what saveToStream writes, returned as Python bytes.
            std::ostringstream output;
            function->saveToStream(output);
            return py::bytes(output.str());
          },
          [](const py::bytes& state) {
            char* data = nullptr;
            Py_ssize_t size = 0;
            // A nonzero result means Python has already set an error; error_already_set carries
            // that error to Python unchanged. On success, `data` points into the bytes object's
            // own storage rather than into a copy.
            if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) {
              throw py::error_already_set();
            }
            // Wraps the same memory so loadFromStream reads the pickled bytes without a second
            // copy.
            MemoryBuffer buffer(data, static_cast<size_t>(size));
            std::istream input(&buffer);
            try {
              return DWTAHashFunction::loadFromStream(input);
            } catch (...) {
              ar::rethrowForBytes(data, static_cast<size_t>(size),
                                  ar::FileKind::DWTAHashFunction);
            }
          }));
}

}  // namespace velmora::hashing::python
