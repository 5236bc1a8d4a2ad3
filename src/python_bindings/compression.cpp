/*
 * Exposes compress, decompress and concat to Python, over numpy arrays. compress turns float32
 * values into a compressed vector variant and serialises it into an int8 array. decompress parses
 * such bytes back into a variant and expands it to dense floats. concat parses a list of byte
 * arrays, joins the variants and returns the serialised result. In that result each byte is
 * widened to a float, so the caller casts back to int8 before passing it to decompress.
 */
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression/compression.hpp"
#include "python_bindings/binders.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::compression::python {

using ByteArray = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Every element of a list (or of the list that the sequence protocol makes of
// any other object) read as the byte layout of one compressed vector.
std::vector<CompressedVectorVariant> arraysToCompressedVectors(const py::object& object) {
  // A list is borrowed without copying. Any other object goes through the py::list constructor,
  // which iterates it into a new list, so a tuple or generator works too.
  const py::list list = py::isinstance<py::list>(object) ? py::reinterpret_borrow<py::list>(object)
                                                         : py::list(object);
  std::vector<CompressedVectorVariant> vectors;
  vectors.reserve(list.size());
  for (const py::handle& element : list) {
    // Through the type caster (not the array constructor), so a failed
    // conversion raises the binding library's cast error.
    py::detail::make_caster<ByteArray> caster;
    // With convert set, the forcecast array type lets other dtypes and nested Python lists be cast
    // to int8. Elements that cannot be cast fail here and raise the binding library's usual cast
    // error.
    if (!caster.load(element, /*convert=*/true)) {
      throw py::cast_error(
          "Unable to cast Python instance to C++ type (compile in debug mode for details)");
    }
    // A reference into the array held by the caster. It is used only within this iteration, while
    // the caster is alive.
    const ByteArray& bytes = caster;
    // For int8, the element count equals the byte count, so size() gives the buffer length.
    vectors.push_back(compressedVectorFromBuffer(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<size_t>(bytes.size())));
  }
  return vectors;
}

namespace {

// An int8 array that owns the serialised bytes; no copy is made.
ByteArray serializeToArray(const CompressedVectorVariant& vector) {
  // The exact serialised length is computed first so the buffer is allocated to fit.
  const uint32_t size = serializedSize(vector);
  auto* buffer = new int8_t[size];
  try {
    serializeVector(vector, reinterpret_cast<char*>(buffer));
  } catch (...) {
    // Until the capsule exists, nothing else owns the buffer, so a failed serialisation must free
    // it here or it would leak.
    delete[] buffer;
    throw;
  }
  // The capsule becomes the array's base object. Its deleter runs when numpy releases the array,
  // using delete[] to match new[].
  py::capsule owner(buffer, [](void* data) { delete[] static_cast<int8_t*>(data); });
  // A one-dimensional array of size bytes with a one-byte stride, pointing at the buffer without
  // copying it.
  return ByteArray({static_cast<py::ssize_t>(size)}, {sizeof(int8_t)}, buffer, owner);
}

// A new one-dimensional float array. Shape and strides are spelled out: the
// element-count constructor produced arrays with a zero stride in this build.
FloatArray floatArray(size_t size) {
  return FloatArray({static_cast<py::ssize_t>(size)}, {static_cast<py::ssize_t>(sizeof(float))});
}

}  // namespace

}  // namespace velmora::compression::python

namespace velmora::python {

void createCompressionSubmodule(py::module_& compression) {
  using compression::python::ByteArray;
  using compression::python::floatArray;
  using compression::python::FloatArray;

  compression.def(
      "compress",
      [](const FloatArray& data, const std::string& compressionScheme, float compressionDensity,
         uint32_t seedForHashing, uint32_t samplePopulationSize) {
        // compressValues takes a uint32_t count, so 4294967296 or more values are refused rather
        // than silently truncated.
        if (static_cast<uint64_t>(data.size()) > std::numeric_limits<uint32_t>::max()) {
          throw std::invalid_argument("Cannot compress " + std::to_string(data.size()) +
                                      " values: at most 4294967295 are supported.");
        }
        auto vector = compression::compressValues(
            data.data(), static_cast<uint32_t>(data.size()), compressionScheme,
            compressionDensity, seedForHashing, samplePopulationSize);
        return compression::python::serializeToArray(vector);
      },
      py::arg("data"), py::arg("compression_scheme"), py::arg("compression_density"),
      py::arg("seed_for_hashing"), py::arg("sample_population_size"),
      "Returns a char array representing a compressed vector. sample_population_size is the "
      "number of random samples you take for estimating a threshold for dragon compression or "
      "the number of sketches needed for count_sketch");

  compression.def(
      "decompress",
      [](const ByteArray& compressedVector) {
        // The bytes are parsed into the variant before decompression; the parse is where malformed
        // input is detected.
        auto vector = compression::compressedVectorFromBuffer(
            reinterpret_cast<const char*>(compressedVector.data()),
            static_cast<size_t>(compressedVector.size()));
        std::vector<float> values = compression::decompressVector(vector);
        auto result = floatArray(values.size());
        // An uncompressed size of 0 leaves both buffers without storage.
        std::copy(values.begin(), values.end(), result.mutable_data());
        return result;
      },
      py::arg("compressed_vector"),
      "Returns the dense float32 vector a compressed vector stands for.\n\n"
      "Parameters\n----------\ncompressed_vector : numpy.ndarray[int8]\n    Bytes made by "
      "compress or concat (dragon or count_sketch layout).\n\n"
      "Returns\n-------\nnumpy.ndarray[float32]\n\n"
      "Raises\n------\nValueError\n    When the bytes are not a valid compressed vector.");

  compression.def(
      "concat",
      [](const py::object& compressedVectors) {
        auto vectors = compression::python::arraysToCompressedVectors(compressedVectors);
        auto joined = compression::concatCompressedVectors(vectors);
        // The joined vector is serialised into a temporary char buffer, then copied into a float
        // array of the same length.
        const uint32_t size = compression::serializedSize(joined);
        std::vector<char> bytes(size);
        compression::serializeVector(joined, bytes.data());
        auto result = floatArray(size);
        float* out = result.mutable_data();
        for (uint32_t i = 0; i < size; i++) {
          // The cast through int8_t makes each byte signed whatever the signedness of char, so
          // byte 0xFF becomes -1.0 and 0x7F becomes 127.0.
          out[i] = static_cast<float>(static_cast<int8_t>(bytes[i]));
        }
        return result;
      },
      py::arg("compressed_vectors"),
      "Joins the compressed vectors of several workers into one (all of the same scheme).\n"
      "A dragon result decompresses to the sum of the parts, a count_sketch result to "
      "their mean.\n\n"
      "Parameters\n----------\ncompressed_vectors : sequence of numpy.ndarray[int8]\n"
      "    Bytes made by compress, at least one.\n\n"
      "Returns\n-------\nnumpy.ndarray[float32]\n    The joined vector's byte layout, each byte "
      "as a float (-128 to 127); cast to int8 before decompress.\n\n"
      "Raises\n------\nRuntimeError\n    When the list is empty.\nValueError\n    When the "
      "schemes or sketch widths differ.");
}

}  // namespace velmora::python
