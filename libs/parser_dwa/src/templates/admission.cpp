#include "kestrix/parser_dwa/templates/admission.h"

#include <algorithm>
#include <map>
#include <string>

#include "kestrix/parser_dwa/stack_labels.h"

namespace kestrix::parser_dwa::templates {

namespace {
using Row = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
}

base::Result<TemplateDomain> TemplateDomain::from_validated(const ValidatedTemplate& v) {
  const artifact::CommitTemplateDfas& t = v.dfas();
  const auto link = [](const std::vector<std::optional<std::uint32_t>>& links, std::size_t i) {
    return i < links.size() ? links[i] : std::nullopt;
  };
  // Live PUSH states reach an accepting PUSH state.
  std::vector<bool> live(t.push.states.size(), false);
  for (auto it = v.push_order().rbegin(); it != v.push_order().rend(); ++it) {
    const auto& s = t.push.states[*it];
    bool l = s.is_accepting;
    for (const auto& [x, target] : s.transitions) l = l || live[target];
    live[*it] = l;
  }
  const auto live_push = [&](std::optional<std::uint32_t> p) { return p && *p < live.size() && live[*p]; };
  // READ states: complete at once, or the labels whose every READ step
  // carries that same label to a completing state.
  std::vector<bool> completes(t.read.states.size(), false);
  std::vector<std::vector<std::uint32_t>> admitted(t.read.states.size());
  for (auto it = v.read_order().rbegin(); it != v.read_order().rend(); ++it) {
    const std::size_t r = *it;
    const auto& s = t.read.states[r];
    if (s.is_accepting || live_push(link(t.read_to_push, r))) {
      completes[r] = true;
      continue;
    }
    for (const auto& [x, target] : s.transitions) {
      const auto l = static_cast<std::uint32_t>(x);
      if (completes[target] || std::binary_search(admitted[target].begin(), admitted[target].end(), l)) {
        admitted[r].push_back(l);
      }
    }
  }
  TemplateDomain d;
  d.states_.push_back(DomainState{true, kDomainReject, 0, 0});
  std::vector<std::uint32_t> domain_of(t.pop.states.size(), kDomainReject);
  std::map<std::pair<std::uint32_t, Row>, std::uint32_t> interned;
  for (auto it = v.pop_order().rbegin(); it != v.pop_order().rend(); ++it) {
    const std::size_t s = *it;
    const auto& st = t.pop.states[s];
    const auto read = link(t.pop_to_read, s);
    if (st.is_accepting || live_push(link(t.pop_to_push, s)) || (read && *read < completes.size() && completes[*read])) {
      domain_of[s] = 0;
      continue;
    }
    std::uint32_t def = kDomainReject;
    if (auto dt = st.transitions.find(kDefaultLabel); dt != st.transitions.end()) def = domain_of[dt->second];
    std::map<std::uint32_t, std::uint32_t> row;
    for (const auto& [x, target] : st.transitions) {
      if (x == kDefaultLabel) continue;
      if (domain_of[target] != def) row[static_cast<std::uint32_t>(x)] = domain_of[target];
    }
    // A label the READ phase admits is admitted even when popping it leads
    // elsewhere (the split blocks such a label in the POP phase): the READ
    // entry wins, and when the default already admits, the label simply
    // follows the default.
    if (read && *read < admitted.size()) {
      for (std::uint32_t l : admitted[*read]) {
        if (def == 0) {
          row.erase(l);
        } else {
          row[l] = 0;
        }
      }
    }
    if (def == kDomainReject && row.empty()) continue;
    std::pair<std::uint32_t, Row> key{def, Row(row.begin(), row.end())};
    if (auto found = interned.find(key); found != interned.end()) {
      domain_of[s] = found->second;
      continue;
    }
    if (d.states_.size() >= kDomainReject) return base::err(std::string("template domain too large"));
    const auto id = static_cast<std::uint32_t>(d.states_.size());
    d.states_.push_back(DomainState{false, def, d.edges_.size(), key.second.size()});
    d.edges_.insert(d.edges_.end(), key.second.begin(), key.second.end());
    interned.emplace(std::move(key), id);
    domain_of[s] = id;
  }
  const std::uint32_t pop_start = t.pop.start_state;
  if (pop_start >= t.pop.states.size() || domain_of[pop_start] == kDomainReject) return TemplateDomain{};
  const std::uint32_t root = domain_of[pop_start];
  // Trim to what the root reaches.
  std::vector<bool> reach(d.states_.size(), false);
  std::vector<std::uint32_t> work{root};
  reach[root] = true;
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    const DomainState& ds = d.states_[s];
    const auto visit = [&](std::uint32_t x) {
      if (x != kDomainReject && !reach[x]) {
        reach[x] = true;
        work.push_back(x);
      }
    };
    visit(ds.default_target);
    for (std::size_t e = 0; e < ds.edge_count; ++e) visit(d.edges_[ds.first_edge + e].second);
  }
  if (std::all_of(reach.begin(), reach.end(), [](bool b) { return b; })) {
    d.start_ = root;
    return d;
  }
  std::vector<std::uint32_t> renumber(d.states_.size(), kDomainReject);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < reach.size(); ++i) {
    if (reach[i]) renumber[i] = next++;
  }
  const auto map_target = [&](std::uint32_t x) { return x == kDomainReject ? x : renumber[x]; };
  TemplateDomain trimmed;
  for (std::size_t i = 0; i < reach.size(); ++i) {
    if (!reach[i]) continue;
    const DomainState& ds = d.states_[i];
    trimmed.states_.push_back(
        DomainState{ds.accepts_prefix, map_target(ds.default_target), trimmed.edges_.size(), ds.edge_count});
    for (std::size_t e = 0; e < ds.edge_count; ++e) {
      const auto [l, target] = d.edges_[ds.first_edge + e];
      trimmed.edges_.emplace_back(l, map_target(target));
    }
  }
  trimmed.start_ = renumber[root];
  return trimmed;
}

