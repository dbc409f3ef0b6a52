// Constraint and ConstraintState: the two classes on a decoding loop's path.
//
// The per-token calls (fill_mask into the caller's array, commit_token) keep
// the interpreter lock and allocate no Python object but their None result,
// so a decoding loop pays no lock traffic per token. A state is only ever
// worked on under the lock, so two threads never advance it at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "errors.h"
#include "masks.h"
#include "kestrix/runtime/state/forced.h"

namespace kestrix::python {

namespace {

using runtime::ConstraintState;

// Holds a borrow of a state's receiver for one call. A reader is refused
// while a commit runs; a commit is refused while anything else runs.
class ReceiverBorrow {
 public:
  ReceiverBorrow(PyConstraintState& self, bool exclusive) : self_(self), exclusive_(exclusive) {
    if (exclusive) {
      if (self.borrow != 0) throw_runtime_error("Already borrowed");
      self.borrow = -1;
    } else {
      if (self.borrow < 0) throw_runtime_error("Already mutably borrowed");
      ++self.borrow;
    }
  }
  ~ReceiverBorrow() {
    if (exclusive_) {
      self_.borrow = 0;
    } else {
      --self_.borrow;
    }
  }
  ReceiverBorrow(const ReceiverBorrow&) = delete;
  ReceiverBorrow& operator=(const ReceiverBorrow&) = delete;

 private:
  [[noreturn]] static void throw_runtime_error(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw nb::python_error();
  }
  PyConstraintState& self_;
  bool exclusive_;
};

PyConstraintState start(const PyConstraint& self) {
  return PyConstraintState{ConstraintState::start_dynamic(self.constraint), self.largest_token_id, 0};
}

PyConstraintState clone(PyConstraintState& self) {
  ReceiverBorrow borrow(self, false);
  // The copy shares the constraint and nothing mutable: its parser position
  // is copied, its buffers and mask cache are its own.
  return PyConstraintState{ConstraintState(self.state), self.largest_token_id, 0};
}

void fill_mask(PyConstraintState& self, nb::handle bitmask) {
  ReceiverBorrow borrow(self, false);
  std::optional<BorrowedMask> mask;
  argument("bitmask", [&] {
    mask.emplace(bitmask);
    return true;
  });
  const std::span<std::uint32_t> words = bitmask_u32_view(*mask);
  // Checked here so that a short array is the caller's ValueError, never a
  // stop inside the library; nothing has been written yet.
  const std::size_t needed = self.state.constraint().mask_len();
  if (words.size() < needed) raise_value_error("mask needs at least " + std::to_string(needed) + " packed words");
  self.state.fill_mask(words);
}

nb::object mask(PyConstraintState& self, nb::handle size_arg) {
  ReceiverBorrow borrow(self, false);
  std::optional<std::uint64_t> size;
  if (!size_arg.is_none()) size = argument("size", [&] { return to_size(size_arg); });
  const std::uint64_t n = resolved_mask_size(self.largest_token_id, size);
  // n exceeds the largest token id, so n / 32 rounded up is at least the
  // constraint's mask length.
  std::vector<std::uint32_t> words(static_cast<std::size_t>((n + 31) / 32));
  self.state.fill_mask(words);
  return words_to_bool_array(words, n);
}

void commit_token(PyConstraintState& self, nb::handle token_arg) {
  ReceiverBorrow borrow(self, true);
  const std::uint32_t token_id = argument("token_id", [&] { return to_u32(token_arg); });
  string_result(self.state.commit_token(token_id));
}

void commit_bytes(PyConstraintState& self, nb::handle data_arg) {
  ReceiverBorrow borrow(self, true);
  const std::span<const std::uint8_t> data = argument("data", [&] { return bytes_view(data_arg); });
  string_result(
      self.state.commit_bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
}

nb::list forced(PyConstraintState& self) {
  ReceiverBorrow borrow(self, false);
  nb::list ids;
  for (std::uint32_t id : runtime::forced_tokens(self.state)) ids.append(id);
  return ids;
}

}  // namespace

nb::object wrap_constraint(runtime::Constraint constraint) {
  const std::uint32_t largest = constraint.max_original_token_id().value_or(0);
  return nb::cast(PyConstraint{std::make_shared<const runtime::Constraint>(std::move(constraint)), largest});
}

void register_constraint(nb::module_& m) {
  nb::class_<PyConstraint> constraint(m, "Constraint", nb::is_final(),
                                      "Compiled grammar constraint. Immutable, thread-safe.");
  forbid_construction(constraint, "Constraint");
  constraint.def("start", &start, nb::sig("def start(self)"));
  constraint.def(
      "mask_len", [](const PyConstraint& self) { return self.constraint->mask_len(); }, nb::sig("def mask_len(self)"));

  nb::class_<PyConstraintState> state(m, "ConstraintState", nb::is_final(), "Mutable per-sequence parse state.");
  forbid_construction(state, "ConstraintState");
  state.def("clone", &clone, nb::sig("def clone(self)"),
            "Copy this sequence's exact parser state without sharing mutable state.");
  state.def("mask", &mask, nb::arg("size").none() = nb::none(), nb::sig("def mask(self, size=None)"));
  state.def("fill_mask", &fill_mask, nb::arg("bitmask").none(), nb::sig("def fill_mask(self, bitmask)"));
  state.def("commit_token", &commit_token, nb::arg("token_id").none(), nb::sig("def commit_token(self, token_id)"));
  state.def("commit_bytes", &commit_bytes, nb::arg("data").none(), nb::sig("def commit_bytes(self, data)"));
  state.def(
      "is_rejected",
      [](PyConstraintState& self) {
        ReceiverBorrow borrow(self, false);
        return self.state.is_rejected();
      },
      nb::sig("def is_rejected(self)"));
  state.def("forced", &forced, nb::sig("def forced(self)"));
  state.def(
      "is_accepting",
      [](PyConstraintState& self) {
        ReceiverBorrow borrow(self, false);
        return self.state.is_accepting();
      },
      nb::sig("def is_accepting(self)"));
}

}  // namespace kestrix::python
