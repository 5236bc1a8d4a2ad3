#pragma once

// Helpers shared by the C++ tests: the message of a call that throws, archive
// trees through their bytes, and temporary files. Cereal stays out of this
// header; the old cereal byte forms have support/legacy_bytes.hpp.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "archive/archive.hpp"
#include "archive/serialize.hpp"
#include "module/seeding.hpp"

namespace velmora::testing {

// The what() of the exception `call` throws, or "<no exception>".
template <class Call>
std::string messageOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no exception>";
}

// Expects `call` to throw exactly `Exception` with exactly `message`.
template <class Exception, class Call>
void expectThrowWithMessage(Call&& call, const std::string& message) {
  try {
    call();
    FAIL() << "expected an exception with message: " << message;
  } catch (const Exception& error) {
    EXPECT_EQ(error.what(), message);
  } catch (const std::exception& error) {
    FAIL() << "wrong exception type, message: " << error.what();
  }
}

// The bytes ar::serialize writes for `archive`.
inline std::string toBytes(const ar::ArchivePtr& archive) {
  std::ostringstream out;
  ar::serialize(archive, out);
  return out.str();
}

inline ar::ArchivePtr fromBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  return ar::deserialize(in);
}

// `archive` written to bytes and read back: parameter references come back
// in their loaded state.
inline ar::ArchivePtr roundTrip(const ar::ArchivePtr& archive) {
  return fromBytes(toBytes(archive));
}

// A path in the temporary folder that no other test, process or test run
// uses (ctest runs every test as its own process, several at once, and other
// checkouts may run theirs beside it): process id, a per-process counter and
// random characters. The file is removed on destruction.
class TempFile {
 public:
  // Only the name: nothing is created until write() or the code under test.
  TempFile() : _path(freshPath()) {}
  // Created holding `contents`.
  explicit TempFile(const std::string& contents) : TempFile() { write(contents); }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(_path, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return _path; }

  void write(const std::string& contents) const {
    std::ofstream out(_path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) {
      throw std::runtime_error("cannot write test file " + _path);
    }
  }

  std::string read() const {
    std::ifstream in(_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::string freshPath() {
    static std::atomic<uint64_t> counter{0};
    const std::string name = "velmora_test_" + std::to_string(::getpid()) + "_" +
                             std::to_string(counter++) + "_" + utils::randomHexString(4);
    return (std::filesystem::temp_directory_path() / name).string();
  }

  std::string _path;
};

}  // namespace velmora::testing