base::Result<TemplateDomain> TemplateDomain::compile(const artifact::CommitTemplateDfas& tmpl) {
  auto v = ValidatedTemplate::create(tmpl);
  if (!v.ok()) return base::err(std::move(v).error());
  return from_validated(v.value());
}

std::uint32_t TemplateDomain::step(std::uint32_t state, std::uint32_t symbol) const {
  const DomainState& ds = states_[state];
  const auto begin = edges_.begin() + static_cast<std::ptrdiff_t>(ds.first_edge);
  const auto end = begin + static_cast<std::ptrdiff_t>(ds.edge_count);
  if (ds.edge_count <= 6) {
    for (auto it = begin; it != end; ++it) {
      if (it->first == symbol) return it->second;
    }
    return ds.default_target;
  }
  auto it = std::lower_bound(begin, end, symbol, [](const auto& e, std::uint32_t s) { return e.first < s; });
  return it != end && it->first == symbol ? it->second : ds.default_target;
}

TopAdmission TemplateDomain::outcome(std::uint32_t state) const {
  if (state >= states_.size()) return TopAdmission::Reject;
  return states_[state].accepts_prefix ? TopAdmission::Admit : TopAdmission::Undecided;
}

TopAdmission TemplateDomain::classify_top(std::uint32_t top) const {
  const TopAdmission here = outcome(start_);
  if (here != TopAdmission::Undecided) return here;
  return outcome(step(start_, top));
}

std::pair<TopAdmission, std::uint32_t> TemplateDomain::probe_top_first(std::span<const std::uint32_t> labels) const {
  std::uint32_t state = start_;
  TopAdmission o = outcome(state);
  for (std::size_t i = 0; o == TopAdmission::Undecided && i < labels.size(); ++i) {
    state = step(state, labels[i]);
    o = outcome(state);
  }
  return {o, state};
}

std::pair<TopAdmission, std::vector<std::pair<std::uint32_t, TopAdmission>>> TemplateDomain::top_admission_partition()
    const {
  const TopAdmission here = outcome(start_);
  if (here != TopAdmission::Undecided) return {here, {}};
  const DomainState& ds = states_[start_];
  const TopAdmission def = outcome(ds.default_target);
  std::vector<std::pair<std::uint32_t, TopAdmission>> differing;
  for (std::size_t e = 0; e < ds.edge_count; ++e) {
    const auto [l, target] = edges_[ds.first_edge + e];
    if (outcome(target) != def) differing.emplace_back(l, outcome(target));
  }
  return {def, std::move(differing)};
}

base::Result<weighted_automata::NWA> TemplateDomain::scoped_prefix_program(std::uint32_t offset, std::uint32_t width,
                                                                           bool require_top_symbol,
                                                                           PopLabelClasses& classes) const {
  if (static_cast<std::uint64_t>(offset) + width > classes.alphabet()) {
    return base::err(std::string("admission program component range overflow"));
  }
  if (states_.size() >= kDomainReject) return base::err(std::string("admission graph too large"));
  const auto n = static_cast<std::uint32_t>(states_.size());
  const weight::Weight full = weight::Weight::all();
  weighted_automata::NWA nwa;
  for (std::uint32_t i = 0; i <= n; ++i) nwa.add_state();
  for (std::uint32_t i = 0; i < n; ++i) {
    const DomainState& ds = states_[i];
    if (ds.accepts_prefix) {
      nwa.set_final_weight(i, full);
      continue;
    }
    std::vector<std::uint32_t> explicit_labels;
    for (std::size_t e = 0; e < ds.edge_count; ++e) {
      const auto [l, target] = edges_[ds.first_edge + e];
      if (l >= width) return base::err(std::string("admission literal outside its component"));
      nwa.add_transition(i, static_cast<std::int32_t>(l + offset), target == kDomainReject ? n : target, full);
      explicit_labels.push_back(l + offset);
    }
    if (ds.default_target != kDomainReject) {
      auto c = classes.intern_scoped_complement(offset, offset + width, explicit_labels);
      if (!c.ok()) return base::err(std::move(c).error());
      if (c.value()) nwa.add_transition(i, *c.value(), ds.default_target, full);
    }
  }
  nwa.start_states = {start_ == kDomainReject ? n : start_};
  if (require_top_symbol && start_ != kDomainReject && states_[start_].accepts_prefix) {
    const std::uint32_t entry = nwa.add_state();
    const std::vector<std::uint32_t> none;
    auto c = classes.intern_scoped_complement(offset, offset + width, none);
    if (!c.ok()) return base::err(std::move(c).error());
    if (c.value()) nwa.add_transition(entry, *c.value(), start_, full);
    nwa.start_states = {entry};
  }
  return nwa;
}

}  // namespace kestrix::parser_dwa::templates
