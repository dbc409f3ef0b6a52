// The saved form of a lexer DFA (binary record, and JSON read only).
//
// The wire records carry no epsilon field: epsilon lists travel as metadata
// states appended after the real states (each holding up to 253 targets of
// one source behind two marker pairs) and closed by a trailer state naming
// the real and metadata state counts. A DFA without epsilon edges therefore
// has exactly the shape of its states. 0xFFFFFFFF can never be a real target,
// so a trailer cannot be mistaken for a real state.
//
// Saved bytes are untrusted: besides decoding the metadata, the reader checks
// that every real transition target is a state, that rows are strictly
// ascending (the row reader) and that every group set is as long as the group
// table, so a loaded DFA never sends an index out of range.
#include <fmt/format.h>

#include "json_exact.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

namespace {

constexpr std::uint32_t kMetadataMarker = 0x45505345u;
constexpr std::uint32_t kTrailerMarker = 0x45505354u;
constexpr std::size_t kTargetsPerChunk = 253;
// A state record is at least three u64 counts plus two u64 lengths.
constexpr std::size_t kMinStateRecord = 40;

struct WireState {
  Transitions transitions;
  BitSet finalizers;
  BitSet futures;
};

WireState epsilon_wire_state(Transitions::Entries pairs) {
  return WireState{Transitions(std::move(pairs)), BitSet(0), BitSet(0)};
}

base::Result<void> check_writable(const std::vector<DFAState>& states) {
  for (const DFAState& st : states) {
    for (const auto& [b, t] : st.transitions) {
      if (t == kDeadTarget) return base::err("lexer DFA contains the reserved dead transition target");
    }
  }
  return {};
}

std::size_t metadata_state_count(const std::vector<DFAState>& states) {
  std::size_t m = 0;
  for (const DFAState& st : states) m += (st.epsilon_targets.size() + kTargetsPerChunk - 1) / kTargetsPerChunk;
  return m;
}

std::vector<WireState> epsilon_wire_states(const std::vector<DFAState>& states) {
  std::vector<WireState> out;
  for (std::size_t s = 0; s < states.size(); ++s) {
    const auto& eps = states[s].epsilon_targets;
    for (std::size_t at = 0; at < eps.size(); at += kTargetsPerChunk) {
      Transitions::Entries pairs{{0, kDeadTarget}, {1, kMetadataMarker}, {2, static_cast<std::uint32_t>(s)}};
      const std::size_t end = std::min(eps.size(), at + kTargetsPerChunk);
      for (std::size_t i = at; i < end; ++i) pairs.emplace_back(static_cast<std::uint8_t>(3 + (i - at)), eps[i]);
      out.push_back(epsilon_wire_state(std::move(pairs)));
    }
  }
  if (!out.empty()) {
    out.push_back(epsilon_wire_state({{0, kDeadTarget},
                                      {1, kTrailerMarker},
                                      {2, static_cast<std::uint32_t>(states.size())},
                                      {3, static_cast<std::uint32_t>(out.size())}}));
  }
  return out;
}

bool has_pair(const Transitions& row, std::uint8_t byte, std::uint32_t target) {
  const std::uint32_t* t = row.get(byte);
  return t != nullptr && *t == target;
}

bool sets_zero(const WireState& w) { return w.finalizers.is_zero() && w.futures.is_zero(); }

// Decodes the epsilon metadata and cuts the wire list to the real states.
base::Result<std::vector<std::vector<std::uint32_t>>> decode_epsilon_wire_states(std::vector<WireState>& wire) {
  std::vector<std::vector<std::uint32_t>> lists;
  if (wire.empty()) return lists;
  const WireState& trailer = wire.back();
  if (!has_pair(trailer.transitions, 0, kDeadTarget) || !has_pair(trailer.transitions, 1, kTrailerMarker)) {
    return lists;
  }
  if (!sets_zero(trailer) || trailer.transitions.size() != 4) {
    return base::err("malformed lexer epsilon metadata trailer");
  }
  const std::uint32_t* n_ptr = trailer.transitions.get(2);
  if (n_ptr == nullptr) return base::err("lexer epsilon metadata trailer omitted real-state count");
  const std::uint32_t* m_ptr = trailer.transitions.get(3);
  if (m_ptr == nullptr) return base::err("lexer epsilon metadata trailer omitted metadata-state count");
  const std::uint64_t n = *n_ptr, m = *m_ptr;
  if (m == 0 || wire.size() != n + m + 1) {
    return base::err("lexer epsilon metadata counts do not match serialized state count");
  }
  lists.resize(n);
  std::vector<std::vector<bool>> seen(n);
  for (std::size_t i = n; i < n + m; ++i) {
    const WireState& w = wire[i];
    if (!sets_zero(w) || w.transitions.size() <= 3 || !has_pair(w.transitions, 0, kDeadTarget) ||
        !has_pair(w.transitions, 1, kMetadataMarker)) {
      return base::err("malformed lexer epsilon metadata state");
    }
    const std::uint32_t* src = w.transitions.get(2);
    if (src == nullptr) return base::err("lexer epsilon metadata omitted source state");
    if (*src >= n) return base::err("lexer epsilon metadata source is out of range");
    auto& list = lists[*src];
    auto& marks = seen[*src];
    if (marks.empty()) marks.resize(n, false);
    for (std::size_t k = 3; k < w.transitions.size(); ++k) {
      const auto& [byte, t] = w.transitions.entries[k];
      if (byte != 3 + (k - 3)) return base::err("lexer epsilon metadata target slots are not contiguous");
      if (t >= n) return base::err("lexer epsilon metadata target is out of range");
      if (marks[t]) return base::err("lexer epsilon metadata contains a duplicate edge");
      marks[t] = true;
      list.push_back(t);
    }
  }
  wire.resize(n);
  return lists;
}

void write_wire_state(base::RecordWriter& w, const Transitions& row, const BitSet& fin, const BitSet& fut) {
  row.write_record(w);
  fin.write_record(w);
  fut.write_record(w);
}

}  // namespace

