// The Vocab class: building a vocabulary from Python dictionaries or a
// llama.cpp model, resolving exact tokens, and its length.
//
// Construction keeps the interpreter lock: it walks Python objects
// throughout, and the library part (sorting the pairs) is short.
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "errors.h"

namespace kestrix::python {

namespace {

using Pairs = std::vector<vocab::Vocab::Pair>;

// The dictionary's items in its own iteration order. Converting a value
// runs Python code (__index__), so the walk goes over a snapshot rather than
// the live dictionary.
nb::list items_of(const nb::dict& dict) {
  PyObject* items = PyDict_Items(dict.ptr());
  if (items == nullptr) throw nb::python_error();
  return nb::steal<nb::list>(items);
}

vocab::TokenBytes copy_bytes(nb::handle obj) {
  const char* data = PyBytes_AS_STRING(obj.ptr());
  return vocab::TokenBytes(data, data + PyBytes_GET_SIZE(obj.ptr()));
}

PyVocab from_dict(nb::handle token_to_id) {
  nb::dict dict = argument("token_to_id", [&] { return to_dict(token_to_id); });
  nb::list items = items_of(dict);
  Pairs pairs;
  pairs.reserve(items.size());
  for (nb::handle item : items) {
    nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyBytes_Check(key.ptr())) raise_value_error("vocab keys must be Python bytes");
    vocab::TokenBytes bytes = copy_bytes(key);
    pairs.emplace_back(to_u32(value), std::move(bytes));
  }
  return PyVocab{vocab::Vocab(std::move(pairs)), {}};
}

PyVocab from_id_to_bytes(nb::handle id_to_bytes) {
  nb::dict dict = argument("id_to_bytes", [&] { return to_dict(id_to_bytes); });
  nb::list items = items_of(dict);
  Pairs pairs;
  pairs.reserve(items.size());
  for (nb::handle item : items) {
    vocab::TokenId id = to_u32(PyTuple_GET_ITEM(item.ptr(), 0));
    nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyBytes_Check(value.ptr())) raise_value_error("vocab values must be Python bytes");
    pairs.emplace_back(id, copy_bytes(value));
  }
  return PyVocab{vocab::Vocab(std::move(pairs)), {}};
}

PyExactToken token(const PyVocab& self, nb::handle id_arg) {
  vocab::TokenId id = argument("id", [&] { return to_u32(id_arg); });
  auto resolved = self.vocab.token(id);
  if (!resolved.ok()) raise_value_error(resolved.error().display());
  return PyExactToken{std::move(resolved).value()};
}

PyExactTokens tokens(const PyVocab& self, nb::handle ids_arg) {
  std::vector<vocab::TokenId> ids = argument("ids", [&] { return to_id_list(ids_arg); });
  auto resolved = self.vocab.tokens(std::move(ids));
  if (!resolved.ok()) raise_value_error(resolved.error().display());
  return PyExactTokens{std::move(resolved).value()};
}

}  // namespace

void register_vocab(nb::module_& m) {
  nb::class_<PyVocab> cls(m, "Vocab", nb::is_final());
  forbid_construction(cls, "Vocab");
  cls.def("token", &token, nb::arg("id").none(), nb::sig("def token(self, id)"),
          "Resolve one exact token, preserving this complete vocabulary identity.");
  cls.def("tokens", &tokens, nb::arg("ids").none(), nb::sig("def tokens(self, ids)"),
          "Resolve a nonempty set of distinct exact token IDs.");
  cls.def_static("from_dict", &from_dict, nb::arg("token_to_id").none(), nb::sig("def from_dict(token_to_id)"));
  cls.def_static("from_id_to_bytes", &from_id_to_bytes, nb::arg("id_to_bytes").none(),
                 nb::sig("def from_id_to_bytes(id_to_bytes)"));
  cls.def_static("from_llama_cpp", &vocab_from_llama_cpp, nb::arg("llm").none(), nb::sig("def from_llama_cpp(llm)"),
                 "Build the byte vocabulary used by a llama-cpp-python `Llama` model.\n\n"
                 "EOG, control, unused, and empty-piece tokens are omitted from the byte\n"
                 "vocabulary. EOG IDs remain available through `llama_cpp_end_token_ids`\n"
                 "for the decoder's stopping policy.");
  cls.def_prop_ro("llama_cpp_end_token_ids", [](const PyVocab& self) {
    nb::list ids;
    for (std::uint32_t id : self.llama_cpp_end_token_ids) ids.append(id);
    return ids;
  });
  cls.def("__len__", [](const PyVocab& self) { return self.vocab.iter().size(); });
}

}  // namespace kestrix::python
