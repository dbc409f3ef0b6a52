// Stack vectors: kind selection, pushes with copy on write, joins.
//
// Tricky: a Shared block may hold states beyond a view (pushed through a
// longer view that has since gone). A push through the sole owner truncates
// the block to the view first, so those stale states are never seen again.
#include "kestrix/glr/ds/stack_vecs.h"

#include <algorithm>
#include <utility>

#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"

namespace kestrix::glr::ds {

Variant variant_from_value(const std::optional<std::string>& value) {
  if (value && (*value == "arc_array" || *value == "arc")) return Variant::Shared;
  return Variant::Plain;
}

Variant selected_variant() {
  static const Variant kVariant = variant_from_value(base::env_get("STACKVEC"));
  return kVariant;
}

DynStackVec DynStackVec::unit_as(Variant kind, std::uint32_t state) {
  std::vector<std::uint32_t> v;
  v.reserve(1);
  v.push_back(state);
  return from_vec_as(kind, std::move(v));
}

DynStackVec DynStackVec::from_vec_as(Variant kind, std::vector<std::uint32_t> states) {
  DynStackVec r;
  if (kind == Variant::Shared) {
    r.shared_ = true;
    r.len_ = states.size();
    r.block_ = base::Arc<std::vector<std::uint32_t>>::make(std::move(states));
  } else {
    r.plain_ = std::move(states);
  }
  return r;
}

DynStackVec DynStackVec::take(std::size_t n) const {
  n = std::min(n, size());
  if (shared_) {
    DynStackVec r = *this;
    r.len_ = n;
    return r;
  }
  return from_vec_as(Variant::Plain, std::vector<std::uint32_t>(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n)));
}

bool DynStackVec::try_push(std::uint32_t state) {
  if (!shared_) {
    plain_.push_back(state);
    return true;
  }
  std::vector<std::uint32_t>* block = block_.get_mut();
  if (!block) return false;
  block->resize(len_);
  block->push_back(state);
  len_ = block->size();
  return true;
}

void DynStackVec::truncate(std::size_t n) {
  if (shared_) {
    len_ = std::min(len_, n);
  } else if (n < plain_.size()) {
    plain_.resize(n);
  }
}

std::size_t DynStackVec::capacity() const { return shared_ ? block_->capacity() : plain_.capacity(); }

bool DynStackVec::reserve(std::size_t n) {
  if (!shared_) {
    plain_.reserve(n);
    return true;
  }
  std::vector<std::uint32_t>* block = block_.get_mut();
  if (!block) return false;
  block->reserve(n);
  return true;
}

bool DynStackVec::try_harder_push(std::uint32_t state) {
  if (try_push(state)) return true;
  std::vector<std::uint32_t> copy;
  copy.reserve(len_ + 1);
  copy.assign(begin(), end());
  copy.push_back(state);
  len_ = copy.size();
  block_ = base::Arc<std::vector<std::uint32_t>>::make(std::move(copy));
  return true;
}

DynStackVec DynStackVec::try_append(const DynStackVec& a, const DynStackVec& b) {
  if (a.shared_ != b.shared_) base::stop("DynStackVec: variant mismatch in try_append");
  if (a.shared_) {
    if (b.len_ == 0) return a;
    if (a.len_ == 0) return b;
  }
  std::vector<std::uint32_t> joined;
  joined.reserve(a.size() + b.size());
  joined.insert(joined.end(), a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return from_vec_as(a.kind(), std::move(joined));
}

bool DynStackVec::operator==(const DynStackVec& o) const {
  if (shared_ != o.shared_) return false;
  if (shared_ && block_.same_as(o.block_) && len_ == o.len_) return true;
  return size() == o.size() && std::equal(begin(), end(), o.begin());
}

}  // namespace kestrix::glr::ds
