// The partition rule set: reading the rules, compiling them, labels and the
// effective language of each partition.
//
// What it computes: an ordered rule list (nine built-in character-type
// rules, or rules from KESTRIX_VOCAB_PARTITION_REGEXES with a rest rule
// appended), one automaton per rule for first-match classification, and on
// request the effective automaton of a partition: its rule and not any
// earlier rule, so the effective languages are pairwise disjoint.
//
// When it applies: once per process, on the first question about partitions.
//
// What it costs: the rule automata are compiled eagerly (classification runs
// for every token); effective automata need complement and products of every
// earlier rule, so they are compiled only when asked for, each under the
// pattern work limit.
//
// What is tricky: the variable's two forms. A value that starts with "[" is
// JSON only when the next non-space character could start a JSON array
// element or close it; "[a-z]+" is a one-line pattern. The rest rule's id is
// the number of explicit rules, so ids stay dense.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::terminal_dwa {
namespace {

constexpr std::string_view kRegexesVar = "KESTRIX_VOCAB_PARTITION_REGEXES";
constexpr std::size_t kMaxExplicitRules = 31;
constexpr std::size_t kMaxPartitions = 32;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool reads_as_json(std::string_view t) {
  if (t.empty() || t.front() != '[') return false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (is_space(t[i])) continue;
    return t[i] == '"' || t[i] == '{' || t[i] == ']';
  }
  return false;
}

