#include "kestrix/parser_dwa/templates/completion.h"

#include <map>
#include <string>

#include "kestrix/parser_dwa/templates/admission.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"

namespace kestrix::parser_dwa::templates {

base::Result<artifact::CommitTemplateDfas> compile_completion_template(const glr::table::GLRTable& table) {
  auto c = characterize_completion_domain(table);
  if (!c.ok()) return base::err(std::move(c).error());
  const Templates templates = Templates::from_characterizations({{0u, std::move(c.value())}});
  const auto it = templates.dfas.find(0);
  if (it == templates.dfas.end()) return base::err(std::string("missing completion template"));
  const finite_automata::DFA specialized = specialize_template_dfa_defaults_for_commit(it->second);
  if (!specialized.compute_is_acyclic()) return base::err(std::string("completion template is cyclic"));
  auto split = try_split_commit_template_dfas(specialized);
  if (!split) return base::err(std::string("completion relation violates the POP/READ/PUSH phase discipline"));
  if (auto domain = TemplateDomain::compile(*split); !domain.ok()) return base::err(std::move(domain).error());
  return std::move(*split);
}

}  // namespace kestrix::parser_dwa::templates
