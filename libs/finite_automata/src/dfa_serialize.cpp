// The saved forms of the DFA: the binary record and JSON.
//
// Saved DFAs come from artifacts on disk and are untrusted. The readers check
// every count against the remaining input before allocating, refuse a target
// or start state at or past the state count, and (binary form) refuse labels
// that are not strictly ascending, since the writer always emits them sorted
// and a repeated label would silently drop a transition. A DFA that a reader
// returns can therefore be walked without range checks.
#include <charconv>
#include <fmt/format.h>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/dfa_json.h"

namespace kestrix::finite_automata {

namespace {

// Bytes of the smallest encodings, which bound the counts a reader accepts:
// a state is a flag byte and a u64 transition count; a transition an i32
// label and a u32 target.
constexpr std::size_t kMinStateBytes = 1 + 8;
constexpr std::size_t kTransitionBytes = 4 + 4;

std::string target_out_of_range(std::size_t state, std::int32_t label, std::uint32_t target, std::size_t n) {
  return fmt::format("DFA state {} has a transition on label {} to state {}, but the DFA has {} states", state,
                     label, target, n);
}

std::string start_out_of_range(std::uint32_t start, std::size_t n) {
  return fmt::format("DFA start state {} is out of range for {} states", start, n);
}

}  // namespace

void write_dfa(base::RecordWriter& out, const DFA& dfa) {
  out.len(dfa.states.size());
  for (const DFAState& state : dfa.states) {
    out.boolean(state.is_accepting);
    out.len(state.transitions.size());
    for (const auto& [label, target] : state.transitions) {
      out.i32(label);
      out.u32(target);
    }
  }
  out.u32(dfa.start_state);
}

std::vector<std::uint8_t> dfa_to_bytes(const DFA& dfa) {
  base::RecordWriter out;
  write_dfa(out, dfa);
  return std::move(out).take();
}

DFA read_dfa(base::RecordReader& in) {
  const std::size_t num_states = in.count(kMinStateBytes);
  // State ids are u32; a larger count could only come from a forged record.
  if (in.ok() && num_states > 0xFFFFFFFFu) {
    in.fail(fmt::format("DFA state count {} does not fit u32 state ids", num_states));
  }
  if (!in.ok()) return DFA::empty();
  DFA dfa = DFA::empty();
  dfa.states.reserve(num_states);
  for (std::size_t s = 0; s < num_states; ++s) {
    DFAState& state = dfa.states.emplace_back();
    state.is_accepting = in.boolean();
    const std::size_t num_transitions = in.count(kTransitionBytes);
    for (std::size_t i = 0; i < num_transitions && in.ok(); ++i) {
      const std::int32_t label = in.i32();
      const std::uint32_t target = in.u32();
      if (!in.ok()) break;
      if (!state.transitions.empty() && label <= state.transitions.rbegin()->first) {
        in.fail(fmt::format("DFA state {} lists label {} after label {}; labels must be strictly ascending", s,
                            label, state.transitions.rbegin()->first));
        break;
      }
      if (target >= num_states) {
        in.fail(target_out_of_range(s, label, target, num_states));
        break;
      }
      state.transitions.emplace_hint(state.transitions.end(), label, target);
    }
    if (!in.ok()) return DFA::empty();
  }
  dfa.start_state = in.u32();
  if (in.ok() && dfa.start_state >= num_states) in.fail(start_out_of_range(dfa.start_state, num_states));
  if (!in.ok()) return DFA::empty();
  return dfa;
}

base::Result<DFA> dfa_from_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader in(bytes);
  DFA dfa = read_dfa(in);
  if (auto done = in.finish(); !done.ok()) return base::err(done.error());
  return dfa;
}

nlohmann::ordered_json dfa_to_json(const DFA& dfa) {
  nlohmann::ordered_json states = nlohmann::ordered_json::array();
  for (const DFAState& state : dfa.states) {
    nlohmann::ordered_json transitions = nlohmann::ordered_json::object();
    for (const auto& [label, target] : state.transitions) transitions[std::to_string(label)] = target;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["is_accepting"] = state.is_accepting;
    entry["transitions"] = std::move(transitions);
    states.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["states"] = std::move(states);
  out["start_state"] = dfa.start_state;
  return out;
}

namespace {

// A label key must be the canonical decimal form of an i32 ("-3", "0", "17"),
// the only form the writer produces.
bool parse_label(const std::string& text, std::int32_t& label) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, label);
  return ec == std::errc() && ptr == end && std::to_string(label) == text;
}

bool parse_u32(const nlohmann::ordered_json& value, std::uint32_t& out) {
  if (!value.is_number_unsigned()) return false;
  const auto v = value.get<std::uint64_t>();
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

base::Result<DFA> dfa_from_json(const nlohmann::ordered_json& json) {
  if (!json.is_object() || !json.contains("states") || !json.contains("start_state")) {
    return base::err("DFA JSON must be an object with the keys \"states\" and \"start_state\"");
  }
  const auto& states = json["states"];
  if (!states.is_array()) return base::err("DFA JSON \"states\" must be an array");
  DFA dfa = DFA::empty();
  const std::size_t num_states = states.size();
  dfa.states.reserve(num_states);
  for (std::size_t s = 0; s < num_states; ++s) {
    const auto& entry = states[s];
    if (!entry.is_object() || !entry.contains("is_accepting") || !entry.contains("transitions") ||
        !entry["is_accepting"].is_boolean() || !entry["transitions"].is_object()) {
      return base::err(fmt::format(
          "DFA JSON state {} must be an object with a boolean \"is_accepting\" and an object \"transitions\"", s));
    }
    DFAState& state = dfa.states.emplace_back();
    state.is_accepting = entry["is_accepting"].get<bool>();
    for (const auto& [key, value] : entry["transitions"].items()) {
      std::int32_t label = 0;
      if (!parse_label(key, label)) {
        return base::err(fmt::format("DFA JSON state {} has label \"{}\", which is not a decimal i32", s, key));
      }
      std::uint32_t target = 0;
      if (!parse_u32(value, target)) {
        return base::err(fmt::format("DFA JSON state {} label {} has a target that is not a u32", s, label));
      }
      if (target >= num_states) return base::err(target_out_of_range(s, label, target, num_states));
      if (!state.transitions.emplace(label, target).second) {
        return base::err(fmt::format("DFA JSON state {} lists label {} twice", s, label));
      }
    }
  }
  if (!parse_u32(json["start_state"], dfa.start_state)) return base::err("DFA JSON \"start_state\" must be a u32");
  if (dfa.start_state >= num_states) return base::err(start_out_of_range(dfa.start_state, num_states));
  return dfa;
}

}  // namespace kestrix::finite_automata
