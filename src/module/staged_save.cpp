#include "module/staged_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <vector>

#include "module/files.hpp"
#include "module/seeding.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedMark = ".staged-";
constexpr std::string_view kReplacedMark = ".replaced-";

std::string entryName(const fs::path& target) {
  fs::path name = target.filename();
  if (name.empty()) {
    name = target.parent_path().filename();
  }
  return name.string();
}

fs::path folderOf(const fs::path& target) {
  return target.filename().empty() ? target.parent_path().parent_path() : target.parent_path();
}

// `path` without separators at its end ("a/b/" is "a/b"), so that its last
// component names the entry itself.
fs::path withoutTrailingSeparator(fs::path path) {
  while (path.has_relative_path() && path.filename().empty()) {
    path = path.parent_path();
  }
  return path;
}

// The system's own bound on the links followed while resolving one path.
constexpr int kMaxLinkHops = 40;

// ".<name><mark><pid>-<random>" beside `target`.
fs::path markedPathFor(const fs::path& target, std::string_view mark) {
  std::string marked = ".";
  marked += entryName(target);
  marked += mark;
  marked += std::to_string(::getpid());
  marked += '-';
  marked += utils::randomHexString(8);
  return folderOf(target) / marked;
}

constexpr size_t kRandomDigits = 16;  // randomHexString(8)

bool isRandomPart(std::string_view text) {
  if (text.size() != kRandomDigits) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Whether the save that made a name of markedPathFor, given the text after
// its mark, is over: its process no longer exists. Names of older builds
// carry no process id and count as over; text of any other shape is no name
// of ours and is kept.
bool writerIsGone(std::string_view suffix) {
  if (isRandomPart(suffix)) {
    return true;
  }
  const size_t dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9 ||
      !isRandomPart(suffix.substr(dash + 1))) {
    return false;
  }
  pid_t pid = 0;
  for (char c : suffix.substr(0, dash)) {
    if (c < '0' || c > '9') {
      return false;
    }
    pid = pid * 10 + (c - '0');
  }
  if (pid == ::getpid()) {
    return false;  // maybe another thread's save in progress
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The entries beside `target` whose names carry `mark`, with the text after it.
std::vector<std::pair<fs::path, std::string>> markedEntries(const fs::path& target,
                                                            std::string_view mark) {
  std::vector<std::pair<fs::path, std::string>> found;
  std::string prefix = ".";
  prefix += entryName(target);
  prefix += mark;
  std::error_code error;
  fs::directory_iterator it(folderOf(target).empty() ? fs::path(".") : folderOf(target), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      found.emplace_back(it->path(), name.substr(prefix.size()));
    }
  }
  return found;
}

// Whether `name` is a staging or set-aside name of some entry.
bool isStagingName(const std::string& name) {
  return !name.empty() && name[0] == '.' &&
         (name.find(kStagedMark) != std::string::npos ||
          name.find(kReplacedMark) != std::string::npos);
}

// Exchanges two existing entries in one step where the file system allows it.
bool exchangeEntries(const fs::path& first, const fs::path& second) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)first;
  (void)second;
  return false;
#endif
}

// `from` recreated at `to` out of hard links to its files (copies where a
// link cannot be made); symbolic links are copied as links.
void linkTree(const fs::path& from, const fs::path& to) {
  const fs::file_status status = fs::symlink_status(from);
  if (fs::is_symlink(status)) {
    fs::copy_symlink(from, to);
  } else if (fs::is_directory(status)) {
    fs::create_directory(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      linkTree(entry.path(), to / entry.path().filename());
    }
  } else {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error) {
      fs::copy_file(from, to);
    }
  }
}

// An output buffer over a file descriptor that keeps the system's reason
// when a write fails, so the error can say why (a full disk, a size limit).
class FileWriteBuffer final : public std::streambuf {
 public:
  explicit FileWriteBuffer(int fd) : _fd(fd), _buffer(size_t{1} << 16) {
    setp(_buffer.data(), _buffer.data() + _buffer.size());
  }

  // errno of the first failed write; 0 when none failed.
  int error() const { return _error; }

 protected:
  int_type overflow(int_type ch) override {
    if (!flushBuffer()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const auto n = static_cast<size_t>(count);
    if (n <= static_cast<size_t>(epptr() - pptr())) {
      if (n > 0) {
        std::memcpy(pptr(), data, n);
        pbump(static_cast<int>(n));
      }
      return count;
    }
    if (!flushBuffer() || !writeAll(data, n)) {
      return 0;
    }
    return count;
  }

  int sync() override { return flushBuffer() ? 0 : -1; }

 private:
  bool writeAll(const char* data, size_t n) {
    if (_error != 0) {
      return false;
    }
    while (n > 0) {
      const ssize_t written = ::write(_fd, data, n);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        _error = errno;
        return false;
      }
      data += written;
      n -= static_cast<size_t>(written);
    }
    return true;
  }

