// Saved forms of terminal expressions: the binary record (written and read)
// and the JSON form (read only, externally tagged by variant name).
//
// Sharing is not preserved: every Shared and Dfa occurrence is written in
// full and read back as a fresh payload. Both readers bound nesting by
// kMaxExprDepth, so hostile input fails cleanly instead of overflowing the
// stack; a DFA inside an expression goes through the checked DFA reader.
#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "kestrix/base/guards.h"

#include "json_exact.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

namespace {

base::Result<void> write_impl(const Expr& e, base::RecordWriter& w) {
  w.variant(static_cast<std::uint32_t>(e.kind()));
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
      w.bytes(e.as<expr::U8Seq>()->bytes);
      return {};
    case Expr::Kind::U8Class:
      e.as<expr::U8Class>()->set.write_record(w);
      return {};
    case Expr::Kind::Dfa:
      return e.as<expr::Dfa>()->dfa->write_record(w);
    case Expr::Kind::Intersect: {
      auto a = write_impl(*e.as<expr::Intersect>()->expr, w);
      if (!a.ok()) return a;
      return write_impl(*e.as<expr::Intersect>()->intersect, w);
    }
    case Expr::Kind::Exclude: {
      auto a = write_impl(*e.as<expr::Exclude>()->expr, w);
      if (!a.ok()) return a;
      return write_impl(*e.as<expr::Exclude>()->exclude, w);
    }
    case Expr::Kind::Seq:
    case Expr::Kind::Choice: {
      const auto& xs = e.kind() == Expr::Kind::Seq ? e.as<expr::Seq>()->items : e.as<expr::Choice>()->items;
      w.len(xs.size());
      for (const Expr& x : xs) {
        auto r = write_impl(x, w);
        if (!r.ok()) return r;
      }
      return {};
    }
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      auto a = write_impl(*r->expr, w);
      if (!a.ok()) return a;
      w.u64(r->min);
      w.option_tag(r->max.has_value());
      if (r->max) w.u64(*r->max);
      return {};
    }
    case Expr::Kind::Shared:
      return write_impl(e.as<expr::Shared>()->node->expr, w);
    case Expr::Kind::Epsilon:
      return {};
  }
  return {};
}

// Sizes of shared payloads and DFAs are remembered by identity, so a chain of
// shared references that doubles at every level is sized in linear time.
struct SizeMemo {
  absl::flat_hash_map<const void*, std::size_t> sizes;
};

constexpr const char* kDeadTargetMessage = "lexer DFA contains the reserved dead transition target";

base::Result<std::size_t> size_impl(const Expr& e, SizeMemo& memo) {
  std::size_t size = 4;
  bool failed = false;
  auto add = [&](const Expr& x) {
    auto r = size_impl(x, memo);
    if (!r.ok()) {
      failed = true;
      return;
    }
    // Saturate: the caller refuses sizes this large anyway.
    size = r.value() > SIZE_MAX - size ? SIZE_MAX : size + r.value();
  };
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
      return size + 8 + e.as<expr::U8Seq>()->bytes.size();
    case Expr::Kind::U8Class:
      return size + 32;
    case Expr::Kind::Dfa: {
      const DFA* d = e.as<expr::Dfa>()->dfa.get();
      if (auto it = memo.sizes.find(d); it != memo.sizes.end()) return size + it->second;
      auto r = d->record_size();
      if (!r.ok()) return r;
      memo.sizes.emplace(d, r.value());
      return size + r.value();
    }
    case Expr::Kind::Intersect:
      add(*e.as<expr::Intersect>()->expr);
      add(*e.as<expr::Intersect>()->intersect);
      break;
    case Expr::Kind::Exclude:
      add(*e.as<expr::Exclude>()->expr);
      add(*e.as<expr::Exclude>()->exclude);
      break;
    case Expr::Kind::Seq:
    case Expr::Kind::Choice: {
      const auto& xs = e.kind() == Expr::Kind::Seq ? e.as<expr::Seq>()->items : e.as<expr::Choice>()->items;
      size += 8;
      for (const Expr& x : xs) add(x);
      break;
    }
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      add(*r->expr);
      size += r->max ? 17 : 9;
      break;
    }
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (auto it = memo.sizes.find(node); it != memo.sizes.end()) {
        size = it->second > SIZE_MAX - size ? SIZE_MAX : size + it->second;
        break;
      }
      auto r = size_impl(node->expr, memo);
      if (!r.ok()) return r;
      memo.sizes.emplace(node, r.value());
      size = r.value() > SIZE_MAX - size ? SIZE_MAX : size + r.value();
      break;
    }
    case Expr::Kind::Epsilon:
      break;
  }
  if (failed) return base::err(kDeadTargetMessage);
  return size;
}

