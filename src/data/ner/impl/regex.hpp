#pragma once

// Private to data/ner/: how the NER code compiles and runs its regular
// expressions.

#include <cstddef>
#include <exception>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::data::ner::impl {

// `expression` compiled with the ECMAScript grammar and no flags, in the
// classic "C" locale whatever the process locale, so \d, \w and \b are
// ASCII-only. Throws std::regex_error for an invalid expression.
std::regex compileEcmaScript(const std::string& expression);

// The standard matcher backtracks by recursion, one chain of frames per
// character a quantifier consumes, so a long enough input overflows any fixed
// stack. Runs body(context) on the calling thread when its stack has room for
// an input of `inputBytes` bytes, otherwise on a helper thread whose stack is
// sized for it (reserved, not committed, so only what the matcher touches
// costs memory). `body` must not throw. Throws std::runtime_error when no such
// thread can be made.
void runWithStackFor(size_t inputBytes, void (*body)(void*), void* context);

// runWithStackFor for a callable: returns what `body` returns and rethrows
// what it throws, on the caller's thread.

template <typename Body>
auto withStackFor(size_t inputBytes, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  struct Context {
    Body* body;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<Result>, int, std::optional<Result>> result;
  };
  Context context{&body, nullptr, {}};
  runWithStackFor(
      inputBytes,
      [](void* raw) {
        auto* ctx = static_cast<Context*>(raw);
        try {
          if constexpr (std::is_void_v<Result>) {
            (*ctx->body)();
          } else {
            ctx->result.emplace((*ctx->body)());
          }
        } catch (...) {
          ctx->error = std::current_exception();
        }
      },
      &context);
  if (context.error) {
    std::rethrow_exception(context.error);
  }
  if constexpr (!std::is_void_v<Result>) {
    return std::move(*context.result);
  }
}

}  // namespace velmora::data::ner::impl