  bool flushBuffer() {
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    setp(_buffer.data(), _buffer.data() + _buffer.size());
    return pending == 0 ? _error == 0 : writeAll(_buffer.data(), pending);
  }

  int _fd;
  int _error = 0;
  std::vector<char> _buffer;
};

[[noreturn]] void throwWriteFailure(const std::string& target, int error) {
  if (error != 0) {
    throw std::runtime_error("Failed to write the file '" + target +
                             "': " + std::generic_category().message(error) + ".");
  }
  throw std::runtime_error("Failed to write the file '" + target + "'.");
}

}  // namespace

fs::path saveTargetOf(const fs::path& path) {
  fs::path target = withoutTrailingSeparator(path);
  for (int hops = 0;; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(target, error)) || error) {
      return target;
    }
    if (hops == kMaxLinkHops) {
      throw fs::filesystem_error("read_symlink", path,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    const fs::path link = fs::read_symlink(target);
    // A relative link names a path from the folder that holds the link.
    target = withoutTrailingSeparator(link.is_absolute() ? link : folderOf(target) / link);
  }
}

fs::path stagingPathFor(const fs::path& target) {
  return markedPathFor(saveTargetOf(target), kStagedMark);
}

void commitStaged(const fs::path& staged, const fs::path& savePath) {
  const fs::path target = saveTargetOf(savePath);
  std::error_code error;
  const fs::file_status targetStatus = fs::symlink_status(target, error);
  const bool targetExists = fs::exists(targetStatus);
  const bool bothFiles = targetExists && !fs::is_directory(targetStatus) &&
                         !fs::is_directory(fs::symlink_status(staged, error));
  if (!targetExists || bothFiles) {
    fs::rename(staged, target);  // atomic replacement of a file
    return;
  }
  if (exchangeEntries(staged, target)) {
    discardStaged(staged);  // now holds the earlier entry
    return;
  }
  // No exchange on this file system: move the old entry aside first. A kill
  // between the two renames leaves it there, complete (committedPath).
  const fs::path aside = markedPathFor(target, kReplacedMark);
  fs::rename(target, aside);
  try {
    fs::rename(staged, target);
  } catch (...) {
    fs::rename(aside, target, error);
    throw;
  }
  discardStaged(aside);
}

void discardStaged(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void removeAbandonedStaging(const fs::path& savePath) noexcept {
  try {
    const fs::path target = saveTargetOf(savePath);
    for (const auto& [path, suffix] : markedEntries(target, kStagedMark)) {
      if (writerIsGone(suffix)) {
        discardStaged(path);
      }
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(target, error))) {
      return;  // a set-aside entry may be the only complete one
    }
    for (const auto& [path, suffix] : markedEntries(target, kReplacedMark)) {
      if (writerIsGone(suffix)) {
        discardStaged(path);
      }
    }
  } catch (...) {
    // Tidying up is best effort: the save itself succeeded.
  }
}

fs::path committedPath(const fs::path& savePath) {
  fs::path target;
  try {
    target = saveTargetOf(savePath);
  } catch (const fs::filesystem_error&) {
    return savePath;  // a loop of links: opening it names the reason
  }
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error))) {
    return savePath;
  }
  // Of several, the one set aside last.
  std::optional<fs::path> newest;
  fs::file_time_type newestTime;
  for (const auto& [path, suffix] : markedEntries(target, kReplacedMark)) {
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (!error && (!newest || time > newestTime)) {
      newest = path;
      newestTime = time;
    }
  }
  return newest.value_or(savePath);
}

void restoreInterruptedReplacement(const fs::path& savePath) {
  const fs::path committed = committedPath(savePath);
  if (committed != savePath) {
    fs::rename(committed, saveTargetOf(savePath));
  }
}