Expr read_impl(base::RecordReader& r, std::size_t depth) {
  if (depth > kMaxExprDepth) {
    r.fail(fmt::format("expression nesting exceeds the depth limit of {}", kMaxExprDepth));
    return Expr::epsilon();
  }
  const std::uint32_t tag = r.variant(10);
  if (!r.ok()) return Expr::epsilon();
  switch (static_cast<Expr::Kind>(tag)) {
    case Expr::Kind::U8Seq:
      return Expr::u8seq(r.bytes());
    case Expr::Kind::U8Class:
      return Expr::u8class(U8Set::read_record(r));
    case Expr::Kind::Dfa: {
      DFA d = DFA::read_record(r);
      if (!r.ok()) return Expr::epsilon();
      if (d.num_states() == 0) {
        // Every holder relies on state 0 existing.
        r.fail("an expression's DFA has no states");
        return Expr::epsilon();
      }
      return Expr::dfa(std::make_shared<const DFA>(std::move(d)));
    }
    case Expr::Kind::Intersect: {
      Expr a = read_impl(r, depth + 1);
      Expr b = read_impl(r, depth + 1);
      return Expr::intersect(std::move(a), std::move(b));
    }
    case Expr::Kind::Exclude: {
      Expr a = read_impl(r, depth + 1);
      Expr b = read_impl(r, depth + 1);
      return Expr::exclude(std::move(a), std::move(b));
    }
    case Expr::Kind::Seq:
    case Expr::Kind::Choice: {
      // Every element takes at least its 4-byte variant number.
      const std::size_t n = r.count(4);
      std::vector<Expr> xs;
      xs.reserve(n);
      for (std::size_t i = 0; i < n && r.ok(); ++i) xs.push_back(read_impl(r, depth + 1));
      return tag == static_cast<std::uint32_t>(Expr::Kind::Seq) ? Expr::seq(std::move(xs))
                                                                 : Expr::choice(std::move(xs));
    }
    case Expr::Kind::Repeat: {
      Expr child = read_impl(r, depth + 1);
      const std::uint64_t min = r.u64();
      std::optional<std::uint64_t> max;
      if (r.option_tag()) max = r.u64();
      return Expr::repeat(std::move(child), min, max);
    }
    case Expr::Kind::Shared:
      return Expr::shared(read_impl(r, depth + 1));
    case Expr::Kind::Epsilon:
      return Expr::epsilon();
  }
  return Expr::epsilon();
}

constexpr const char* kVariantNames[] = {"U8Seq", "U8Class", "Dfa",    "Intersect", "Seq",
                                         "Choice", "Exclude", "Repeat", "Shared",    "Epsilon"};

std::string unknown_variant(std::string_view name) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < 10; ++i) out += fmt::format("{}`{}`", i ? ", " : "", kVariantNames[i]);
  return out;
}

using Json = nlohmann::json;

base::Result<Expr> from_json_impl(const Json& j, std::size_t depth);

base::Result<std::vector<Expr>> list_from_json(const Json& j, std::size_t depth) {
  if (!j.is_array()) return base::err(fmt::format("invalid type: {}, expected a sequence", detail::describe(j)));
  std::vector<Expr> out;
  for (const Json& x : j) {
    auto e = from_json_impl(x, depth + 1);
    if (!e.ok()) return base::err(e.error());
    out.push_back(std::move(e).value());
  }
  return out;
}

