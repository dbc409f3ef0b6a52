// The build-event trace (see remainder_trace.h).
//
// Costs: with tracing off, one read of a function-local static. With it on,
// an open is one atomic increment, one thread-local update and one clock
// read; a close is one clock read, one small string and one locked append.
//
// Tricky: spans close in any order across threads, so events are sorted by
// (begin, id) only when printed; sessions nest, and only the close that
// takes the open-session count from 1 to 0 prints.
#include "runtime/dynamic_constraint/remainder_trace.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "kestrix/ds/u8set.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"

namespace kestrix::runtime::remainder_trace {

namespace {

struct TraceState {
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> active_sessions{0};
  std::mutex events_mutex;
  std::vector<Event> events;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Created once; never destroyed, so spans closing during process exit
// still find it.
TraceState* trace_state() {
  static TraceState* const state =
      trace_setting_enabled(base::env_get("KESTRIX_TRACE_BUILD_REMAINDER")) ? new TraceState() : nullptr;
  return state;
}

thread_local std::optional<std::uint64_t> tl_current_span;

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1);
  return number;
}

unsigned __int128 ns_since(const TraceState& s) {
  const auto d = std::chrono::steady_clock::now() - s.start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<unsigned __int128>(secs.count()) * 1000000000u + static_cast<unsigned __int128>(sub.count());
}

std::string optional_id(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

}  // namespace

bool trace_setting_enabled(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string word = base::ascii_lower(base::trim_unicode_whitespace(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool tracing_enabled() { return trace_state() != nullptr; }

std::optional<std::uint64_t> current_span_id() { return tl_current_span; }

Span::Span(const char* label, std::optional<std::uint64_t> explicit_parent) {
  TraceState* s = trace_state();
  if (!s) return;
  enabled_ = true;
  id_ = s->next_id.fetch_add(1);
  previous_ = tl_current_span;
  tl_current_span = id_;
  parent_ = explicit_parent ? explicit_parent : previous_;
  label_ = label;
  begin_ns_ = ns_since(*s);
}

Span::~Span() {
  if (!enabled_) return;
  TraceState* s = trace_state();
  if (!s) base::stop("enabled span has trace state");
  Event e;
  e.end_ns = ns_since(*s);
  tl_current_span = previous_;
  e.parent = parent_;
  e.label = label_;
  e.begin_ns = begin_ns_;
  e.thread_name = fmt::format("ThreadId({})", thread_number());
  e.id = id_;
  std::lock_guard lock(s->events_mutex);
  s->events.push_back(std::move(e));
}

Session::Session(const char* label) {
  if (TraceState* s = trace_state()) {
    s->active_sessions.fetch_add(1);
    counted_ = true;
  }
  span_.emplace(label);
}

Session::~Session() {
  span_.reset();
  if (!counted_) return;
  TraceState* s = trace_state();
  if (s->active_sessions.fetch_sub(1) != 1) return;
  std::vector<Event> events;
  {
    std::lock_guard lock(s->events_mutex);
    events.swap(s->events);
  }
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.begin_ns != b.begin_ns ? a.begin_ns < b.begin_ns : a.id < b.id; });
  const auto pid = static_cast<std::uint64_t>(::getpid());
  std::string text;
  for (const auto& e : events) {
    text += event_line(pid, e);
    text += '\n';
  }
  // One write, so lines of concurrent sessions do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string event_line(std::uint64_t pid, const Event& e) {
  return fmt::format("{} pid={} id={} parent={} native_thread={} rust_thread={} begin_ns={} end_ns={} label={}",
                     base::diag_prefix::kBuildEvent, pid, e.id, optional_id(e.parent), optional_id(e.native_thread),
                     e.thread_name, ds::u128_to_decimal(e.begin_ns), ds::u128_to_decimal(e.end_ns), e.label);
}

}  // namespace kestrix::runtime::remainder_trace
