// Exact-subtraction lowering on the named grammar.
//
// When: a generator (the JSON Schema front end, behind its own switch) wants
// subtractions gone before the grammar reaches the lowering, which would
// otherwise write out the remaining alternatives at every site.
//
// How: collect every resolvable site (rule order, pre-order, operands of a
// resolved site not visited) and, per left rule, the distinct removal sets
// in order of first occurrence. An alternative's signature is the list of
// removal sets that contain it; equal signatures form one partition,
// numbered by smallest alternative. Over the P partitions lies a segment
// tree whose inner nodes are made on demand and shared; a removal set's
// result is the canonical cover of each maximal run of surviving
// partitions. Then every site is replaced by a reference to its result.
//
// Which alternatives a subtraction removes is decided by structural
// equality of canonical exact forms (exact_canonical.h), each right
// alternative removing at most the first remaining equal left alternative.
// The resolver holds copies of the bodies taken before any rewrite, so
// rewriting cannot change how a later site resolves.
//
// Cost: canonical forms of each left rule are computed once; generated rules
// grow with partitions plus, per removal set, O(log P) tree nodes.
// Determinism: left rules in byte-wise name order, everything else in rule
// and first-occurrence order; hash maps are only looked up.
#include "kestrix/grammar/exact_subtraction_pass.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exact_canonical.h"
#include "kestrix/base/guards.h"
#include "lowerer.h"

namespace kestrix::grammar {
namespace {

struct ResolvedSubtraction {
  std::string lhs;
  std::vector<std::size_t> removed;
};

class ExactSubtractionResolver {
 public:
  explicit ExactSubtractionResolver(const std::vector<NamedRule>& rules) {
    for (const auto& r : rules) {
      copies_[r.name] = r.expr;
      terminal_flags[r.name] = r.is_terminal;
    }
    for (const auto& [name, body] : copies_) rule_bodies[name] = &body;
  }

  std::unordered_map<std::string, const GrammarExpr*> rule_bodies;
  std::unordered_map<std::string, bool> terminal_flags;

  GResult<GrammarExpr> canonical_exact_expr(const GrammarExpr& e) {
    return canonical_exact_form(e, ExactRuleView{rule_bodies, terminal_flags, depth_});
  }

  GResult<std::vector<GrammarExpr>> exact_subtraction_alternatives(const GrammarExpr& e) {
    DepthGuard guard(depth_);
    if (guard.exceeded()) return gerr(depth_message());
    if (const auto* r = e.as<gx::Ref>()) {
      auto body = rule_bodies.find(r->name);
      if (body == rule_bodies.end())
        return gerr(fmt::format("unknown rule referenced in exact alternative subtraction: {}", r->name));
      return top_level_alternatives(*body->second);
    }
    if (const auto* g = e.as<gx::Group>()) return top_level_alternatives(*g->inner);
    if (const auto* c = e.as<gx::Choice>()) {
      std::vector<GrammarExpr> out;
      for (const auto& item : c->items) {
        auto part = exact_subtraction_alternatives(item);
        if (!part.ok()) return part;
        for (auto& x : part.value()) out.push_back(std::move(x));
      }
      return out;
    }
    return std::vector<GrammarExpr>{e};
  }

  // Nothing when `e` is not a site.
  GResult<std::optional<ResolvedSubtraction>> resolve_site(const GrammarExpr& e) {
    const auto* sub = e.as<gx::Subtract>();
    if (sub == nullptr) return std::optional<ResolvedSubtraction>{};
    const auto* ref = sub->left->strip_groups().as<gx::Ref>();
    if (ref == nullptr) return std::optional<ResolvedSubtraction>{};
    auto flag = terminal_flags.find(ref->name);
    if (flag == terminal_flags.end() || flag->second) return std::optional<ResolvedSubtraction>{};
    if (!rule_bodies.contains(ref->name))
      return gerr(fmt::format("unknown nonterminal referenced in exact alternative subtraction: {}", ref->name));
    auto left = left_canonical(ref->name);
    if (!left.ok()) return base::Err{std::move(left).error()};
    const std::vector<GrammarExpr>& canon = *left.value();
    auto rights = exact_subtraction_alternatives(*sub->right);
    if (!rights.ok()) return base::Err{std::move(rights).error()};
    std::vector<std::size_t> remaining(canon.size());
    for (std::size_t i = 0; i < canon.size(); ++i) remaining[i] = i;
    std::vector<std::size_t> removed;
    for (const auto& r : rights.value()) {
      auto c = canonical_exact_expr(r);
      if (!c.ok()) return base::Err{std::move(c).error()};
      for (auto it = remaining.begin(); it != remaining.end(); ++it) {
        if (canon[*it] == c.value()) {
          removed.push_back(*it);
          remaining.erase(it);
          break;
        }
      }
    }
    std::sort(removed.begin(), removed.end());
    return std::optional<ResolvedSubtraction>(ResolvedSubtraction{ref->name, std::move(removed)});
  }

