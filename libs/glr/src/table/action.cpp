// Parse actions: hashing, debug text and the binary record layout.
//
// The record layout is part of every saved table, so the field order here is
// fixed: a u32 variant tag, then the payload in declaration order, lists as a
// u64 count followed by the elements. Readers never allocate from a count the
// remaining bytes cannot hold (RecordReader::count with the smallest encoded
// element size).
#include "kestrix/glr/table/action.h"

#include <fmt/format.h>

namespace kestrix::glr::table {
namespace {

template <class T, class F>
std::string debug_list(const std::vector<T>& v, F&& item) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += item(v[i]);
  }
  out += "]";
  return out;
}

std::string debug_u32s(const std::vector<std::uint32_t>& v) {
  return debug_list(v, [](std::uint32_t x) { return std::to_string(x); });
}

void write_u32s(base::RecordWriter& w, const std::vector<std::uint32_t>& v) {
  w.len(v.size());
  for (std::uint32_t x : v) w.u32(x);
}

std::vector<std::uint32_t> read_u32s(base::RecordReader& r) {
  const std::size_t n = r.count(4);
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.u32());
  return out;
}

void hash_u32s(base::WordHasher& h, const std::vector<std::uint32_t>& v) {
  h.add(v.size());
  for (std::uint32_t x : v) h.add(x);
}

StackShift read_stack_shift(base::RecordReader& r) {
  StackShift s;
  s.pop = r.u32();
  s.pushes = read_u32s(r);
  return s;
}

GuardedStackShift read_guarded(base::RecordReader& r) {
  GuardedStackShift g;
  const std::size_t ng = r.count(12);
  g.guards.reserve(ng);
  for (std::size_t i = 0; i < ng && r.ok(); ++i) {
    StackShiftGuard guard;
    guard.pop = r.u32();
    guard.states = read_u32s(r);
    g.guards.push_back(std::move(guard));
  }
  g.pop = r.u32();
  g.pushes = read_u32s(r);
  return g;
}

std::size_t guarded_size(const GuardedStackShift& g) {
  std::size_t n = 8 + 12 + 4 * g.pushes.size();
  for (const auto& guard : g.guards) n += 12 + 4 * guard.states.size();
  return n;
}

}  // namespace

std::string debug_stack_shift(const StackShift& s) {
  return fmt::format("StackShift {{ pop: {}, pushes: {} }}", s.pop, debug_u32s(s.pushes));
}

std::string debug_guarded_stack_shift(const GuardedStackShift& s) {
  const std::string guards = debug_list(s.guards, [](const StackShiftGuard& g) {
    return fmt::format("StackShiftGuard {{ pop: {}, states: {} }}", g.pop, debug_u32s(g.states));
  });
  return fmt::format("GuardedStackShift {{ guards: {}, pop: {}, pushes: {} }}", guards, s.pop,
                     debug_u32s(s.pushes));
}

void Action::hash_into(base::WordHasher& h) const {
  h.add(static_cast<std::uint64_t>(v_.index()));
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, act::Shift>) {
          h.add(a.target).add(a.replace ? 1 : 0);
        } else if constexpr (std::is_same_v<T, act::StackShifts>) {
          h.add(a.effects.size());
          for (const auto& e : a.effects) {
            h.add(e.pop);
            hash_u32s(h, e.pushes);
          }
        } else if constexpr (std::is_same_v<T, act::GuardedStackShifts>) {
          h.add(a.effects.size());
          for (const auto& e : a.effects) {
            h.add(e.guards.size());
            for (const auto& g : e.guards) {
              h.add(g.pop);
              hash_u32s(h, g.states);
            }
            h.add(e.pop);
            hash_u32s(h, e.pushes);
          }
        } else if constexpr (std::is_same_v<T, act::Reduce>) {
          h.add(a.nonterminal).add(a.length);
        } else if constexpr (std::is_same_v<T, act::Split>) {
          h.add(a.shift ? 1 : 0);
          if (a.shift) h.add(a.shift->first).add(a.shift->second ? 1 : 0);
          h.add(a.reduces.size());
          for (const auto& [nt, len] : a.reduces) h.add(nt).add(len);
          h.add(a.accept ? 1 : 0);
        } else if constexpr (std::is_same_v<T, act::ReplaceShifts>) {
          if (a.states) {
            hash_u32s(h, *a.states);
          } else {
            h.add(0);
          }
        }
      },
      v_);
}

std::string Action::debug() const {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, act::Shift>) {
          return fmt::format("Shift({}, {})", a.target, a.replace);
        } else if constexpr (std::is_same_v<T, act::StackShifts>) {
          return "StackShifts(" + debug_list(a.effects, debug_stack_shift) + ")";
        } else if constexpr (std::is_same_v<T, act::GuardedStackShifts>) {
          return "GuardedStackShifts(" + debug_list(a.effects, debug_guarded_stack_shift) + ")";
        } else if constexpr (std::is_same_v<T, act::Reduce>) {
          return fmt::format("Reduce({}, {})", a.nonterminal, a.length);
        } else if constexpr (std::is_same_v<T, act::Split>) {
          const std::string shift =
              a.shift ? fmt::format("Some(({}, {}))", a.shift->first, a.shift->second) : std::string("None");
          const std::string reduces =
              debug_list(a.reduces, [](const ReduceEntry& e) { return fmt::format("({}, {})", e.first, e.second); });
          return fmt::format("Split {{ shift: {}, reduces: {}, accept: {} }}", shift, reduces, a.accept);
        } else if constexpr (std::is_same_v<T, act::Accept>) {
          return "Accept";
        } else if constexpr (std::is_same_v<T, act::ReplaceShifts>) {
          return "ReplaceShifts(" + (a.states ? debug_u32s(*a.states) : std::string("[]")) + ")";
        } else {
          return "Skip";
        }
      },
      v_);
}

