#pragma once

// Saves that never destroy an earlier save when they fail: every entry is
// written beside its final name first, and only moved into place once all of
// a save's entries were written. (A directory that must be updated in place
// is the one exception: see writeDirectoryReplacing. There a failure or kill
// while its entries move leaves a directory that loaders refuse as an
// interrupted save, never one that loads entries of two saves.)
//
// A save to a path that is a symbolic link saves to what the link points to
// (see saveTargetOf): the new entry is written beside the link's target and
// takes its place there, and the link stays as it is. Every function below
// that takes a target path resolves it this way.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// The entry a save to `path` replaces: `path` itself, or, when its last
// component is a symbolic link, the end of that link's chain. A relative
// link is read from the folder that holds it; a link whose target does not
// exist yet gives that target. Separators at the end of `path` are dropped.
// Throws std::runtime_error "The path '<path>' is a loop of symbolic links:
// following them never ends at a file or directory." when the links of
// `path` (its last component's or its folders') lead round in a circle or
// on for longer than the system follows, and std::filesystem::filesystem_error
// when a link cannot be read.
std::filesystem::path saveTargetOf(const std::filesystem::path& path);

// A hidden name beside `target` (same directory) that nothing else uses:
// ".<name>.staged-<process id>-<random>". The process id tells a later save
// whether the writer is gone (see removeAbandonedStaging).
std::filesystem::path stagingPathFor(const std::filesystem::path& target);

// Moves the entry at `staged` to `target`. A file replaces a file in one
// rename; when either is a directory the two are exchanged in one step and
// the old entry removed afterwards. Where the file system cannot exchange,
// the old entry is renamed aside to ".<name>.replaced-<pid>-<random>" first
// (see committedPath). Throws std::filesystem::filesystem_error.
void commitStaged(const std::filesystem::path& staged, const std::filesystem::path& target);

// Removes whatever is at `path` (file or directory tree); never throws.
void discardStaged(const std::filesystem::path& path) noexcept;

// Removes the staging entries beside `target` that saves left behind when
// their process was killed (the process no longer exists); those of running
// saves, this process's included, stay. An old entry set aside by an
// interrupted replacement is removed only while `target` exists. Never throws.
void removeAbandonedStaging(const std::filesystem::path& target) noexcept;

// `target` when it (or what it links to) exists. Otherwise, when a
// replacement was interrupted
// between setting the old entry aside and moving the new one in, the complete
// old entry set aside beside it; otherwise `target`.
std::filesystem::path committedPath(const std::filesystem::path& target);

// When `target` is missing but an interrupted replacement set a complete old
// entry aside (see committedPath), moves that entry back to `target`.
void restoreInterruptedReplacement(const std::filesystem::path& target);

// Saves the directory `target` as one unit. `write` fills a new directory
// beside it; the entries of the existing directory that `ownsEntry` (given a
// file name) does not claim are carried into the new one as hard links
// (copies where links fail), and the new directory then takes the place of
// the old in one exchange (commitStaged). A kill at any point leaves the old
// directory or the new one, complete; a failure leaves the old one and
// removes the new. Afterwards removes abandoned staging entries beside it.
// `target` is an existing directory or missing; when missing, the new
// directory is renamed into place once complete, so a kill leaves nothing at
// `target` or the whole save, and a new directory that cannot be made throws
// std::filesystem::filesystem_error ("create_directories", `target`). The
// folder that holds `target` must exist. Where `target` cannot be exchanged
// (a mount point, a bind mount of a folder of the same file system among
// them) or no directory can be made beside it (a folder the user may not
// write), the new entries are staged inside `target` and moved into place
// one by one instead, with the mark kUnfinishedSaveMark in `target` from the
// first move until the last owned entry of the old save is gone: a kill or
// failure in between leaves a directory that committedDirectory refuses,
// until a later save replaces it. While `write` runs, the errors of
// writeStagedFile name the entries it writes under `target` as the caller
// gave it, not under the staging directory; other file system errors of the
// save become std::runtime_error "Failed to write '<entry>': <the system's
// reason>.", named the same way.
void writeDirectoryReplacing(const std::filesystem::path& target,
                             const std::function<bool(const std::string&)>& ownsEntry,
                             const std::function<void(const std::filesystem::path&)>& write);

