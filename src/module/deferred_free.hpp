#pragma once

// Large buffers freed off the thread that drops them. Returning a buffer of
// many megabytes to the system unmaps every page of it, which takes
// milliseconds on one thread while a parallel library's other threads wait
// for it; a helper thread does that work instead, beside the next parallel
// loop. Only when the library runs on more than one thread: on one thread
// the caller frees its own buffers, as usual.

#include <cstddef>

namespace velmora {

// Releases `block` (`bytes` long) through `release` (which must not throw):
// on a helper thread when the block is large and more than one thread is in
// use, here otherwise. A bounded number of bytes waits at any time; beyond
// it, or when no helper thread can be had, the block is released here.
void releaseLater(void* block, size_t bytes, void (*release)(void*) noexcept) noexcept;

// Blocks until every block handed to releaseLater so far is released.
void waitForDeferredReleases();

// The smallest block that releaseLater defers.
inline constexpr size_t kDeferredReleaseMinBytes = size_t{1} << 22;

}  // namespace velmora
