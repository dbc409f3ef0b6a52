// Indexing that stops (base::Stop) instead of reading out of range, for the
// places where only a broken invariant (a target outside its automaton)
// could send an index too far.
#pragma once

#include <cstddef>
#include <string>

#include "kestrix/base/stop.h"

namespace kestrix::lexer::detail {

template <class V>
decltype(auto) checked(V& v, std::size_t i) {
  if (i >= v.size()) {
    base::stop("index out of bounds: the len is " + std::to_string(v.size()) + " but the index is " +
               std::to_string(i));
  }
  return v[i];
}

}  // namespace kestrix::lexer::detail