// Builds the DFA from decoded wire states and checks what the rest of the
// library relies on.
class DfaAccess {
 public:
  static base::Result<DFA> assemble(std::vector<WireState> wire, std::vector<U8Set> groups) {
    auto lists = decode_epsilon_wire_states(wire);
    if (!lists.ok()) return base::err(lists.error());
    DFA dfa;
    const std::size_t n = wire.size();
    dfa.states_.resize(n);
    for (std::size_t s = 0; s < n; ++s) {
      DFAState& st = dfa.states_[s];
      for (const auto& [b, t] : wire[s].transitions) {
        if (t >= n) {
          return base::err(fmt::format("lexer DFA transition target {} of state {} is out of range for {} states", t, s, n));
        }
      }
      if (wire[s].finalizers.len() != groups.size() || wire[s].futures.len() != groups.size()) {
        return base::err(fmt::format("lexer DFA state {} has group sets of length {} and {} for {} groups", s,
                                     wire[s].finalizers.len(), wire[s].futures.len(), groups.size()));
      }
      st.transitions = std::move(wire[s].transitions);
      st.finalizers = std::move(wire[s].finalizers);
      st.possible_future_group_ids = std::move(wire[s].futures);
      if (!lists->empty()) st.epsilon_targets = std::move((*lists)[s]);
    }
    dfa.group_id_to_u8set_ = std::move(groups);
    return dfa;
  }
};

base::Result<void> DFA::write_record(base::RecordWriter& w) const {
  auto ok = check_writable(states_);
  if (!ok.ok()) return ok;
  const std::vector<WireState> extra = epsilon_wire_states(states_);
  w.len(states_.size() + extra.size());
  for (const DFAState& st : states_) write_wire_state(w, st.transitions, st.finalizers, st.possible_future_group_ids);
  for (const WireState& st : extra) write_wire_state(w, st.transitions, st.finalizers, st.futures);
  w.len(group_id_to_u8set_.size());
  for (const U8Set& g : group_id_to_u8set_) g.write_record(w);
  return {};
}

base::Result<std::size_t> DFA::record_size() const {
  auto ok = check_writable(states_);
  if (!ok.ok()) return base::err(ok.error());
  auto state_size = [](std::size_t pairs, const BitSet& f, const BitSet& p) {
    return 40 + 5 * pairs + 8 * f.words().size() + 8 * p.words().size();
  };
  std::size_t size = 8 + 8 + 32 * group_id_to_u8set_.size();
  for (const DFAState& st : states_) {
    size += state_size(st.transitions.size(), st.finalizers, st.possible_future_group_ids);
  }
  const std::size_t m = metadata_state_count(states_);
  if (m > 0) {
    std::size_t targets = 0;
    for (const DFAState& st : states_) targets += st.epsilon_targets.size();
    // Each metadata state: 40 bytes plus three marker pairs and its targets.
    size += 40 * m + 15 * m + 5 * targets;
    size += 40 + 5 * 4;
  }
  return size;
}

