// The Grammar class: an immutable grammar description and the main compile
// road of the module.
//
// The factories only record the text; the library reads it when a binding is
// validated and when the description is compiled. compile releases the
// interpreter lock only around the library compile, after every Python
// object has been read, so other threads may go on using the same Grammar
// and Vocab objects (and start other compiles) meanwhile.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "errors.h"
#include "kestrix/base/text.h"

namespace kestrix::python {

namespace {

// A factory's text argument: any str, copied as UTF-8.
PyGrammar from_source(GrammarSourceKind kind, nb::handle source) {
  std::string text = argument("source", [&] { return to_str(source); });
  return PyGrammar{Grammar(kind, std::move(text))};
}

// A schema given as a str is the source itself; anything else is serialised
// with json.dumps and Python's defaults. Errors of the import or of
// json.dumps itself (an object that is not serialisable) pass unchanged.
PyGrammar from_json_schema(nb::handle schema) {
  if (PyUnicode_Check(schema.ptr())) return PyGrammar{Grammar::json_schema(to_str(schema))};
  nb::object text = nb::module_::import_("json").attr("dumps")(schema);
  if (!PyUnicode_Check(text.ptr())) raise_type_error("json.dumps returned a non-str value");
  return PyGrammar{Grammar::json_schema(to_str(text))};
}

PyGrammar bind(const PyGrammar& self, nb::handle name_arg, nb::handle value) {
  const std::string name = argument("name", [&] { return to_str(name_arg); });
  if (self.grammar.bindings().contains(name)) {
    raise_value_error("external " + base::quote_debug(name) + " was bound more than once");
  }
  // Checked by exact type: the classes are final, and a Constraint (or any
  // other object) is not a value a slot can take.
  std::optional<GrammarValue> bound;
  if (value.type().is(nb::type<PyGrammar>())) {
    bound.emplace(nb::cast<const PyGrammar&>(value).grammar);
  } else if (value.type().is(nb::type<PyExactToken>())) {
    bound.emplace(nb::cast<const PyExactToken&>(value).value);
  } else if (value.type().is(nb::type<PyExactTokens>())) {
    bound.emplace(nb::cast<const PyExactTokens&>(value).value);
  } else {
    raise_type_error("Grammar.bind accepts Grammar, ExactToken, or ExactTokens");
  }
  return PyGrammar{value_or_raise(self.grammar.bind(name, std::move(*bound)))};
}

nb::object compile(const PyGrammar& self, nb::handle vocab_arg, nb::handle end_tokens_arg,
                   nb::handle optimization_arg, nb::handle boundary_trigger_arg) {
  const PyVocab& vocab = argument("vocab", [&]() -> const PyVocab& { return instance_of<PyVocab>(vocab_arg, "Vocab"); });
  BuildOptions options;
  if (!end_tokens_arg.is_none()) options.end_tokens = argument("end_tokens", [&] { return to_id_list(end_tokens_arg); });
  if (!optimization_arg.is_none()) {
    options.optimization = static_cast<Optimization>(
        argument("optimization", [&] { return instance_of<PyOptimization>(optimization_arg, "Optimization").value; }));
  }
  if (!boundary_trigger_arg.is_none()) {
    options.boundary_trigger = static_cast<BoundaryTriggerDetail>(argument("boundary_trigger", [&] {
      return instance_of<PyBoundaryTriggerDetail>(boundary_trigger_arg, "BoundaryTriggerDetail").value;
    }));
  }
  // Both are shared handles: nothing the compile reads belongs to a Python
  // object once the lock is released.
  const Grammar grammar = self.grammar;
  const vocab::Vocab shared_vocab = vocab.vocab;
  std::optional<base::Fallible<runtime::Constraint>> compiled;
  {
    nb::gil_scoped_release release;
    compiled.emplace(grammar.compile_with(shared_vocab, std::move(options)));
  }
  return wrap_constraint(value_or_raise(std::move(*compiled)));
}

}  // namespace

void register_grammar(nb::module_& m) {
  nb::class_<PyGrammar> cls(
      m, "Grammar", nb::is_final(),
      "Immutable grammar description with source-grammar or exact-token bindings.\n\n"
      "bind returns another description. compile produces a complete runnable\n"
      "Constraint.");
  forbid_construction(cls, "Grammar");
  cls.def_static(
      "from_ebnf", [](nb::handle source) { return from_source(GrammarSourceKind::Ebnf, source); },
      nb::arg("source").none(), nb::sig("def from_ebnf(source)"), "Create a grammar from EBNF source text.");
  cls.def_static(
      "from_lark", [](nb::handle source) { return from_source(GrammarSourceKind::Lark, source); },
      nb::arg("source").none(), nb::sig("def from_lark(source)"), "Create a grammar from Lark source text.");
  cls.def_static(
      "from_kest", [](nb::handle source) { return from_source(GrammarSourceKind::Kest, source); },
      nb::arg("source").none(), nb::sig("def from_kest(source)"), "Create a grammar from native KEST source text.");
  cls.def_static("from_json_schema", &from_json_schema, nb::arg("schema").none(),
                 nb::sig("def from_json_schema(schema)"),
                 "Create a grammar from JSON Schema text or a JSON-serializable object.");
  cls.def("bind", &bind, nb::arg("name").none(), nb::arg("value").none(), nb::sig("def bind(self, name, value)"),
          "Return a new description with one declared slot bound. No compilation occurs.");
  cls.def("compile", &compile, nb::arg("vocab").none(), nb::kw_only(), nb::arg("end_tokens").none() = nb::none(),
          nb::arg("optimization").none() = nb::none(), nb::arg("boundary_trigger").none() = nb::none(),
          nb::sig("def compile(self, vocab, *, end_tokens=None, optimization=None, boundary_trigger=None)"),
          "Compile a closed, immediately runnable constraint for this vocabulary.\n\n"
          "end_tokens are reserved generation controls, allowed only at acceptance.\n"
          "Their policy is not inherited when the result is later embedded as a child.");
}

}  // namespace kestrix::python
