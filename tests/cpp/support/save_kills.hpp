#pragma once

// Saves killed at every change they make to the file system: each run of a
// save happens in a forked child that kills itself right before its change
// number k (k = 0, 1, ...), through the test hook of module/staged_save.hpp,
// so no timing decides where a kill lands. Also the in-place road and the
// refusal of an interrupted save, as the tests of saves use them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "module/staged_save.hpp"

namespace velmora::testing {

// For k = 0, 1, ...: `prepare()` lays out the state before the save, a child
// runs `save()` and is killed before its change k, then `check(k, finished)`
// looks at what it left (`finished`: the child got through the whole save
// before change k came). Stops after the first finished run; returns the
// number of changes the save makes. `inPlace` has directory replacements
// take their in-place road.
inline size_t killAtEveryChange(const std::function<void()>& prepare,
                                const std::function<void()>& save,
                                const std::function<void(size_t, bool)>& check,
                                bool inPlace = false) {
  constexpr size_t kMostChanges = 2000;  // a save that never ends fails the test
  for (size_t killAt = 0; killAt < kMostChanges; killAt++) {
    prepare();
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return 0;
    }
    if (child == 0) {
      size_t changes = 0;
      SaveTestHooks hooks;
      hooks.directoriesInPlace = inPlace;
      hooks.beforeChange = [&changes, killAt](const char*, const std::filesystem::path&) {
        if (changes++ == killAt) {
          ::kill(::getpid(), SIGKILL);
        }
      };
      setSaveTestHooks(hooks);
      try {
        save();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
      ADD_FAILURE() << "waitpid failed";
      return 0;
    }
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!killed && !finished) {
      ADD_FAILURE() << "the save failed in the child killed before change " << killAt;
      return 0;
    }
    SCOPED_TRACE("killed before change " + std::to_string(killAt));
    check(killAt, finished);
    if (finished) {
      return killAt;
    }
  }
  ADD_FAILURE() << "the save made more than " << kMostChanges << " changes";
  return kMostChanges;
}

// While alive, directory saves that replace a directory update it in place
// (`inPlace`), as where nothing can be made beside it.
class InPlaceSaves {
 public:
  explicit InPlaceSaves(bool inPlace = true) {
    SaveTestHooks hooks;
    hooks.directoriesInPlace = inPlace;
    setSaveTestHooks(hooks);
  }
  ~InPlaceSaves() { setSaveTestHooks({}); }
  InPlaceSaves(const InPlaceSaves&) = delete;
  InPlaceSaves& operator=(const InPlaceSaves&) = delete;
};

// What a load of the directory `path` says when an in-place save into it
// stopped half-way.
inline std::string interruptedMessage(const std::filesystem::path& path) {
  return "The save in the directory '" + path.string() +
         "' was interrupted before it finished: its entries may come from different saves. "
         "Save into it again.";
}

}  // namespace velmora::testing
