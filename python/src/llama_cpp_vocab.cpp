// Reading a vocabulary from a llama-cpp-python `Llama` model.
//
// kestrix does not depend on llama-cpp-python: the package and ctypes are
// imported when this is called, and the model is read only through the
// llama.cpp C functions that package exposes (end-of-generation test,
// token attributes, token-to-piece). Every exception those objects raise
// ends the call unchanged.
//
// Tokens that never appear as text (end-of-generation, control, unused, and
// those whose piece is empty) become exact-only ids: grammars can still name
// them as exact tokens, but no text produces them. End-of-generation ids are
// also kept apart for the caller's stopping policy.
//
// Cost: two or three ctypes calls per token, under the interpreter lock.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "errors.h"

namespace kestrix::python {

PyVocab vocab_from_llama_cpp(nb::handle llm) {
  nb::module_ llama = nb::module_::import_("llama_cpp");
  nb::module_ ctypes = nb::module_::import_("ctypes");

  nb::object get_vocab = llama.attr("llama_model_get_vocab");
  nb::object handle = get_vocab(llm.attr("model"));
  const std::uint32_t n = to_u32(llm.attr("n_vocab")());
  const std::uint32_t skip_mask =
      to_u32(llama.attr("LLAMA_TOKEN_ATTR_CONTROL")) | to_u32(llama.attr("LLAMA_TOKEN_ATTR_UNUSED"));

  nb::object is_eog = llama.attr("llama_vocab_is_eog");
  nb::object get_attr = llama.attr("llama_vocab_get_attr");
  nb::object token_to_piece = llama.attr("llama_token_to_piece");
  nb::object create_string_buffer = ctypes.attr("create_string_buffer");

  std::vector<vocab::Vocab::Pair> pairs;
  // The count comes from the model object; reserve only what a real
  // vocabulary could need and let the vector grow past that if it must.
  pairs.reserve(std::min<std::uint32_t>(n, 1u << 20));
  std::vector<std::uint32_t> end_token_ids;
  std::vector<vocab::TokenId> exact_only;

  for (std::uint32_t id = 0; id < n; ++id) {
    int eog = PyObject_IsTrue(is_eog(handle, id).ptr());
    if (eog < 0) throw nb::python_error();
    if (eog == 1) {
      end_token_ids.push_back(id);
      exact_only.push_back(id);
      continue;
    }
    if ((to_u32(get_attr(handle, id)) & skip_mask) != 0) {
      exact_only.push_back(id);
      continue;
    }
    // The size query answers the piece length, negated when the (absent)
    // buffer is too small; either sign gives the buffer size.
    const std::int64_t k = to_i64(token_to_piece(handle, id, nb::none(), 0, 0, false));
    if (k == 0) {
      exact_only.push_back(id);
      continue;
    }
    if (k == std::numeric_limits<std::int64_t>::min()) {
      raise_value_error("llama_token_to_piece returned an invalid size for token " + std::to_string(id));
    }
    const std::int64_t size = k < 0 ? -k : k;
    nb::object buffer = create_string_buffer(size);
    const std::int64_t m = to_i64(token_to_piece(handle, id, buffer, size, 0, false));
    if (m < 0 || m > size) {
      raise_value_error("llama_token_to_piece returned invalid length " + std::to_string(m) + " for token " +
                        std::to_string(id));
    }
    if (m == 0) {
      exact_only.push_back(id);
      continue;
    }
    nb::object raw = buffer.attr("raw");
    std::span<const std::uint8_t> bytes = bytes_view(raw);
    if (static_cast<std::uint64_t>(m) > bytes.size()) {
      raise_value_error("llama.cpp wrote " + std::to_string(m) + " bytes for token " + std::to_string(id) +
                        " into a " + std::to_string(bytes.size()) + "-byte buffer");
    }
    pairs.emplace_back(id, vocab::TokenBytes(bytes.begin(), bytes.begin() + m));
  }

  return PyVocab{vocab::Vocab::new_with_exact_token_ids(std::move(pairs), exact_only), std::move(end_token_ids)};
}

}  // namespace kestrix::python
