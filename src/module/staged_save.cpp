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

SaveTestHooks& testHooks() {
  static SaveTestHooks hooks;
  return hooks;
}

// Lets a test stop the process, or fail the change, before a change to the
// file system.
void beforeChange(const char* change, const fs::path& path) {
  if (testHooks().beforeChange) {
    testHooks().beforeChange(change, path);
  }
}

// Pairs of (path written, path shown in errors) of the directory saves
// running on this thread, the innermost last: a directory save writes its
// entries under a hidden staging path, but its errors name the path the
// caller gave.
thread_local std::vector<std::vector<std::pair<fs::path, fs::path>>> shownNames;

class ShownNames {
 public:
  explicit ShownNames(std::vector<std::pair<fs::path, fs::path>> names) {
    shownNames.push_back(std::move(names));
  }
  ~ShownNames() { shownNames.pop_back(); }
  ShownNames(const ShownNames&) = delete;
  ShownNames& operator=(const ShownNames&) = delete;
};

// What follows `folder` in `path`, when `path` lies in `folder` or is it.
std::optional<fs::path> insideOf(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) {
      continue;  // a separator at the end of `folder`
    }
    if (p == path.end() || *p != part) {
      return std::nullopt;
    }
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    rest /= *p;
  }
  return rest;
}

// The entry that `name` stages or sets aside (".<entry><mark><pid>-<random>"),
// or `name` when it is no such name.
std::string entryOfStagingName(const std::string& name) {
  for (const std::string_view mark : {kStagedMark, kReplacedMark}) {
    const size_t at = name.rfind(mark);
    if (!name.empty() && name[0] == '.' && at != std::string::npos && at > 1) {
      return name.substr(1, at - 1);
    }
  }
  return name;
}

// `path` as errors name it: under the paths the callers of the running
// directory saves gave, not under their staging, and with the entry's name
// for a staging name.
fs::path shownPathOf(const fs::path& path) {
  fs::path shown = path;
  for (auto save = shownNames.rbegin(); save != shownNames.rend(); ++save) {
    for (const auto& [written, given] : *save) {
      if (const std::optional<fs::path> rest = insideOf(shown, written)) {
        shown = rest->empty() ? given : given / *rest;
        break;
      }
    }
  }
  if (shownNames.empty()) {
    return shown;
  }
  fs::path named;
  for (const fs::path& part : shown) {
    named /= entryOfStagingName(part.string());
  }
  return named;
}

[[noreturn]] void throwLinkLoop(const fs::path& path) {
  throw std::runtime_error("The path '" + path.string() +
                           "' is a loop of symbolic links: following them never ends at a file "
                           "or directory.");
}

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
  beforeChange("exchange", second);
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
  beforeChange("link", to);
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
  FileWriteBuffer(int fd, const fs::path& path) : _fd(fd), _path(path), _buffer(size_t{1} << 16) {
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
      beforeChange("write", _path);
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
  const fs::path& _path;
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
    const fs::file_status status = fs::symlink_status(target, error);
    if (error == std::errc::too_many_symbolic_link_levels ||
        (fs::is_symlink(status) && hops == kMaxLinkHops)) {
      throwLinkLoop(path);  // in the folders of `path`, or at its end
    }
    if (!fs::is_symlink(status) || error) {
      return target;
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
    beforeChange("rename", target);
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
  beforeChange("rename", aside);
  fs::rename(target, aside);
  try {
    beforeChange("rename", target);
    fs::rename(staged, target);
  } catch (...) {
    fs::rename(aside, target, error);
    throw;
  }
  discardStaged(aside);
}

void discardStaged(const fs::path& path) noexcept {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(path, ignored))) {
    return;
  }
  try {
    beforeChange("remove", path);
  } catch (...) {
    return;  // a removal that a test made fail
  }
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
  } catch (const std::runtime_error&) {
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
    beforeChange("rename", committed);
    fs::rename(committed, saveTargetOf(savePath));
  }
}

