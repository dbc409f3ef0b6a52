// Environment settings.
//
// Every tunable of kestrix is an environment variable beginning KESTRIX_.
// Each variable keeps one parsing rule, and there is one reader per rule, so a
// variable is read in one line where it is used and its rule is visible
// there. Readers come in two forms:
//   - read on every call: call the reader directly;
//   - read once per process: wrap the call in env_once, which keeps the first
//     answer in a cell owned by that call site:
//       static const bool kTrace = base::env_once([] { return base::env_flag_enabled("KESTRIX_X"); });
//
// Reading the environment is serialised with a mutex. When the Python module
// runs work on threads that do not hold the interpreter lock, it first takes a
// snapshot of the environment (capture_environment_snapshot) and marks those
// threads as snapshot readers, so that Python changing os.environ meanwhile can
// never race with a getenv on a compile thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::base {

// The raw value, or nullopt when unset. A value that is not valid UTF-8
// counts as unset, as every parsing rule treats it.
std::optional<std::string> env_get(std::string_view name);

// Presence only: set to anything, even "" or "0", counts as on.
bool env_present(std::string_view name);

// Unset: the default. Set: off for "", "0", "no", "off" or "false" after
// trimming and folding ASCII case; on for every other value.
bool env_switch(std::string_view name, bool default_value);
inline bool env_flag_enabled(std::string_view name) { return env_switch(name, false); }
inline bool env_flag_enabled_by_default(std::string_view name) { return env_switch(name, true); }

// Strict switch: unset gives the default; "1"/"true"/"yes"/"on" and
// "0"/"false"/"no"/"off" (trimmed, ASCII case folded) give true and false; any
// other value stops with "invalid {}={}; expected one of 1/0, true/false,
// yes/no, or on/off".
bool env_flag(std::string_view name, bool default_value);

// True words: on exactly when the trimmed value is "1", "on", "yes" or
// "true". Most variables compare case-folded, some exactly.
enum class WordCase { Folded, Exact };
bool env_true_word(std::string_view name, WordCase word_case = WordCase::Folded);

// Off words: off when unset or set to "", "0" or "false"; on otherwise.
bool env_on_unless_off_word(std::string_view name);

// Decimal numbers: the value with surrounding white space removed and an
// optional leading '+' (and '-' for signed types); the default when unset or
// unparsable (empty, a lone sign, other characters, overflow).
std::uint64_t env_u64(std::string_view name, std::uint64_t default_value);
std::int64_t env_i64(std::string_view name, std::int64_t default_value);
double env_f64(std::string_view name, double default_value);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

// Per-partition selectors: unset selects nothing; "", "1" or "true" select
// every partition; "0" or "false" none; anything else is a comma-separated
// list of partition labels.
class PartitionSelector {
 public:
  enum class Mode { None, All, Listed };
  PartitionSelector() = default;
  PartitionSelector(Mode mode, std::vector<std::string> labels)
      : mode_(mode), labels_(std::move(labels)) {}

  bool selects(std::string_view label) const;
  Mode mode() const { return mode_; }
  const std::vector<std::string>& labels() const { return labels_; }

 private:
  Mode mode_ = Mode::None;
  std::vector<std::string> labels_;
};
PartitionSelector env_partition_selector(std::string_view name);

// Read-once cell: one per distinct lambda type, that is, per call site.
template <class F>
const auto& env_once(F read) {
  static const auto value = read();
  return value;
}

// Snapshot support for the Python boundary (see the file comment).
void capture_environment_snapshot();
class SnapshotEnvironmentScope {
 public:
  explicit SnapshotEnvironmentScope(bool use_snapshot = true);
  ~SnapshotEnvironmentScope();
  SnapshotEnvironmentScope(const SnapshotEnvironmentScope&) = delete;
  SnapshotEnvironmentScope& operator=(const SnapshotEnvironmentScope&) = delete;

 private:
  bool previous_;
};
// Whether the calling thread reads the snapshot rather than the live
// environment. Threads of kestrix's pools inherit the choice of the thread
// that started their work through the pool helpers.
bool thread_reads_environment_snapshot();

}  // namespace kestrix::base