 private:
  std::map<std::string, GrammarExpr> copies_;
  std::unordered_map<std::string, std::vector<GrammarExpr>> left_canon_;
  std::size_t depth_ = 0;

  GResult<const std::vector<GrammarExpr>*> left_canonical(const std::string& name) {
    if (auto it = left_canon_.find(name); it != left_canon_.end()) return &it->second;
    std::vector<GrammarExpr> out;
    for (const auto& alt : top_level_alternatives(*rule_bodies.at(name))) {
      auto c = canonical_exact_expr(alt);
      if (!c.ok()) return base::Err{std::move(c).error()};
      out.push_back(std::move(c).value());
    }
    return &left_canon_.emplace(name, std::move(out)).first->second;
  }
};

struct LhsCollection {
  std::vector<std::vector<std::size_t>> subsets;
  std::set<std::vector<std::size_t>> seen_subsets;
};

struct SiteCollector {
  std::uint64_t site_count = 0;
  std::map<std::string, LhsCollection> by_lhs;

  GResult<void> collect_expr(const GrammarExpr& root, ExactSubtractionResolver& resolver) {
    std::vector<const GrammarExpr*> stack{&root};
    while (!stack.empty()) {
      const GrammarExpr* e = stack.back();
      stack.pop_back();
      auto site = resolver.resolve_site(*e);
      if (!site.ok()) return base::Err{std::move(site).error()};
      if (site.value()) {
        ++site_count;
        LhsCollection& c = by_lhs[site.value()->lhs];
        if (c.seen_subsets.insert(site.value()->removed).second) c.subsets.push_back(site.value()->removed);
        continue;
      }
      const std::size_t mark = stack.size();
      for_each_child(*e, [&](const GrammarExpr* child) { stack.push_back(child); });
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
    return {};
  }
};

struct NameAllocator {
  std::unordered_set<std::string> used_names;
  std::unordered_map<std::string, std::uint64_t> counters;

  std::string alloc(const std::string& base) {
    std::uint64_t& counter = counters[base];
    while (true) {
      std::string candidate = counter == 0 ? base : fmt::format("{}_{}", base, counter);
      ++counter;
      if (used_names.insert(candidate).second) return candidate;
    }
  }
};

NamedRule helper_rule(std::string name, GrammarExpr body) { return NamedRule{std::move(name), std::move(body), false, true}; }

struct SegmentTreeBuilder {
  std::vector<std::string> leaf_names;
  std::string base_name;
  std::map<std::pair<std::size_t, std::size_t>, std::string> node_cache;
  std::uint64_t node_count = 0;