namespace {

// Whether `target` and the folder around it lie in one mount, so that a new
// directory beside `target` can take its place by renaming. A mount point
// cannot be renamed, also when it shows a folder of the same file system
// (a bind mount): only the mount ids tell those apart, where the kernel
// reports them; elsewhere the file systems are compared.
bool renamableInPlace(const fs::path& target) {
  const fs::path folder = folderOf(target).empty() ? fs::path(".") : folderOf(target);
#ifdef STATX_MNT_ID
  struct statx targetMount {};
  struct statx folderMount {};
  if (::statx(AT_FDCWD, target.c_str(), 0, STATX_MNT_ID, &targetMount) == 0 &&
      ::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &folderMount) == 0 &&
      (targetMount.stx_mask & folderMount.stx_mask & STATX_MNT_ID) != 0 &&
      targetMount.stx_mnt_id != folderMount.stx_mnt_id) {
    return false;
  }
#endif
  struct stat targetStatus {};
  struct stat folderStatus {};
  return ::stat(target.c_str(), &targetStatus) == 0 &&
         ::stat(folder.c_str(), &folderStatus) == 0 && targetStatus.st_dev == folderStatus.st_dev;
}

// What a directory save throws for a file system error `error` of one of
// its steps: the path named as the save's caller gave it.
std::runtime_error saveFailure(const fs::filesystem_error& error, const fs::path& savePath) {
  const fs::path path = error.path1().empty() ? savePath : shownPathOf(error.path1());
  return std::runtime_error("Failed to write '" + path.string() + "': " + error.code().message() +
                            ".");
}

// The fallback of writeDirectoryReplacing where no directory can be made
// beside `target` (a mount point, a folder the user may not write): the new
// entries are staged inside `target` and moved into place one by one, each
// whole. From the first move until the old save's last owned entry is gone,
// the mark kUnfinishedSaveMark tells loaders that the entries may belong to
// two saves.
void writeDirectoryInPlace(const fs::path& savePath, const fs::path& target,
                           const std::function<bool(const std::string&)>& ownsEntry,
                           const std::function<void(const fs::path&)>& write) {
  const fs::path inside = target / entryName(target);  // names staging in `target`
  const fs::path staged = stagingPathFor(inside);
  const fs::path mark = target / kUnfinishedSaveMark;
  std::error_code error;
  // A mark left by a killed save stays until this one has moved every entry.
  const bool markedBefore = fs::exists(fs::symlink_status(mark, error));
  bool moving = false;
  std::vector<std::string> written;
  const ShownNames shown({{staged, savePath}, {target, savePath}});
  // Before the first move the old entries are whole: a mark this save made
  // then goes again.
  const auto cleanUp = [&] {
    discardStaged(staged);
    if (!moving && !markedBefore) {
      discardStaged(mark);
    }
  };
  try {
    beforeChange("create directory", staged);
    fs::create_directory(staged);
    write(staged);
    for (const auto& entry : fs::directory_iterator(staged)) {
      written.push_back(entry.path().filename().string());
    }
    writeStagedFile(mark, mark.string(), [](std::ostream& output) {
      output << "A save into this directory began replacing its entries and did not finish:\n"
                "they may come from different saves. The next save into it replaces them.\n";
    });
    // A move that fails puts the old entry back: until one succeeds the old
    // save is still whole.
    for (const std::string& name : written) {
      commitStaged(staged / name, target / name);
      moving = true;
    }
    moving = true;  // the old save's own entries go next
    for (const auto& entry : fs::directory_iterator(target)) {
      const std::string name = entry.path().filename().string();
      if (ownsEntry(name) && !isStagingName(name) && name != kUnfinishedSaveMark &&
          std::find(written.begin(), written.end(), name) == written.end()) {
        // An old entry that stayed would load with the new ones: its removal
        // must succeed before the mark goes.
        beforeChange("remove", entry.path());
        fs::remove_all(entry.path());
      }
    }
    beforeChange("remove", mark);
    fs::remove(mark);
  } catch (const fs::filesystem_error& failed) {
    const std::runtime_error failure = saveFailure(failed, savePath);
    cleanUp();
    throw failure;
  } catch (...) {
    cleanUp();
    throw;
  }
  discardStaged(staged);
  removeAbandonedStaging(inside);
  for (const std::string& name : written) {
    removeAbandonedStaging(target / name);  // entries a killed save set aside
  }
}

}  // namespace

