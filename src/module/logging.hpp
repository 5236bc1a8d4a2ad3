#pragma once

#include <cstdint>
#include <string>

// The program-wide logger "velmora". Until setup() has run once every call
// here does nothing. Messages are written as plain text: braces in them are
// not format fields.
namespace velmora::logging {

inline constexpr const char* kLoggerName = "velmora";
inline constexpr const char* kDefaultPattern = "[%Y-%m-%dT%T] [%l] | %v";

// (Re)configures the logger from scratch: sinks on standard error and/or the
// file `path` (appending), the level by name, the pattern and a periodic
// flush every flushIntervalSeconds (0: no periodic flush). Errors of the
// logging library are reported on standard error; setup never throws them.
void setup(bool logToStderr, const std::string& path, const std::string& level,
           const std::string& pattern, uint32_t flushIntervalSeconds);

// Whether a logger has been set up (and so whether a log call writes).
bool isConfigured();

void critical(const std::string& message);
void error(const std::string& message);
void warn(const std::string& message);
void info(const std::string& message);
void debug(const std::string& message);
void trace(const std::string& message);
void flush();

}  // namespace velmora::logging
