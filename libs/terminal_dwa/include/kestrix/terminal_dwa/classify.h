// Vocabulary partitions: which group of look-alike tokens a token belongs to.
//
// VocabPartitionDfa is a complete byte automaton with byte classes, compiled
// once from a pattern and then run without the pattern machinery: one class
// lookup and one table read per byte. The process-wide VocabPartitionSet is
// an ordered list of rules (built in, or from KESTRIX_VOCAB_PARTITION_REGEXES);
// a token belongs to the partition of the first rule that matches it whole.
// classify_vocab_char_type is the one entry point that files a token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/once_cell.h"
#include "kestrix/base/record.h"
#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/regex_algebra.h"

namespace kestrix::terminal_dwa {

// Partition automata stay below this many states; a larger pattern is an
// error rather than a growing table.
inline constexpr std::size_t kMaxVocabPartitionDfaStates = 65536;
// Work limit of the byte-mode pattern compile and of effective languages.
inline constexpr std::uint64_t kVocabPartitionRegexWorkLimit = 1000000;

struct VocabPartitionDfa {
  // Entry b is the class of byte b; every class below class_count occurs.
  std::array<std::uint8_t, 256> byte_to_class{};
  std::size_t class_count = 0;
  // states x class_count targets, row-major; complete.
  std::vector<std::uint32_t> transitions;
  // One per state; the state count is accepting.size().
  std::vector<bool> accepting;
  // One per state: some accepting state is reachable from it.
  std::vector<bool> can_reach_accepting;

  std::size_t num_states() const { return accepting.size(); }
  // A state index past the table counts as not accepting.
  bool is_accepting(std::uint32_t state) const { return state < accepting.size() && accepting[state]; }
  // Runs bytes from state 0; a table that does not cover a step rejects.
  bool accepts(std::span<const std::uint8_t> bytes) const;
  bool accepts(std::string_view bytes) const;

  // Byte mode: "." and negated classes are single bytes, "\xNN" is one byte.
  // "invalid partition regex {name}: {msg}" / "failed to compile partition
  // regex {name}: {msg}" and the compile_regex messages.
  static base::Result<VocabPartitionDfa> compile_byte_regex(std::string_view name, std::string_view regex);
  // UTF-8 mode: "." and classes stand for encoded scalar values.
  // "invalid UTF-8 slice regex {name}: {msg}" and the compile_regex messages.
  static base::Result<VocabPartitionDfa> compile_utf8_regex(std::string_view name, std::string_view regex);
  // Renumbers an already compiled automaton breadth first from its start
  // (classes in order, the smallest byte of a class standing for it):
  // "partition regex {} has invalid alphabet size {}", "partition regex {}
  // has empty byte class {}", "partition regex {} expanded beyond 65536 DFA
  // states".
  static base::Result<VocabPartitionDfa> compile_regex(std::string_view name, lexer::ByteClassDfa compiled);

  // True when finitely many strings are accepted (the empty language too).
  bool has_finite_language() const;

  // Saved form: byte_to_class (u64 length 256, bytes), class_count u64,
  // transitions (u64 count, u32 each), accepting and can_reach_accepting
  // (u64 count, one 0/1 byte each). Reading checks only the 256 ("expected
  // 256 byte classes, got {}") and the serialiser's own errors.
  void write_record(base::RecordWriter& w) const;
  static VocabPartitionDfa read_record(base::RecordReader& r);
  std::vector<std::uint8_t> to_record_bytes() const;
  static base::Result<VocabPartitionDfa> from_record_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const VocabPartitionDfa&, const VocabPartitionDfa&) = default;
};

struct VocabPartitionRule {
  std::string name;
  std::string regex;
  std::uint8_t id = 0;
  friend bool operator==(const VocabPartitionRule&, const VocabPartitionRule&) = default;
};

struct VocabPartitionLanguage {
  std::string name;
  std::string regex;
  // The regexes of every rule before this one, in rule order.
  std::vector<std::string> earlier_regexes;

  // regex AND NOT (earlier_1 OR earlier_2 ...), or regex alone.
  lexer::RegexTerm effective_ast() const;
  // Byte mode, work limit kVocabPartitionRegexWorkLimit: "invalid partition
  // regex {}: {}" for a pattern that does not parse, "failed to compile
  // partition regex {}: {}" for the compile.
  base::Result<lexer::ByteClassDfa> compile_effective_regex() const;
};

struct VocabPartitionSet {
  std::vector<VocabPartitionLanguage> languages;  // indexed by id
  std::vector<std::pair<std::uint8_t, VocabPartitionDfa>> rule_dfas;  // rule order
  std::vector<std::unique_ptr<base::OnceCell<std::shared_ptr<const VocabPartitionDfa>>>> effective_dfas;
  bool from_environment = false;

  std::size_t partition_count() const { return languages.size(); }

  // Builds a set from a rule list (1..=32 rules, ids dense from zero, each
  // once), compiling every rule in byte mode. The messages are the plain
  // ones; the process-wide set adds its initialisation prefix.
  static base::Result<VocabPartitionSet> build(const std::vector<VocabPartitionRule>& rules, bool from_environment);

  // The effective automaton of partition `index`, compiled on first request;
  // none for an index past the partitions. Stops with "failed to compile
  // effective vocabulary partition {}: {}".
  std::shared_ptr<const VocabPartitionDfa> effective_dfa(std::size_t index) const;
  std::string label(std::size_t index) const;
  // First accepting rule; stops with "regex vocabulary partitions are not
  // exhaustive for token bytes [..]" when none accepts.
  std::uint8_t classify_by_rules(std::span<const std::uint8_t> bytes) const;
};

// The nine built-in character-type rules, in rule order.
std::vector<VocabPartitionRule> builtin_vocab_partition_rules();
// Rules read from a value of KESTRIX_VOCAB_PARTITION_REGEXES (JSON array or
// lines), the rest rule appended.
base::Result<std::vector<VocabPartitionRule>> parse_vocab_partition_rules(std::string_view value);
// Reads the variable: nothing when unset or not valid UTF-8.
std::optional<base::Result<std::vector<VocabPartitionRule>>> custom_vocab_partition_rules();

// The set the process uses for a reading of the variable (nothing: the
// built-in rules); stops with "failed to initialize regex vocabulary
// partitions: {}".
VocabPartitionSet vocab_partition_set_from(const std::optional<base::Result<std::vector<VocabPartitionRule>>>& custom);
// The process-wide set, built on first use from the variable.
const VocabPartitionSet& vocab_partition_set();
std::string vocab_partition_label(std::size_t index);
std::shared_ptr<const VocabPartitionDfa> vocab_partition_effective_dfa(std::size_t index);

// ----- character types -----
// Read once per process from KESTRIX_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION.
bool structural_boundary_lexical_partition_enabled();
// A non-empty prefix of true/false/null, or one of them followed by ASCII
// letters and digits.
bool is_json_literal_collision(std::span<const std::uint8_t> bytes);
// A token without word characters: 0, 5 or 6.
std::uint8_t classify_nonalnum(std::span<const std::uint8_t> bytes);
// The built-in evaluator with the structural boundary switch given.
std::uint8_t eval_char_type_partition(std::span<const std::uint8_t> bytes, bool structural_boundary);
// The built-in evaluator with the process switch.
std::uint8_t fast_eval_char_type_regular_partition(std::span<const std::uint8_t> bytes);
// The partition id of a token under the process-wide rule set.
std::uint8_t classify_vocab_char_type(std::span<const std::uint8_t> bytes);

}  // namespace kestrix::terminal_dwa