void writeDirectoryReplacing(const fs::path& savePath,
                             const std::function<bool(const std::string&)>& ownsEntry,
                             const std::function<void(const fs::path&)>& write) {
  const fs::path target = saveTargetOf(savePath);
  const fs::path staged = stagingPathFor(target);
  std::error_code error;
  const bool replacing = fs::exists(fs::symlink_status(target, error));
  const auto makeStaging = [&] {
    beforeChange("create directory", staged);
    return fs::create_directory(staged, error);
  };
  if (!replacing) {
    // A first save: the directory appears at `target` only once complete.
    if (!makeStaging()) {
      throw fs::filesystem_error("create_directories", savePath,
                                 error ? error : std::make_error_code(std::errc::file_exists));
    }
  } else if (testHooks().directoriesInPlace || !renamableInPlace(target) || !makeStaging()) {
    writeDirectoryInPlace(savePath, target, ownsEntry, write);
    return;
  }
  const ShownNames shown({{staged, savePath}, {target, savePath}});
  try {
    write(staged);
    // Entries of the directory that this save does not write stay in it; the
    // mark of an unfinished in-place save does not.
    if (replacing) {
      for (const auto& entry : fs::directory_iterator(target)) {
        const std::string name = entry.path().filename().string();
        if (!ownsEntry(name) && !isStagingName(name) && name != kUnfinishedSaveMark) {
          linkTree(entry.path(), staged / name);
        }
      }
    }
    commitStaged(staged, target);
  } catch (const fs::filesystem_error& error) {
    const std::runtime_error failure = saveFailure(error, savePath);
    discardStaged(staged);
    throw failure;
  } catch (...) {
    discardStaged(staged);
    throw;
  }
  removeAbandonedStaging(target);
  removeAbandonedStaging(target / entryName(target));  // of in-place saves
}

fs::path committedDirectory(const fs::path& savePath) {
  const fs::path directory = committedPath(savePath);
  std::error_code error;
  if (fs::exists(fs::symlink_status(directory / kUnfinishedSaveMark, error))) {
    throw std::runtime_error("The save in the directory '" + savePath.string() +
                             "' was interrupted before it finished: its entries may come from "
                             "different saves. Save into it again.");
  }
  return directory;
}

void setSaveTestHooks(SaveTestHooks hooks) { testHooks() = std::move(hooks); }

void writeStagedFile(const fs::path& staged, const std::string& targetPath,
                     const std::function<void(std::ostream&)>& write) {
  const std::string target = shownPathOf(targetPath).string();
  std::error_code error;
  if (fs::is_directory(targetPath, error)) {
    throw std::runtime_error(outputFileError(target, EISDIR));
  }
  beforeChange("create", staged);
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

  FileWriteBuffer buffer(fd, staged);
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
  for (const Entry& entry : _entries) {
    if (!entry.staged.empty()) {
      discardStaged(entry.staged);
    }
  }
}

std::string StagedEntries::stage(const fs::path& savePath) {
  // Resolved once, so that the entry is written and moved in beside the same
  // target even when the link changes meanwhile.
  const fs::path target = saveTargetOf(savePath);
  fs::path staged = stagingPathFor(target);
  _entries.push_back({staged, target, savePath});
  return staged.string();
}

void StagedEntries::commit() {
  for (Entry& entry : _entries) {
    try {
      commitStaged(entry.staged, entry.target);
    } catch (const fs::filesystem_error& error) {
      // Its paths are the hidden staging name and the link's end.
      throwWriteFailure(shownPathOf(entry.given).string(), error.code().value());
    }
    entry.staged.clear();  // in place now: nothing left to discard
  }
  for (const Entry& entry : _entries) {
    removeAbandonedStaging(entry.target);
  }
  _entries.clear();
}

}  // namespace velmora