base::Result<std::vector<VocabPartitionRule>> json_rules(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return base::err(fmt::format("invalid {} JSON: {}", kRegexesVar, e.what()));
  }
  if (!value.is_array()) return base::err(fmt::format("{} must be a JSON array", kRegexesVar));
  std::vector<VocabPartitionRule> rules;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const nlohmann::json& item = value[i];
    VocabPartitionRule rule;
    rule.name = fmt::format("r{}", i);
    if (item.is_string()) {
      rule.regex = item.get<std::string>();
    } else if (item.is_object()) {
      const auto regex = item.find("regex");
      if (regex == item.end() || !regex->is_string()) {
        return base::err(fmt::format("{}[{}] object requires string field `regex`", kRegexesVar, i));
      }
      rule.regex = regex->get<std::string>();
      const auto name = item.find("name");
      if (name != item.end() && name->is_string()) rule.name = name->get<std::string>();
    } else {
      return base::err(fmt::format("{}[{}] must be a string or object", kRegexesVar, i));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<VocabPartitionRule> line_rules(std::string_view text) {
  std::vector<VocabPartitionRule> rules;
  while (true) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) {
      rules.push_back(VocabPartitionRule{fmt::format("r{}", rules.size()), std::string(line), 0});
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rules;
}

std::string bytes_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<VocabPartitionRule> builtin_vocab_partition_rules() {
  const std::string literal = "(?:t|tr|tru|true[A-Za-z0-9]*|f|fa|fal|fals|false[A-Za-z0-9]*|n|nu|nul|null[A-Za-z0-9]*)";
  return {
      {"p8", R"(\"[A-Za-z_][\x00-\xFF]*)", 8},
      {"p7", fmt::format(R"((?: {}|\[{}| -))", literal, literal), 7},
      {"p2", R"( ?[A-Za-z0-9_\x80-\xFF]*[A-Za-z_][A-Za-z0-9_\x80-\xFF]*)", 2},
      {"p3", R"( ?[0-9]+)", 3},
      {"p4", R"( ?[0-9\x80-\xFF]+)", 4},
      {"p6", R"((?:[^\"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{9,}|\n{9,}|:{9,}|\{{9,}| {9,}|,{9,}|\+{9,}|-{9,}))", 6},
      {"p5",
       R"((?:|[^\"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{1,8}|\n{1,8}|:{1,8}|\{{1,8}| {1,8}|,{1,8}|\+{2,8}|-{2,8}|[^A-Za-z0-9_+\-\x80-\xFF]))",
       5},
      {"p0", R"([^A-Za-z0-9_+\-\x80-\xFF]+)", 0},
      {"p1", R"([\x00-\xFF]*)", 1},
  };
}

base::Result<std::vector<VocabPartitionRule>> parse_vocab_partition_rules(std::string_view value) {
  const std::string_view text = trim(value);
  std::vector<VocabPartitionRule> rules;
  if (reads_as_json(text)) {
    auto parsed = json_rules(text);
    if (!parsed.ok()) return parsed;
    rules = std::move(parsed).value();
  } else {
    rules = line_rules(text);
  }
  if (rules.size() > kMaxExplicitRules) {
    return base::err(fmt::format(
        "{} supports at most 31 explicit rules; one slot is reserved for the implicit rest partition", kRegexesVar));
  }
  for (std::size_t i = 0; i < rules.size(); ++i) rules[i].id = static_cast<std::uint8_t>(i);
  rules.push_back(VocabPartitionRule{"rest", "(?s:.)*", static_cast<std::uint8_t>(rules.size())});
  return rules;
}

std::optional<base::Result<std::vector<VocabPartitionRule>>> custom_vocab_partition_rules() {
  const std::optional<std::string> value = base::env_get(kRegexesVar);
  if (!value) return std::nullopt;
  return parse_vocab_partition_rules(*value);
}

base::Result<VocabPartitionSet> VocabPartitionSet::build(const std::vector<VocabPartitionRule>& rules,
                                                         bool from_environment) {
  if (rules.empty() || rules.size() > kMaxPartitions) {
    return base::err(fmt::format("vocabulary partition rule count must be in 1..=32, got {}", rules.size()));
  }
  std::size_t max_id = 0;
  for (const auto& r : rules) max_id = std::max<std::size_t>(max_id, r.id);
  if (max_id + 1 != rules.size()) return base::err("vocabulary partition ids must be dense from zero");
  VocabPartitionSet set;
  set.from_environment = from_environment;
  std::vector<std::optional<VocabPartitionLanguage>> by_id(rules.size());
  std::vector<std::string> earlier;
  for (const auto& rule : rules) {
    auto dfa = VocabPartitionDfa::compile_byte_regex(rule.name, rule.regex);
    if (!dfa.ok()) return base::err(dfa.error());
    if (by_id[rule.id]) return base::err(fmt::format("duplicate vocabulary partition id {}", rule.id));
    by_id[rule.id] = VocabPartitionLanguage{rule.name, rule.regex, earlier};
    earlier.push_back(rule.regex);
    set.rule_dfas.emplace_back(rule.id, std::move(dfa).value());
  }
  for (std::size_t id = 0; id < by_id.size(); ++id) {
    if (!by_id[id]) return base::err(fmt::format("missing vocabulary partition id {}", id));
    set.languages.push_back(std::move(*by_id[id]));
    set.effective_dfas.push_back(std::make_unique<base::OnceCell<std::shared_ptr<const VocabPartitionDfa>>>());
  }
  return set;
}

lexer::RegexTerm VocabPartitionLanguage::effective_ast() const {
  if (earlier_regexes.empty()) return lexer::RegexTerm::pattern_text(regex);
  std::vector<lexer::RegexTerm> earlier;
  earlier.reserve(earlier_regexes.size());
  for (const auto& r : earlier_regexes) earlier.push_back(lexer::RegexTerm::pattern_text(r));
  return lexer::RegexTerm::all_of(
      {lexer::RegexTerm::pattern_text(regex), lexer::RegexTerm::negation(lexer::RegexTerm::any_of(std::move(earlier)))});
}

base::Result<lexer::ByteClassDfa> VocabPartitionLanguage::compile_effective_regex() const {
  // Parse every pattern first so that a bad text is reported as such, apart
  // from running out of work while combining them.
  auto check = [&](const std::string& text) -> base::Result<void> {
    auto parsed = lexer::parse_term_pattern(text, /*utf8=*/false);
    if (!parsed.ok()) return base::err(fmt::format("invalid partition regex {}: {}", name, parsed.error()));
    return {};
  };
  if (auto r = check(regex); !r.ok()) return base::err(r.error());
  for (const auto& e : earlier_regexes) {
    if (auto r = check(e); !r.ok()) return base::err(r.error());
  }
  lexer::AlgebraBudget budget{kVocabPartitionRegexWorkLimit};
  auto compiled = lexer::compile_regex_term(effective_ast(), /*utf8=*/false, budget);
  if (!compiled.ok()) return base::err(fmt::format("failed to compile partition regex {}: {}", name, compiled.error()));
  return compiled;
}

std::shared_ptr<const VocabPartitionDfa> VocabPartitionSet::effective_dfa(std::size_t index) const {
  if (index >= languages.size() || index >= effective_dfas.size()) return nullptr;
  const VocabPartitionLanguage& lang = languages[index];
  return effective_dfas[index]->get_or_init([&]() -> std::shared_ptr<const VocabPartitionDfa> {
    auto compiled = lang.compile_effective_regex();
    if (!compiled.ok()) {
      base::stop(fmt::format("failed to compile effective vocabulary partition {}: {}", lang.name, compiled.error()));
    }
    auto dfa = VocabPartitionDfa::compile_regex(lang.name, std::move(compiled).value());
    if (!dfa.ok()) {
      base::stop(fmt::format("failed to compile effective vocabulary partition {}: {}", lang.name, dfa.error()));
    }
    return std::make_shared<const VocabPartitionDfa>(std::move(dfa).value());
  });
}

std::string VocabPartitionSet::label(std::size_t index) const {
  if (!from_environment) return index < languages.size() ? languages[index].name : fmt::format("p{}", index);
  return fmt::format("rx{}:{}", index, index < languages.size() ? languages[index].name : std::string("unknown"));
}

std::uint8_t VocabPartitionSet::classify_by_rules(std::span<const std::uint8_t> bytes) const {
  for (const auto& [id, dfa] : rule_dfas) {
    if (dfa.accepts(bytes)) return id;
  }
  base::stop(fmt::format("regex vocabulary partitions are not exhaustive for token bytes {}", bytes_list(bytes)));
}

VocabPartitionSet vocab_partition_set_from(const std::optional<base::Result<std::vector<VocabPartitionRule>>>& custom) {
  auto fail = [](const std::string& msg) -> VocabPartitionSet {
    base::stop(fmt::format("failed to initialize regex vocabulary partitions: {}", msg));
  };
  if (custom && !custom->ok()) return fail(custom->error());
  auto set = custom ? VocabPartitionSet::build(custom->value(), true)
                    : VocabPartitionSet::build(builtin_vocab_partition_rules(), false);
  if (!set.ok()) return fail(set.error());
  return std::move(set).value();
}

const VocabPartitionSet& vocab_partition_set() {
  static base::OnceCell<VocabPartitionSet> cell;
  return cell.get_or_init([] { return vocab_partition_set_from(custom_vocab_partition_rules()); });
}

std::string vocab_partition_label(std::size_t index) { return vocab_partition_set().label(index); }

std::shared_ptr<const VocabPartitionDfa> vocab_partition_effective_dfa(std::size_t index) {
  return vocab_partition_set().effective_dfa(index);
}

}  // namespace kestrix::terminal_dwa
