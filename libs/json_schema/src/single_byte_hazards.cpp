// placeholder, replaced below
#include "kestrix/json_schema/lowerer.h"
namespace kestrix::json_schema {
std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar&, const std::map<std::string, lexer::Expr>&) { return {}; }
std::string repeated_single_byte_warning_line(const RepeatedSingleByteTerminalHazard&) { return {}; }
}
