// Diagnostic log lines (errors, warnings and information) with a level and a target
// naming the module, e.g. "zorlet_store::backend::lmdb".
//
// The core installs no sink: lines are dropped unless a host sets one. The
// Python module sets a sink once at import that forwards to Python's logging.
// This is the one diagnostics channel of the store, besides `stderr_line`.
#pragma once

#include <string_view>

namespace zorlet_core::log {

enum class Level { Info, Warn, Error };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

void set_sink(Sink sink);
void emit(Level level, std::string_view target, std::string_view message);

inline void warn(std::string_view target, std::string_view message) { emit(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { emit(Level::Info, target, message); }
inline void error(std::string_view target, std::string_view message) { emit(Level::Error, target, message); }

// The standard-error lines of batch writes (a claim dropped from a batch, a
// batch transaction that fails). Their texts are part of the store's
// behaviour, so they go straight to standard error, one line each, from here.
void stderr_line(std::string_view line);

}  // namespace zorlet_core::log
