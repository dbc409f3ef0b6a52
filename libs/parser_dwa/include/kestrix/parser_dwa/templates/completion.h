// The completion template of a standalone table: the phase form of the
// reductions the end of input may still perform down to an accepting state.
#pragma once

#include "kestrix/artifact/commit_templates.h"
#include "kestrix/base/result.h"
#include "kestrix/glr/table/glr_table.h"

namespace kestrix::parser_dwa::templates {

// Errors, in the order checked: those of characterize_completion_domain,
// "missing completion template", "completion template is cyclic",
// "completion relation violates the POP/READ/PUSH phase discipline", and
// the template validation messages.
base::Result<artifact::CommitTemplateDfas> compile_completion_template(const glr::table::GLRTable& table);

}  // namespace kestrix::parser_dwa::templates
