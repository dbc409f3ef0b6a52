#include "kestrix/base/env.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"

extern char** environ;

namespace kestrix::base {
namespace {

std::shared_mutex& env_mutex() {
  static std::shared_mutex m;
  return m;
}

// Guarded by env_mutex().
std::map<std::string, std::string, std::less<>>& snapshot() {
  static std::map<std::string, std::string, std::less<>> s;
  return s;
}

thread_local bool t_reads_snapshot = false;

std::optional<std::string> raw_get(std::string_view name) {
  const std::string key(name);
  if (t_reads_snapshot) {
    std::shared_lock lock(env_mutex());
    auto it = snapshot().find(key);
    if (it == snapshot().end()) return std::nullopt;
    return it->second;
  }
  std::unique_lock lock(env_mutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string normalised(std::string_view value) { return ascii_lower(trim_unicode_whitespace(value)); }

bool is_off_word(std::string_view v) {
  return v.empty() || v == "0" || v == "no" || v == "off" || v == "false";
}

template <class T>
std::optional<T> parse_integer(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  else if constexpr (std::is_signed_v<T>) {
    // from_chars takes '-' itself; a lone '-' fails below.
  }
  if (t.empty() || t.front() == '+') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
  auto v = raw_get(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool env_present(std::string_view name) { return raw_get(name).has_value(); }

bool env_switch(std::string_view name, bool default_value) {
  auto v = env_get(name);
  if (!v) return default_value;
  return !is_off_word(normalised(*v));
}

bool env_flag(std::string_view name, bool default_value) {
  auto v = env_get(name);
  if (!v) return default_value;
  const std::string n = normalised(*v);
  if (n == "1" || n == "true" || n == "yes" || n == "on") return true;
  if (n == "0" || n == "false" || n == "no" || n == "off") return false;
  stop("invalid " + std::string(name) + "=" + quote_debug(n) +
       "; expected one of 1/0, true/false, yes/no, or on/off");
}

bool env_true_word(std::string_view name, WordCase word_case) {
  auto v = env_get(name);
  if (!v) return false;
  std::string t(trim_unicode_whitespace(*v));
  if (word_case == WordCase::Folded) t = ascii_lower(t);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool env_on_unless_off_word(std::string_view name) {
  auto v = env_get(name);
  if (!v) return false;
  return !(v->empty() || *v == "0" || *v == "false");
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_integer<std::uint64_t>(text); }
std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }

std::uint64_t env_u64(std::string_view name, std::uint64_t default_value) {
  auto v = env_get(name);
  if (!v) return default_value;
  return parse_u64(*v).value_or(default_value);
}

std::int64_t env_i64(std::string_view name, std::int64_t default_value) {
  auto v = env_get(name);
  if (!v) return default_value;
  return parse_i64(*v).value_or(default_value);
}

double env_f64(std::string_view name, double default_value) {
  auto v = env_get(name);
  if (!v) return default_value;
  std::string_view t = trim_unicode_whitespace(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return default_value;
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size()) return default_value;
  return value;
}

bool PartitionSelector::selects(std::string_view label) const {
  switch (mode_) {
    case Mode::None: return false;
    case Mode::All: return true;
    case Mode::Listed:
      for (const auto& l : labels_) {
        if (l == label) return true;
      }
      return false;
  }
  return false;
}

PartitionSelector env_partition_selector(std::string_view name) {
  auto v = env_get(name);
  if (!v) return {};
  const std::string t(trim_unicode_whitespace(*v));
  const std::string lower = ascii_lower(t);
  if (lower.empty() || lower == "1" || lower == "true") return {PartitionSelector::Mode::All, {}};
  if (lower == "0" || lower == "false") return {};
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t comma = t.find(',', start);
    if (comma == std::string::npos) comma = t.size();
    std::string label(trim_unicode_whitespace(std::string_view(t).substr(start, comma - start)));
    if (!label.empty()) labels.push_back(std::move(label));
    start = comma + 1;
  }
  return {PartitionSelector::Mode::Listed, std::move(labels)};
}

void capture_environment_snapshot() {
  std::unique_lock lock(env_mutex());
  auto& s = snapshot();
  s.clear();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    s.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
}

SnapshotEnvironmentScope::SnapshotEnvironmentScope(bool use_snapshot) : previous_(t_reads_snapshot) {
  t_reads_snapshot = use_snapshot;
}
SnapshotEnvironmentScope::~SnapshotEnvironmentScope() { t_reads_snapshot = previous_; }

bool thread_reads_environment_snapshot() { return t_reads_snapshot; }

}  // namespace kestrix::base