  std::string node_ref(std::size_t lo, std::size_t hi, NameAllocator& names, std::vector<NamedRule>& out) {
    if (hi - lo == 1) return leaf_names[lo];
    if (auto it = node_cache.find({lo, hi}); it != node_cache.end()) return it->second;
    const std::size_t mid = lo + (hi - lo) / 2;
    std::string left = node_ref(lo, mid, names, out);
    std::string right = node_ref(mid, hi, names, out);
    std::string name = names.alloc(fmt::format("__exact_sub_{}_tree", base_name));
    out.push_back(helper_rule(name, GrammarExpr::choice({GrammarExpr::ref(left), GrammarExpr::ref(right)})));
    node_cache.emplace(std::make_pair(lo, hi), name);
    ++node_count;
    return name;
  }
};

void collect_cover_refs(std::size_t qlo, std::size_t qhi, std::size_t lo, std::size_t hi, SegmentTreeBuilder& tree,
                        NameAllocator& names, std::vector<NamedRule>& out, std::vector<std::string>& refs) {
  if (hi <= qlo || qhi <= lo) return;
  if (qlo <= lo && hi <= qhi) {
    refs.push_back(tree.node_ref(lo, hi, names, out));
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  collect_cover_refs(qlo, qhi, lo, mid, tree, names, out, refs);
  collect_cover_refs(qlo, qhi, mid, hi, tree, names, out, refs);
}

using ResultNames = std::map<std::string, std::map<std::vector<std::size_t>, std::string>>;

void build_helpers_for_lhs(const std::string& lhs, const LhsCollection& collection,
                           ExactSubtractionResolver& resolver, NameAllocator& names, std::vector<NamedRule>& new_rules,
                           ResultNames& results, ExactSubtractionStats& stats) {
  auto body = resolver.rule_bodies.find(lhs);
  if (body == resolver.rule_bodies.end())
    base::fail_internal_invariant("lhs rule must exist while lowering exact subtractions");
  std::vector<GrammarExpr> alts = top_level_alternatives(*body->second);
  const std::string base = sanitize_name_component(lhs);

  // Partitions by signature, numbered by their smallest alternative.
  std::map<std::vector<std::size_t>, std::size_t> partition_of_signature;
  std::vector<std::vector<std::size_t>> partitions;
  for (std::size_t i = 0; i < alts.size(); ++i) {
    std::vector<std::size_t> signature;
    for (std::size_t j = 0; j < collection.subsets.size(); ++j) {
      const auto& s = collection.subsets[j];
      if (std::binary_search(s.begin(), s.end(), i)) signature.push_back(j);
    }
    auto [it, fresh] = partition_of_signature.emplace(std::move(signature), partitions.size());
    if (fresh) partitions.emplace_back();
    partitions[it->second].push_back(i);
  }

  SegmentTreeBuilder tree;
  tree.base_name = base;
  for (const auto& part : partitions) {
    std::string name = names.alloc(fmt::format("__exact_sub_{}_part", base));
    GrammarExpr rule_body;
    if (part.size() == 1) {
      rule_body = alts[part[0]];
    } else {
      std::vector<GrammarExpr> items;
      for (std::size_t a : part) items.push_back(alts[a]);
      rule_body = GrammarExpr::choice(std::move(items));
    }
    new_rules.push_back(helper_rule(name, std::move(rule_body)));
    tree.leaf_names.push_back(std::move(name));
  }

  const std::size_t P = partitions.size();
  for (const auto& subset : collection.subsets) {
    std::string name = names.alloc(fmt::format("__exact_sub_{}_result", base));
    std::vector<std::string> refs;
    std::size_t p = 0;
    auto survives = [&](std::size_t q) { return !std::binary_search(subset.begin(), subset.end(), partitions[q][0]); };
    while (p < P) {
      if (!survives(p)) {
        ++p;
        continue;
      }
      std::size_t end = p;
      while (end < P && survives(end)) ++end;
      collect_cover_refs(p, end, 0, P, tree, names, new_rules, refs);
      p = end;
    }
    GrammarExpr result_body;
    if (refs.empty()) {
      result_body = GrammarExpr::choice({});
    } else if (refs.size() == 1) {
      result_body = GrammarExpr::ref(refs[0]);
    } else {
      std::vector<GrammarExpr> items;
      for (auto& r : refs) items.push_back(GrammarExpr::ref(std::move(r)));
      result_body = GrammarExpr::choice(std::move(items));
    }
    new_rules.push_back(helper_rule(name, std::move(result_body)));
    results[lhs][subset] = std::move(name);
  }
  stats.partition_rules += P;
  stats.tree_rules += tree.node_count;
  stats.result_rules += collection.subsets.size();
}

// Mutable children, in the order of for_each_child.
template <class F>
void for_each_child_mut(GrammarExpr& e, F&& visit) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Group>) {
          visit(*v.inner);
        } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
          for (auto& c : v.items) visit(c);
        } else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
          visit(*v.left);
          visit(*v.right);
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          visit(*v.item);
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          for (auto& item : v.items) visit(item.expr);
          visit(*v.separator);
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          for (auto& sym : v.nfa->symbols) visit(sym);
        }
      },
      e.variant_mut());
}

GResult<void> rewrite_expr(GrammarExpr& root, bool enabled, ExactSubtractionResolver& resolver,
                           const ResultNames& results) {
  std::vector<GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    GrammarExpr* e = stack.back();
    stack.pop_back();
    if (enabled) {
      auto site = resolver.resolve_site(*e);
      if (!site.ok()) return base::Err{std::move(site).error()};
      if (site.value()) {
        auto by_lhs = results.find(site.value()->lhs);
        if (by_lhs != results.end()) {
          auto name = by_lhs->second.find(site.value()->removed);
          if (name != by_lhs->second.end()) {
            *e = GrammarExpr::ref(name->second);
            continue;
          }
        }
      }
    }
    for_each_child_mut(*e, [&](GrammarExpr& child) { stack.push_back(&child); });
  }
  return {};
}

}  // namespace

std::string sanitize_name_component(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  if (out.empty()) return "rule";
  return out;
}

GResult<ExactSubtractionStats> lower_exact_subtractions(NamedGrammar& grammar) {
  ExactSubtractionResolver resolver(grammar.rules);
  SiteCollector collector;
  for (const auto& rule : grammar.rules) {
    if (rule.is_terminal) continue;
    if (auto r = collector.collect_expr(rule.expr, resolver); !r.ok()) return base::Err{std::move(r).error()};
  }
  ExactSubtractionStats stats;
  if (collector.by_lhs.empty()) return stats;

  NameAllocator names;
  for (const auto& rule : grammar.rules) names.used_names.insert(rule.name);
  std::vector<NamedRule> new_rules;
  ResultNames results;
  for (const auto& [lhs, collection] : collector.by_lhs)
    build_helpers_for_lhs(lhs, collection, resolver, names, new_rules, results, stats);

  for (auto& rule : grammar.rules) {
    if (auto r = rewrite_expr(rule.expr, !rule.is_terminal, resolver, results); !r.ok())
      return base::Err{std::move(r).error()};
  }
  for (auto& r : new_rules) grammar.rules.push_back(std::move(r));
  stats.sites = collector.site_count;
  stats.lhs_rules = collector.by_lhs.size();
  return stats;
}

}  // namespace kestrix::grammar
