#pragma once
// Our stand-in for the system log. Core code "logs at error level" through here;
// the default sink writes one "Error: " line per message to standard error, and
// tests install their own sink to look at what was logged.
#include <functional>
#include <string>

namespace vez::log {

enum class level_t { error, info, debug };

using sink_t = std::function<void(level_t, std::string const&)>;

// Replaces the sink for the whole process; an empty function restores the default.
// Returns the previous sink so scoped overrides can put it back.
sink_t set_sink(sink_t sink);

void write(level_t level, std::string const& message);
void error(char const* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vez::log
