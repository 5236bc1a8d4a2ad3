#pragma once

// Helpers shared by the C++ tests: the message of a call that throws, archive
// trees through their bytes, and temporary files and folders. Cereal stays out of this
// header; the old cereal byte forms have support/legacy_bytes.hpp.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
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

// The bytes of the file at `path` (empty when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

  std::string read() const { return readFile(_path); }

 private:
  static std::string freshPath() {
    static std::atomic<uint64_t> counter{0};
    const std::string name = "velmora_test_" + std::to_string(::getpid()) + "_" +
                             std::to_string(counter++) + "_" + utils::randomHexString(4);
    return (std::filesystem::temp_directory_path() / name).string();
  }

  std::string _path;
};

// A new folder at a TempFile path, removed with all it holds on destruction.
class TempFolder {
 public:
  TempFolder() : _path(_name.path()) { std::filesystem::create_directory(_path); }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return _path; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return (_path / name).string(); }

  // The names of the entries directly inside the folder.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(_path)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  TempFile _name;
  std::filesystem::path _path;
};

// While alive, no file this process writes can grow past `bytes`: a write
// beyond fails (EFBIG) instead of raising SIGXFSZ. Makes a save fail part way
// through its file, for root as for anyone.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_saved);
    _savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _saved;
    limit.rlim_cur = std::min(bytes, _saved.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_saved);
    std::signal(SIGXFSZ, _savedHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit _saved{};
  void (*_savedHandler)(int) = SIG_DFL;
};

// Saves through `save(path)` into a new folder, then again while no file can
// grow past half of the first: the second save must throw and leave the
// first file byte for byte, with nothing beside it.
inline void expectFailedSaveKeepsTheFile(const std::function<void(const std::string&)>& save) {
  TempFolder folder;
  const std::string path = folder.file("saved");
  save(path);
  const std::string before = readFile(path);
  ASSERT_GT(before.size(), 1U);
  {
    FileSizeLimit limit(before.size() / 2);
    EXPECT_ANY_THROW(save(path));
  }
  EXPECT_TRUE(readFile(path) == before) << "the earlier file was changed";
  EXPECT_EQ(folder.entries(), std::set<std::string>{"saved"});
}

}  // namespace velmora::testing
