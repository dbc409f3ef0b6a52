// The build-event trace: how long the named steps of a dynamic compile take,
// on which thread, and which step ran inside which.
//
// Off unless KESTRIX_TRACE_BUILD_REMAINDER (read once per process; trimmed,
// ASCII lower-cased: "1", "on", "yes" or "true") switches it on. Then every
// Span records its begin and end; when the outermost Session closes, every
// recorded span is printed to standard error in start order (begin time,
// then id), one "[kestrix-build-event] ..." line each. With tracing off a
// span costs one read of the once-initialised setting.
//
// Spans opened on a fork-join worker take the forking side's span as an
// explicit parent (capture current_span_id() before the fork); spans on the
// owning thread take the thread's current span.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::runtime::remainder_trace {

// The switch's rule on a raw value (none = unset).
bool trace_setting_enabled(const std::optional<std::string>& value);
// The process-wide setting (read once).
bool tracing_enabled();
// The calling thread's current span id, none outside every span.
std::optional<std::uint64_t> current_span_id();

class Span {
 public:
  explicit Span(const char* label, std::optional<std::uint64_t> explicit_parent = std::nullopt);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool enabled() const { return enabled_; }
  std::uint64_t id() const { return id_; }

 private:
  bool enabled_ = false;
  std::uint64_t id_ = 0;
  std::optional<std::uint64_t> parent_;
  std::optional<std::uint64_t> previous_;
  const char* label_ = "";
  unsigned __int128 begin_ns_ = 0;
};

class Session {
 public:
  explicit Session(const char* label);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint64_t id() const { return span_ ? span_->id() : 0; }

 private:
  bool counted_ = false;
  std::optional<Span> span_;
};

// One closed span, as printed.
struct Event {
  std::optional<std::uint64_t> parent;
  std::optional<std::uint64_t> native_thread;  // never filled
  std::string label;
  unsigned __int128 begin_ns = 0;
  unsigned __int128 end_ns = 0;
  std::string thread_name;
  std::uint64_t id = 0;
};

// The printed line of one event (without the line end).
std::string event_line(std::uint64_t pid, const Event& e);

}  // namespace kestrix::runtime::remainder_trace
