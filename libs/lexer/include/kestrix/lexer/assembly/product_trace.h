// The record of a product build: which tuple of component states every
// product state stands for, and how to find the state of a tuple again.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/lexer/assembly/product_component.h"
#include "kestrix/lexer/assembly/product_metadata.h"

namespace kestrix::lexer {

inline constexpr std::uint64_t kProductFingerprintSeed = 0x9e3779b97f4a7c15ULL;
std::uint64_t product_fingerprint_step(std::uint64_t h, const ProductTuplePair& pair);
std::uint64_t product_state_fingerprint(const ProductTuple& tuple);

class ProductStateTuples {
 public:
  struct Tuples {
    std::vector<ProductTuple> list;
  };
  struct Pairs {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
  };
  ProductStateTuples() : form_(Tuples{}) {}
  explicit ProductStateTuples(Tuples t) : form_(std::move(t)) {}
  explicit ProductStateTuples(Pairs p) : form_(std::move(p)) {}

  // Stops on a state past the end.
  ProductTuple tuple(std::uint32_t state) const;
  void push(const ProductTuple& tuple);
  std::size_t size() const;
  bool is_pairs() const { return std::holds_alternative<Pairs>(form_); }

 private:
  std::variant<Tuples, Pairs> form_;
};

class ProductStateLookup {
 public:
  using TupleMap = std::unordered_map<ProductTuple, std::uint32_t, ProductTupleHash>;
  struct Map {
    TupleMap map;
  };
  struct Fingerprint {
    std::vector<ProductTuple> canonical_tuples;
    std::unordered_map<std::uint64_t, std::uint32_t> fingerprints;
    TupleMap collisions;
  };
  struct DensePairs {
    std::vector<std::uint32_t> table;
    std::uint64_t width = 0;
    TupleMap fallback;
  };
  ProductStateLookup() : form_(Map{}) {}
  explicit ProductStateLookup(Map m) : form_(std::move(m)) {}
  explicit ProductStateLookup(Fingerprint f) : form_(std::move(f)) {}
  explicit ProductStateLookup(DensePairs d) : form_(std::move(d)) {}

  std::optional<std::uint32_t> get(const ProductTuple& tuple) const;
  // The caller gives the fingerprint when it folded one while building the tuple.
  std::optional<std::uint32_t> get_with_fingerprint(const ProductTuple& tuple, std::uint64_t fingerprint) const;
  void insert(const ProductTuple& tuple, std::uint32_t id);
  void insert_with_fingerprint(const ProductTuple& tuple, std::uint64_t fingerprint, std::uint32_t id);
  bool is_fingerprint() const { return std::holds_alternative<Fingerprint>(form_); }
  const std::variant<Map, Fingerprint, DensePairs>& form() const { return form_; }

 private:
  std::variant<Map, Fingerprint, DensePairs> form_;
};

struct ProductBuildTrace {
  ProductStateTuples tuples;
  std::vector<ProductComponent> components;
  CoordinateGroups coordinate_groups;
  ProductStateLookup lookup;
  bool direct_single_visible_group = false;
};

// (state id, created).
std::pair<std::uint32_t, bool> add_product_tuple_state(DFA& dfa, ProductBuildTrace& trace, const ProductTuple& tuple,
                                                       const GroupPlanMap& exclusions,
                                                       const GroupPlanMap& intersections);

}  // namespace kestrix::lexer