namespace {

// Whether `target` and the folder around it lie on one file system, so that
// a new directory beside `target` can take its place by renaming.
bool renamableInPlace(const fs::path& target) {
  struct stat targetStatus {};
  struct stat folderStatus {};
  const fs::path folder = folderOf(target).empty() ? fs::path(".") : folderOf(target);
  return ::stat(target.c_str(), &targetStatus) == 0 &&
         ::stat(folder.c_str(), &folderStatus) == 0 && targetStatus.st_dev == folderStatus.st_dev;
}

// The fallback of writeDirectoryReplacing where no directory can be made
// beside `target` (a mount point, a folder the user may not write): the new
// entries are staged inside `target` and moved into place one by one, each
// whole, but not all at once.
void writeDirectoryInPlace(const fs::path& target,
                           const std::function<bool(const std::string&)>& ownsEntry,
                           const std::function<void(const fs::path&)>& write) {
  const fs::path inside = target / entryName(target);  // names staging in `target`
  const fs::path staged = stagingPathFor(inside);
  fs::create_directory(staged);
  try {
    write(staged);
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(staged)) {
      written.push_back(entry.path().filename().string());
    }
    for (const std::string& name : written) {
      commitStaged(staged / name, target / name);
    }
    for (const auto& entry : fs::directory_iterator(target)) {
      const std::string name = entry.path().filename().string();
      if (ownsEntry(name) && std::find(written.begin(), written.end(), name) == written.end()) {
        discardStaged(entry.path());
      }
    }
  } catch (...) {
    discardStaged(staged);
    throw;
  }
  discardStaged(staged);
  removeAbandonedStaging(inside);
}

}  // namespace

void writeDirectoryReplacing(const fs::path& savePath,
                             const std::function<bool(const std::string&)>& ownsEntry,
                             const std::function<void(const fs::path&)>& write) {
  const fs::path target = saveTargetOf(savePath);
  const fs::path staged = stagingPathFor(target);
  std::error_code error;
  const bool replacing = fs::exists(fs::symlink_status(target, error));
  if (!replacing) {
    // A first save: the directory appears at `target` only once complete.
    if (!fs::create_directory(staged, error)) {
      throw fs::filesystem_error("create_directories", savePath,
                                 error ? error : std::make_error_code(std::errc::file_exists));
    }
  } else if (!renamableInPlace(target) || !fs::create_directory(staged, error)) {
    writeDirectoryInPlace(target, ownsEntry, write);
    return;
  }
  try {
    write(staged);
    // Entries of the directory that this save does not write stay in it.
    if (replacing) {
      for (const auto& entry : fs::directory_iterator(target)) {
        const std::string name = entry.path().filename().string();
        if (!ownsEntry(name) && !isStagingName(name)) {
          linkTree(entry.path(), staged / name);
        }
      }
    }
    commitStaged(staged, target);
  } catch (...) {
    discardStaged(staged);
    throw;
  }
  removeAbandonedStaging(target);
  removeAbandonedStaging(target / entryName(target));  // of in-place saves
}

void writeStagedFile(const fs::path& staged, const std::string& target,
                     const std::function<void(std::ostream&)>& write) {
  std::error_code error;
  if (fs::is_directory(target, error)) {
    throw std::runtime_error(outputFileError(target, EISDIR));
  }
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::runtime_error(outputFileError(target, errno));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  } closer{fd};

  FileWriteBuffer buffer(fd);
  std::ostream output(&buffer);
  try {
    write(output);
  } catch (...) {
    if (buffer.error() != 0) {
      // The writer's own message (a serialiser's "failed to write n bytes")
      // names neither the file nor the reason.
      throwWriteFailure(target, buffer.error());
    }
    throw;
  }
  output.flush();
  if (!output || buffer.error() != 0) {
    throwWriteFailure(target, buffer.error());
  }
  closer.fd = -1;
  if (::close(fd) != 0) {
    throwWriteFailure(target, errno);
  }
}

void writeFileReplacing(const std::string& path,
                        const std::function<void(std::ostream&)>& write) {
  StagedEntries staged;
  writeStagedFile(staged.stage(path), path, write);
  staged.commit();
}

StagedEntries::~StagedEntries() {
  for (const auto& [staged, target] : _entries) {
    if (!staged.empty()) {
      discardStaged(staged);
    }
  }
}

std::string StagedEntries::stage(const fs::path& savePath) {
  // Resolved once, so that the entry is written and moved in beside the same
  // target even when the link changes meanwhile.
  const fs::path target = saveTargetOf(savePath);
  fs::path staged = stagingPathFor(target);
  _entries.emplace_back(staged, target);
  return staged.string();
}

void StagedEntries::commit() {
  for (auto& [staged, target] : _entries) {
    commitStaged(staged, target);
    staged.clear();  // in place now: nothing left to discard
  }
  for (const auto& [staged, target] : _entries) {
    removeAbandonedStaging(target);
  }
  _entries.clear();
}

}  // namespace velmora