base::Result<std::vector<std::uint8_t>> DFA::to_record_bytes() const {
  base::RecordWriter w;
  auto ok = write_record(w);
  if (!ok.ok()) return base::err(ok.error());
  return std::move(w).take();
}

DFA DFA::read_record(base::RecordReader& r) {
  const std::size_t count = r.count(kMinStateRecord);
  std::vector<WireState> wire;
  wire.reserve(count);
  for (std::size_t i = 0; i < count && r.ok(); ++i) {
    WireState st;
    st.transitions = Transitions::read_record(r);
    st.finalizers = BitSet::read_record(r);
    st.futures = BitSet::read_record(r);
    wire.push_back(std::move(st));
  }
  const std::size_t groups_count = r.count(32);
  std::vector<U8Set> groups;
  groups.reserve(groups_count);
  for (std::size_t i = 0; i < groups_count && r.ok(); ++i) groups.push_back(U8Set::read_record(r));
  if (!r.ok()) return DFA();
  auto dfa = DfaAccess::assemble(std::move(wire), std::move(groups));
  if (!dfa.ok()) {
    r.fail(dfa.error());
    return DFA();
  }
  return std::move(dfa).value();
}

base::Result<DFA> DFA::from_record_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader r(bytes);
  DFA dfa = read_record(r);
  auto done = r.finish();
  if (!done.ok()) return base::err(done.error());
  return dfa;
}

namespace {
// A field of a record-like JSON value: by name in an object, by position in
// an array (the field order of the record).
base::Result<const nlohmann::json*> json_field(const nlohmann::json& j, std::size_t pos, const char* name,
                                               std::string_view record, std::size_t fields) {
  if (j.is_object()) {
    auto it = j.find(name);
    if (it == j.end()) return base::err(fmt::format("missing field `{}`", name));
    return &*it;
  }
  if (j.is_array()) {
    if (j.size() != fields) {
      return base::err(fmt::format("invalid length {}, expected struct {} with {} elements", j.size(), record, fields));
    }
    return &j[pos];
  }
  return base::err(fmt::format("invalid type: {}, expected struct {}", detail::describe(j), record));
}
}  // namespace

base::Result<DFA> DFA::from_json(const nlohmann::json& j) {
  auto states = json_field(j, 0, "states", "DfaWire", 2);
  if (!states.ok()) return base::err(states.error());
  auto groups = json_field(j, 1, "group_id_to_u8set", "DfaWire", 2);
  if (!groups.ok()) return base::err(groups.error());
  if (!(*states)->is_array()) return base::err(fmt::format("invalid type: {}, expected a sequence", detail::describe(**states)));
  if (!(*groups)->is_array()) return base::err(fmt::format("invalid type: {}, expected a sequence", detail::describe(**groups)));
  std::vector<WireState> wire;
  for (const nlohmann::json& s : **states) {
    WireState st;
    auto tr = json_field(s, 0, "transitions", "DfaStateWire", 3);
    if (!tr.ok()) return base::err(tr.error());
    auto row = Transitions::from_json(**tr);
    if (!row.ok()) return base::err(row.error());
    st.transitions = std::move(row).value();
    auto fin = json_field(s, 1, "finalizers", "DfaStateWire", 3);
    if (!fin.ok()) return base::err(fin.error());
    auto fin_set = BitSet::from_json(**fin);
    if (!fin_set.ok()) return base::err(fin_set.error());
    st.finalizers = std::move(fin_set).value();
    auto fut = json_field(s, 2, "possible_future_group_ids", "DfaStateWire", 3);
    if (!fut.ok()) return base::err(fut.error());
    auto fut_set = BitSet::from_json(**fut);
    if (!fut_set.ok()) return base::err(fut_set.error());
    st.futures = std::move(fut_set).value();
    wire.push_back(std::move(st));
  }
  std::vector<U8Set> sets;
  for (const nlohmann::json& g : **groups) {
    auto set = detail::u8set_from_json_exact(g);
    if (!set.ok()) return base::err(set.error());
    sets.push_back(set.value());
  }
  return DfaAccess::assemble(std::move(wire), std::move(sets));
}

base::Result<DFA> DFA::from_json_text(std::string_view text) {
  auto tree = detail::parse_json_exact(text);
  if (!tree.ok()) return base::err(tree.error());
  return from_json(tree.value());
}

}  // namespace kestrix::lexer
