/*
 * Wraps a single spdlog logger registered by name: setup drops every registered logger, builds a
 * new one from the requested sinks and registers it. Each log call looks that logger up by name
 * and does nothing when none is registered, so calls made before setup, or after a setup that
 * failed midway, are lost silently.
 */
#include "module/logging.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

#include "module/outside_signals.hpp"
#include "module/version.hpp"

namespace velmora::logging {

namespace {

// Level names are compared case-sensitively; the library's display name
// "warning" is deliberately not among them.
std::optional<spdlog::level::level_enum> parseLevel(const std::string& level) {
  if (level == "trace") return spdlog::level::trace;
  if (level == "debug") return spdlog::level::debug;
  if (level == "info") return spdlog::level::info;
  if (level == "warn") return spdlog::level::warn;
  if (level == "err" || level == "error") return spdlog::level::err;
  if (level == "critical") return spdlog::level::critical;
  if (level == "off") return spdlog::level::off;
  return std::nullopt;
}

void write(spdlog::level::level_enum level, const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) {
    // The string_view overload writes the text as it is, with no format parsing.
    logger->log(level, spdlog::string_view_t(message.data(), message.size()));
  }
}

}  // namespace

void setup(bool logToStderr, const std::string& path, const std::string& level,
           const std::string& pattern, uint32_t flushIntervalSeconds) {
  try {
    if (auto existing = spdlog::get(kLoggerName)) {
      existing->flush();
    }
    // shutdown drops every registered logger and stops any periodic flusher, so registering the
    // same name again does not throw.
    spdlog::shutdown();

    std::vector<spdlog::sink_ptr> sinks;
    // With neither sink the logger is still registered and isConfigured is true, but messages go
    // nowhere.
    if (logToStderr) {
      sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
          spdlog::color_mode::automatic));
    }
    if (!path.empty()) {
      sinks.push_back(
          std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /* truncate= */ false));
    }

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    // Info until the requested level is known, so the unknown-level warning below and the version
    // line are written.
    logger->set_level(spdlog::level::info);
    // No level triggers a flush by itself; output reaches the sinks through the periodic flush,
    // flush() or a fresh setup.
    logger->flush_on(spdlog::level::off);

    spdlog::register_logger(logger);
    logger->set_pattern(pattern, spdlog::pattern_time_type::local);

    if (flushIntervalSeconds > 0) {
      // A new thread starts with its creator's signal mask, so the mask set while this guard lives
      // is the one the flushing thread keeps.
      const OutsideSignalsBlocked blocked;  // inherited by the flushing thread
      spdlog::flush_every(std::chrono::seconds(flushIntervalSeconds));
    }

    if (auto parsed = parseLevel(level)) {
      logger->set_level(*parsed);
    } else {
      logger->warn("Unknown log level '{}' for logger '{}'", level, kLoggerName);
    }

    logger->info("velmora {}", buildVersion());
  } catch (const spdlog::spdlog_ex& e) {
    std::cerr << "Failed to initialize logger: " << e.what() << std::endl;
  }
}

bool isConfigured() { return spdlog::get(kLoggerName) != nullptr; }

void critical(const std::string& message) { write(spdlog::level::critical, message); }
void error(const std::string& message) { write(spdlog::level::err, message); }
void warn(const std::string& message) { write(spdlog::level::warn, message); }
void info(const std::string& message) { write(spdlog::level::info, message); }
void debug(const std::string& message) { write(spdlog::level::debug, message); }
void trace(const std::string& message) { write(spdlog::level::trace, message); }

void flush() {
  if (auto logger = spdlog::get(kLoggerName)) {
    logger->flush();
  }
}

}  // namespace velmora::logging