// The fields of a record-like variant, by name or by position.
base::Result<std::vector<const Json*>> fields(const Json& j, std::initializer_list<const char*> names,
                                              std::string_view variant, std::size_t required) {
  std::vector<const Json*> out;
  if (j.is_object()) {
    for (const char* name : names) {
      auto it = j.find(name);
      out.push_back(it == j.end() ? nullptr : &*it);
      if (it == j.end() && out.size() <= required) return base::err(fmt::format("missing field `{}`", name));
    }
    return out;
  }
  if (j.is_array()) {
    if (j.size() < required || j.size() > names.size()) {
      return base::err(fmt::format("invalid length {}, expected struct variant Expr::{} with {} elements", j.size(),
                                   variant, names.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(i < j.size() ? &j[i] : nullptr);
    return out;
  }
  return base::err(fmt::format("invalid type: {}, expected struct variant Expr::{}", detail::describe(j), variant));
}

base::Result<std::uint64_t> json_u64(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() || j.is_binary()) {
    return base::err(fmt::format("invalid value: {}, expected u64", detail::describe(j)));
  }
  return base::err(fmt::format("invalid type: {}, expected u64", detail::describe(j)));
}

base::Result<Expr> from_json_impl(const Json& j, std::size_t depth) {
  if (depth > kMaxExprDepth) {
    return base::err(fmt::format("expression nesting exceeds the depth limit of {}", kMaxExprDepth));
  }
  if (j.is_string()) {
    const std::string& name = j.get_ref<const std::string&>();
    if (name == "Epsilon") return Expr::epsilon();
    for (const char* v : kVariantNames) {
      if (name == v) return base::err("invalid type: unit variant, expected " + std::string(v) + " payload");
    }
    return base::err(unknown_variant(name));
  }
  if (!j.is_object()) {
    return base::err(fmt::format("invalid type: {}, expected enum Expr", detail::describe(j)));
  }
  if (j.size() != 1) return base::err("invalid type: map, expected map with a single key");
  const std::string& name = j.begin().key();
  const Json& v = j.begin().value();
  if (name == "Epsilon") {
    if (!v.is_null()) return base::err(fmt::format("invalid type: {}, expected unit variant Expr::Epsilon", detail::describe(v)));
    return Expr::epsilon();
  }
  if (name == "U8Seq") {
    if (!v.is_array()) return base::err(fmt::format("invalid type: {}, expected a sequence", detail::describe(v)));
    std::vector<std::uint8_t> bytes;
    for (const Json& b : v) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        return base::err(fmt::format("invalid value: {}, expected u8", detail::describe(b)));
      }
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return Expr::u8seq(std::move(bytes));
  }
  if (name == "U8Class") {
    auto set = detail::u8set_from_json_exact(v);
    if (!set.ok()) return base::err(set.error());
    return Expr::u8class(set.value());
  }
  if (name == "Dfa") {
    auto d = DFA::from_json(v);
    if (!d.ok()) return base::err(d.error());
    if (d->num_states() == 0) return base::err("an expression's DFA has no states");
    return Expr::dfa(std::make_shared<const DFA>(std::move(d).value()));
  }
  if (name == "Intersect" || name == "Exclude") {
    const bool inter = name == "Intersect";
    auto f = fields(v, {"expr", inter ? "intersect" : "exclude"}, name, 2);
    if (!f.ok()) return base::err(f.error());
    auto a = from_json_impl(*(*f)[0], depth + 1);
    if (!a.ok()) return a;
    auto b = from_json_impl(*(*f)[1], depth + 1);
    if (!b.ok()) return b;
    return inter ? Expr::intersect(std::move(a).value(), std::move(b).value())
                 : Expr::exclude(std::move(a).value(), std::move(b).value());
  }
  if (name == "Repeat") {
    auto f = fields(v, {"expr", "min", "max"}, name, 2);
    if (!f.ok()) return base::err(f.error());
    auto child = from_json_impl(*(*f)[0], depth + 1);
    if (!child.ok()) return child;
    auto min = json_u64(*(*f)[1]);
    if (!min.ok()) return base::err(min.error());
    std::optional<std::uint64_t> max;
    if ((*f)[2] != nullptr && !(*f)[2]->is_null()) {
      auto m = json_u64(*(*f)[2]);
      if (!m.ok()) return base::err(m.error());
      max = m.value();
    }
    return Expr::repeat(std::move(child).value(), min.value(), max);
  }
  if (name == "Seq" || name == "Choice") {
    auto xs = list_from_json(v, depth);
    if (!xs.ok()) return base::err(xs.error());
    return name == "Seq" ? Expr::seq(std::move(xs).value()) : Expr::choice(std::move(xs).value());
  }
  if (name == "Shared") {
    auto inner = from_json_impl(v, depth + 1);
    if (!inner.ok()) return inner;
    return Expr::shared(std::move(inner).value());
  }
  return base::err(unknown_variant(name));
}

}  // namespace

base::Result<void> Expr::write_record(base::RecordWriter& w) const {
  // Sharing is not kept in the record, so shared references that nest can
  // make a small expression's record exponentially large: size it first (in
  // linear time) and refuse what no reader could take back.
  auto size = record_size();
  if (!size.ok()) return base::err(size.error());
  if (size.value() > kMaxExprRecordBytes) {
    base::fail_compilation_resource_limit(
        fmt::format("expression record of {} bytes exceeds the limit of {} bytes", size.value(), kMaxExprRecordBytes));
  }
  return write_impl(*this, w);
}

base::Result<std::size_t> Expr::record_size() const {
  SizeMemo memo;
  return size_impl(*this, memo);
}

base::Result<std::vector<std::uint8_t>> Expr::to_record_bytes() const {
  base::RecordWriter w;
  auto r = write_record(w);
  if (!r.ok()) return base::err(r.error());
  return std::move(w).take();
}

Expr Expr::read_record(base::RecordReader& r) { return read_impl(r, 0); }

base::Result<Expr> Expr::from_record_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader r(bytes);
  Expr e = read_record(r);
  auto done = r.finish();
  if (!done.ok()) return base::err(done.error());
  return e;
}

base::Result<Expr> Expr::from_json(const nlohmann::json& j) { return from_json_impl(j, 0); }

base::Result<Expr> Expr::from_json_text(std::string_view text) {
  auto tree = detail::parse_json_exact(text);
  if (!tree.ok()) return base::err(tree.error());
  return from_json_impl(tree.value(), 0);
}

}  // namespace kestrix::lexer
