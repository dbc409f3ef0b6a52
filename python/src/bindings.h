// The native values behind the module's classes and the registration
// routines of each class group. Each group's binding file is thin: it
// converts arguments (convert.h), calls the library, and converts the
// outcome (errors.h).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kestrix/api/grammar.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::python {

namespace nb = nanobind;

// A Vocab object: the library vocabulary and, for one read from a llama.cpp
// model, that model's end-of-generation ids in ascending order.
struct PyVocab {
  vocab::Vocab vocab;
  std::vector<std::uint32_t> llama_cpp_end_token_ids;
};

struct PyExactToken {
  vocab::ExactToken value;
};

struct PyExactTokens {
  vocab::ExactTokens value;
};

// A Grammar object: the library description, which already holds the
// source, its kind and the bound values ordered by name. It is immutable, so
// sharing it with a parent description is the same as copying it.
struct PyGrammar {
  Grammar grammar;
};

// A Constraint object: the compiled constraint, never changed after it is
// built, and the largest original token id (0 when there is none), which
// sizes the boolean masks of its states.
struct PyConstraint {
  std::shared_ptr<const runtime::Constraint> constraint;
  std::uint32_t largest_token_id = 0;
};

// A ConstraintState object. The library state holds its own handle to the
// constraint, so dropping the Constraint object does not affect it.
//
// `borrow` tracks the receiver for the duration of each call: > 0 counts
// readers, -1 marks a commit in progress. Every state method keeps the
// interpreter lock, so the only way to reach a state that is in use is
// re-entry from Python code the call itself runs (an argument's __index__,
// for example); such a call is refused instead of seeing a half-made commit.
struct PyConstraintState {
  runtime::ConstraintState state;
  std::uint32_t largest_token_id = 0;
  int borrow = 0;
};

// The option enums hold their fixed value; the library sees only that.
struct PyOptimization {
  std::uint8_t value;
};
struct PyBoundaryTriggerDetail {
  std::uint8_t value;
};

// The public API classes are created under the type name
// "kestrix.<class>", the name users import them by; nanobind takes the part
// before the class name from the scope's __name__, so this swaps the
// module's __name__ for the lifetime of the guard. The type name is what the
// interpreter's own messages show, and decides __module__. (A bare type name
// is not an option: CPython 3.13 warns about a type without __module__.)
class TypeNamePrefix {
 public:
  TypeNamePrefix(nb::module_& m, const char* module_part);
  ~TypeNamePrefix();
  TypeNamePrefix(const TypeNamePrefix&) = delete;
  TypeNamePrefix& operator=(const TypeNamePrefix&) = delete;

 private:
  nb::module_& module_;
  nb::object saved_name_;
};
// Classes without a constructor: calling one raises TypeError
// "No constructor defined for {}".
void forbid_construction(nb::handle type, const char* class_name);

void register_grammar(nb::module_& m);
void register_constraint(nb::module_& m);
void register_exact_tokens(nb::module_& m);
void register_options(nb::module_& m);
void register_vocab(nb::module_& m);

// A new Constraint object for a compiled constraint.
nb::object wrap_constraint(runtime::Constraint constraint);

// Reads a llama-cpp-python `Llama` model's vocabulary through the llama.cpp
// functions that package exposes with ctypes.
PyVocab vocab_from_llama_cpp(nb::handle llm);

}  // namespace kestrix::python
