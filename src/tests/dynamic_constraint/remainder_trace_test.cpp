#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dynamic_constraint/remainder_trace.h"

namespace kestrix::runtime::remainder_trace {
namespace {

TEST(BuildTrace, SwitchWords) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {" Yes ", true}, {"TRUE", true}, {"on", true}, {"1", true},
      {"2", false},          {"", false},     {"no", false},  {"yes please", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_setting_enabled(c.value), c.on) << c.value.value_or("<unset>");
}

TEST(BuildTrace, EventLineShowsHyphensForAbsentIds) {
  Event e;
  e.label = "dynamic.core";
  e.begin_ns = static_cast<unsigned __int128>(1) << 70;  // past 64 bits
  e.end_ns = 5;
  e.thread_name = "ThreadId(3)";
  e.id = 4;
  EXPECT_EQ(event_line(42, e),
            "[kestrix-build-event] pid=42 id=4 parent=- native_thread=- rust_thread=ThreadId(3) "
            "begin_ns=1180591620717411303424 end_ns=5 label=dynamic.core");
  e.parent = 2;
  EXPECT_NE(event_line(42, e).find(" parent=2 native_thread=- "), std::string::npos);
}

struct Line {
  std::uint64_t id;
  std::string parent;
  std::string label;
};

std::vector<Line> parse(const std::string& text) {
  static const std::regex re(
      R"(\[kestrix-build-event\] pid=\d+ id=(\d+) parent=(\S+) native_thread=- rust_thread=ThreadId\(\d+\) begin_ns=\d+ end_ns=\d+ label=(\S+))");
  std::vector<Line> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(line, m, re)) out.push_back({std::stoull(m[1]), m[2], m[3]});
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Tracing is read once per process: this runs in a process of its own with
// KESTRIX_TRACE_BUILD_REMAINDER=" Yes " (see CMake), as its only test.
TEST(BuildTraceOn, OutermostSessionPrintsEverySpanInStartOrder) {
  if (!std::getenv("KESTRIX_TRACE_BUILD_REMAINDER")) GTEST_SKIP() << "needs KESTRIX_TRACE_BUILD_REMAINDER";
  ASSERT_TRUE(tracing_enabled());
  ::testing::internal::CaptureStderr();
  {
    Session outer("outer");
    EXPECT_EQ(outer.id(), 1u);  // the first span of the process
    { Span step("step"); }
    const auto parent = current_span_id();
    std::optional<std::uint64_t> worker_before, worker_after;
    std::thread worker([&] {
      worker_before = current_span_id();
      { Span w("worker", parent); }
      worker_after = current_span_id();
    });
    worker.join();
    EXPECT_FALSE(worker_before.has_value());
    EXPECT_FALSE(worker_after.has_value());
    {
      Session nested("nested");
      Span in_nested("in_nested");
    }
  }
  const std::string all = ::testing::internal::GetCapturedStderr();
  const auto lines = parse(all);
  ASSERT_EQ(lines.size(), 5u) << all;
  std::vector<std::string> labels;
  for (const auto& l : lines) labels.push_back(l.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"outer", "step", "worker", "nested", "in_nested"}));
  EXPECT_EQ(lines[0].parent, "-");
  EXPECT_EQ(lines[1].parent, "1");
  EXPECT_EQ(lines[2].parent, "1");  // the explicit parent, across threads
  EXPECT_EQ(lines[3].parent, "1");
  EXPECT_EQ(lines[4].parent, std::to_string(lines[3].id));
  // Nothing printed when the nested session closed: every line came once.
  EXPECT_EQ(all.find("label=outer"), all.rfind("label=outer"));
  EXPECT_EQ(all.find("label=in_nested"), all.rfind("label=in_nested"));
  EXPECT_FALSE(current_span_id().has_value());
}

}  // namespace
}  // namespace kestrix::runtime::remainder_trace
