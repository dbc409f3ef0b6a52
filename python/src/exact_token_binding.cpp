// ExactToken and ExactTokens: exact-token values made by Vocab.token and
// Vocab.tokens. They keep the vocabulary they were resolved against so a
// later binding can be checked against the vocabulary it goes into. Both
// are immutable and compare by identity.
#include "bindings.h"

namespace kestrix::python {

void register_exact_tokens(nb::module_& m) {
  nb::class_<PyExactToken> token(m, "ExactToken", nb::is_final(),
                                 "One exact model token, retaining its complete vocabulary identity.");
  forbid_construction(token, "ExactToken");
  token.def_prop_ro("id", [](const PyExactToken& self) { return self.value.token_id(); });

  nb::class_<PyExactTokens> tokens(m, "ExactTokens", nb::is_final(),
                                   "A nonempty set of exact model tokens, retaining its vocabulary identity.");
  forbid_construction(tokens, "ExactTokens");
  // A new list on every read, so callers cannot change the value through it.
  tokens.def_prop_ro("ids", [](const PyExactTokens& self) {
    nb::list ids;
    for (vocab::TokenId id : self.value.token_ids()) ids.append(id);
    return ids;
  });
}

}  // namespace kestrix::python