// The entry that marks a directory whose in-place update has begun and not
// finished (see writeDirectoryReplacing).
inline constexpr const char* kUnfinishedSaveMark = ".unfinished-save";

// For loaders of saved directories: committedPath(`path`), after making sure
// that no in-place save into it stopped half-way. Throws std::runtime_error
// "The save in the directory '<path>' was interrupted before it finished:
// its entries may come from different saves. Save into it again." otherwise.
std::filesystem::path committedDirectory(const std::filesystem::path& path);

// Writes a new file at `staged` (a path from stagingPathFor or
// StagedEntries::stage) through `write` and closes it. The errors name
// `target`, the file's final name (inside a directory save, under the path
// the caller of writeDirectoryReplacing gave): std::runtime_error "Unable to
// open output file '<target>': <the system's reason>" when `target` is a directory or
// `staged` cannot be created (a missing folder, a read-only file system),
// "Failed to write the file '<target>': <the system's reason>." when
// the system refuses bytes (a full disk, a file size limit), "Failed to write
// the file '<target>'." when the stream fails otherwise.
// Leaves `staged` behind on failure: its owner removes it.
void writeStagedFile(const std::filesystem::path& staged, const std::string& target,
                     const std::function<void(std::ostream&)>& write);

// Writes `path` through `write` into a file beside it, then renames that file
// over `path` (or over what `path` links to), so a failed write leaves an
// existing file as it was. Throws std::runtime_error "Unable to open output
// file '<path>': <the system's reason>" when the file cannot be created (for
// example when `path` is a directory or its folder is missing), and
// std::runtime_error when the stream fails while writing.
void writeFileReplacing(const std::string& path, const std::function<void(std::ostream&)>& write);

// The entries of one save, each written to its staging path and moved into
// place together by commit(). Entries not committed are removed when the
// object goes away, so a save that throws half-way leaves nothing behind.
class StagedEntries {
 public:
  StagedEntries() = default;
  StagedEntries(const StagedEntries&) = delete;
  StagedEntries& operator=(const StagedEntries&) = delete;
  ~StagedEntries();

  // Registers `target` (resolved by saveTargetOf) and returns the path to
  // write it to.
  std::string stage(const std::filesystem::path& target);

  // Moves every staged entry into place, in the order they were staged, then
  // removes abandoned staging entries beside them. When the system refuses a
  // move (the target is a mount point, or a file of another user in a
  // folder with the sticky bit), throws std::runtime_error "Failed to write
  // the file '<path>': <the system's reason>." with the path given to
  // stage(); entries moved before stay in place.
  void commit();

 private:
  struct Entry {
    std::filesystem::path staged;  // empty once moved into place
    std::filesystem::path target;
    std::filesystem::path given;   // as the caller named it, for errors
  };
  std::vector<Entry> _entries;
};

// For tests (by default nothing is set). `beforeChange`, when set, is called
// before every change a save makes to the file system (creating a directory
// or file, writing bytes, linking, renaming, exchanging, removing), given a
// word for the change and the path it touches; a test may end the process
// there to see what a kill at that moment leaves, or throw a
// std::filesystem::filesystem_error as that change's failure (a "remove"
// then does not happen; a "write" fails as the stream's failure).
// `directoriesInPlace` makes writeDirectoryReplacing update an existing
// directory in place, as where nothing can be made beside it. Set them while
// no save runs.
struct SaveTestHooks {
  std::function<void(const char* change, const std::filesystem::path& path)> beforeChange;
  bool directoriesInPlace = false;
};
void setSaveTestHooks(SaveTestHooks hooks);

}  // namespace velmora
