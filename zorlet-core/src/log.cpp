/*
 * Keeps one process-wide sink in an atomic pointer. emit drops lines while no sink is set, and
 * stderr_line writes to standard error directly.
 */
#include "zorlet_core/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zorlet_core::log {

namespace {
std::atomic<Sink> g_sink{nullptr};  // set once by the host at start-up
}

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

void emit(Level level, std::string_view target, std::string_view message) {
  // The acquire load pairs with the release store in set_sink.
  if (Sink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

void stderr_line(std::string_view line) {
  // The newline is added first so that each line goes out in a single fwrite.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace zorlet_core::log
