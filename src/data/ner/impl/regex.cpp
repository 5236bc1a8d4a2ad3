#include "data/ner/impl/regex.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <locale>
#include <stdexcept>

namespace velmora::data::ner::impl {

namespace {

// Measured on the expressions of this folder: about 0.3 KiB of stack per
// byte an unbounded quantifier consumes, about 1 KiB for expressions with
// captured alternatives inside a repetition. User-supplied validation
// patterns can nest deeper, hence the wide margin; only touched pages cost.
constexpr size_t kStackPerInputByte = 4096;
// Room for the matcher's fixed frames and whatever the body calls besides.
constexpr size_t kStackMargin = size_t{1} << 20;

size_t saturatingStackFor(size_t inputBytes) {
  constexpr size_t kMax = size_t{1} << 46;  // far inside the address space
  if (inputBytes > (kMax - kStackMargin) / kStackPerInputByte) {
    return kMax;
  }
  return kStackMargin + inputBytes * kStackPerInputByte;
}

// The lowest usable address of the calling thread's stack, or 0 when the
// thread library cannot tell (then every deep call moves to a helper).
uintptr_t stackLowEnd() {
  thread_local const uintptr_t low = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
      return uintptr_t{0};
    }
    void* address = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attributes, &address, &size);
    pthread_attr_destroy(&attributes);
    return rc == 0 ? reinterpret_cast<uintptr_t>(address) : uintptr_t{0};
  }();
  return low;
}

size_t stackLeft() {
  const uintptr_t low = stackLowEnd();
  int marker = 0;
  const auto here = reinterpret_cast<uintptr_t>(&marker);
  return (low == 0 || here <= low) ? 0 : here - low;
}

struct ThreadCall {
  void (*body)(void*);
  void* context;
};

void* runThreadCall(void* raw) {
  auto* call = static_cast<ThreadCall*>(raw);
  call->body(call->context);  // the body catches everything itself
  return nullptr;
}

}  // namespace

std::regex compileEcmaScript(const std::string& expression) {
  // The compiler descends recursively through the expression, so its stack
  // grows with the expression's length just as the matcher's grows with the
  // input's.
  return withStackFor(expression.size(), [&] {
    std::regex compiled;
    compiled.imbue(std::locale::classic());
    compiled.assign(expression, std::regex::ECMAScript);
    return compiled;
  });
}

void runWithStackFor(size_t inputBytes, void (*body)(void*), void* context) {
  const size_t needed = saturatingStackFor(inputBytes);
  if (stackLeft() >= needed) {
    body(context);
    return;
  }

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t stackSize = (needed + page - 1) / page * page;
  const size_t mappedSize = stackSize + page;  // one guard page below
  void* mapped = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) {
    throw std::runtime_error("Unable to reserve a stack of " + std::to_string(stackSize) +
                             " bytes to match a text of " + std::to_string(inputBytes) +
                             " bytes.");
  }
  mprotect(mapped, page, PROT_NONE);

  ThreadCall call{body, context};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, static_cast<char*>(mapped) + page, stackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, runThreadCall, &call);
  pthread_attr_destroy(&attributes);
  if (rc == 0) {
    pthread_join(thread, nullptr);
  }
  munmap(mapped, mappedSize);
  if (rc != 0) {
    throw std::runtime_error("Unable to start a thread to match a text of " +
                             std::to_string(inputBytes) + " bytes.");
  }
}

}  // namespace velmora::data::ner::impl