void Action::write_record(base::RecordWriter& w) const {
  w.variant(static_cast<std::uint32_t>(v_.index()));
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, act::Shift>) {
          w.u32(a.target);
          w.boolean(a.replace);
        } else if constexpr (std::is_same_v<T, act::StackShifts>) {
          w.len(a.effects.size());
          for (const auto& e : a.effects) {
            w.u32(e.pop);
            write_u32s(w, e.pushes);
          }
        } else if constexpr (std::is_same_v<T, act::GuardedStackShifts>) {
          w.len(a.effects.size());
          for (const auto& e : a.effects) {
            w.len(e.guards.size());
            for (const auto& g : e.guards) {
              w.u32(g.pop);
              write_u32s(w, g.states);
            }
            w.u32(e.pop);
            write_u32s(w, e.pushes);
          }
        } else if constexpr (std::is_same_v<T, act::Reduce>) {
          w.u32(a.nonterminal);
          w.u32(a.length);
        } else if constexpr (std::is_same_v<T, act::Split>) {
          w.option_tag(a.shift.has_value());
          if (a.shift) {
            w.u32(a.shift->first);
            w.boolean(a.shift->second);
          }
          w.len(a.reduces.size());
          for (const auto& [nt, len] : a.reduces) {
            w.u32(nt);
            w.u32(len);
          }
          w.boolean(a.accept);
        } else if constexpr (std::is_same_v<T, act::ReplaceShifts>) {
          if (a.states) {
            write_u32s(w, *a.states);
          } else {
            w.len(0);
          }
        }
      },
      v_);
}

Action Action::read_record(base::RecordReader& r) {
  const std::uint32_t tag = r.variant(8);
  if (!r.ok()) return Action();
  switch (static_cast<Kind>(tag)) {
    case Kind::Shift: {
      const std::uint32_t target = r.u32();
      const bool replace = r.boolean();
      return Action::shift(target, replace);
    }
    case Kind::StackShifts: {
      const std::size_t n = r.count(12);
      std::vector<StackShift> effects;
      effects.reserve(n);
      for (std::size_t i = 0; i < n && r.ok(); ++i) effects.push_back(read_stack_shift(r));
      return Action::stack_shifts(std::move(effects));
    }
    case Kind::GuardedStackShifts: {
      const std::size_t n = r.count(20);
      std::vector<GuardedStackShift> effects;
      effects.reserve(n);
      for (std::size_t i = 0; i < n && r.ok(); ++i) effects.push_back(read_guarded(r));
      return Action::guarded_stack_shifts(std::move(effects));
    }
    case Kind::Reduce: {
      const std::uint32_t nt = r.u32();
      const std::uint32_t len = r.u32();
      return Action::reduce(nt, len);
    }
    case Kind::Split: {
      std::optional<ShiftTarget> shift;
      if (r.option_tag()) {
        const std::uint32_t target = r.u32();
        const bool replace = r.boolean();
        shift = ShiftTarget{target, replace};
      }
      const std::size_t n = r.count(8);
      std::vector<ReduceEntry> reduces;
      reduces.reserve(n);
      for (std::size_t i = 0; i < n && r.ok(); ++i) {
        const std::uint32_t nt = r.u32();
        const std::uint32_t len = r.u32();
        reduces.emplace_back(nt, len);
      }
      const bool accept = r.boolean();
      return Action::split(shift, std::move(reduces), accept);
    }
    case Kind::Accept:
      return Action::accept();
    case Kind::ReplaceShifts:
      return Action::replace_shifts(read_u32s(r));
    case Kind::Skip:
      return Action::skip();
  }
  return Action();
}

std::size_t Action::encoded_size() const {
  return std::visit(
      [](const auto& a) -> std::size_t {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, act::Shift>) {
          return 9;
        } else if constexpr (std::is_same_v<T, act::StackShifts>) {
          std::size_t n = 12;
          for (const auto& e : a.effects) n += 12 + 4 * e.pushes.size();
          return n;
        } else if constexpr (std::is_same_v<T, act::GuardedStackShifts>) {
          std::size_t n = 12;
          for (const auto& e : a.effects) n += guarded_size(e);
          return n;
        } else if constexpr (std::is_same_v<T, act::Reduce>) {
          return 12;
        } else if constexpr (std::is_same_v<T, act::Split>) {
          return 14 + 8 * a.reduces.size() + (a.shift ? 5 : 0);
        } else if constexpr (std::is_same_v<T, act::ReplaceShifts>) {
          return 12 + 4 * (a.states ? a.states->size() : 0);
        } else {
          return 4;
        }
      },
      v_);
}

}  // namespace kestrix::glr::table
