// The grammars the compile benchmarks share: a JSON grammar and a small
// C-like language (about a hundred rules, with keywords, operators at ten
// precedence levels, declarations, statements and comments), as Lark text.
#pragma once

namespace kestrix::bench {

inline const char* kJson = R"grammar(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
array: "[" [value ("," value)*] "]"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
STRING: /"([^"\\\x00-\x1f]|\\["\\\/bnrtf]|\\u[0-9a-fA-F]{4})*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\n\r]+/
%ignore WS
)grammar";

// A small C-like language: enough structure (precedence levels, nested
// statements, declarations with types) to make the LR table and the
// tokenizer work the way a real programming-language grammar does.
inline const char* kCLike = R"grammar(
start: translation_unit
translation_unit: external_decl*
?external_decl: function_def | declaration | struct_def | enum_def | typedef_decl | include_line

include_line: "#include" (HEADER_NAME | STRING)
typedef_decl: "typedef" type_spec declarator ";"
struct_def: struct_head "{" field_decl* "}" ";"
struct_head: ("struct" | "union") IDENT
field_decl: type_spec field_declarator ("," field_declarator)* ";"
field_declarator: declarator [":" const_expr]
enum_def: "enum" IDENT "{" enumerator ("," enumerator)* [","] "}" ";"
enumerator: IDENT ["=" const_expr]

function_def: decl_specs declarator compound_stmt
declaration: decl_specs [init_declarator_list] ";"
decl_specs: storage_class* type_qualifier* type_spec type_qualifier*
storage_class: "static" | "extern" | "register" | "auto" | "inline"
type_qualifier: "const" | "volatile" | "restrict"
?type_spec: builtin_type | struct_ref | enum_ref | TYPE_NAME
builtin_type: "void" | "char" | "short" | "int" | "long" | "float" | "double" | "signed" | "unsigned" | "bool"
  | "long" "long" | "unsigned" "int" | "unsigned" "long" | "unsigned" "char"
struct_ref: ("struct" | "union") IDENT
enum_ref: "enum" IDENT
init_declarator_list: init_declarator ("," init_declarator)*
init_declarator: declarator ["=" initializer]
declarator: pointer* direct_declarator
pointer: "*" type_qualifier*
?direct_declarator: IDENT
  | "(" declarator ")"
  | direct_declarator "[" [const_expr] "]"
  | direct_declarator "(" [param_list] ")"
param_list: param_decl ("," param_decl)* ["," "..."]
param_decl: decl_specs [declarator | abstract_declarator]
abstract_declarator: pointer+ | pointer* direct_abstract_declarator
direct_abstract_declarator: "(" abstract_declarator ")" | "[" [const_expr] "]" | "(" [param_list] ")"
initializer: assign_expr | "{" initializer_list [","] "}"
initializer_list: designated_initializer ("," designated_initializer)*
designated_initializer: [designator+ "="] initializer
designator: "[" const_expr "]" | "." IDENT
type_name: decl_specs [abstract_declarator]

?statement: compound_stmt | expr_stmt | if_stmt | while_stmt | do_stmt | for_stmt | switch_stmt
  | return_stmt | break_stmt | continue_stmt | goto_stmt | labeled_stmt | case_stmt | default_stmt
compound_stmt: "{" block_item* "}"
?block_item: declaration | statement
expr_stmt: [expr] ";"
if_stmt: "if" "(" expr ")" statement ["else" statement]
while_stmt: "while" "(" expr ")" statement
do_stmt: "do" statement "while" "(" expr ")" ";"
for_stmt: "for" "(" for_init [expr] ";" [expr] ")" statement
?for_init: declaration | expr_stmt
switch_stmt: "switch" "(" expr ")" compound_stmt
case_stmt: "case" const_expr ":" statement
default_stmt: "default" ":" statement
labeled_stmt: IDENT ":" statement
return_stmt: "return" [expr] ";"
break_stmt: "break" ";"
continue_stmt: "continue" ";"
goto_stmt: "goto" IDENT ";"

?expr: assign_expr | expr "," assign_expr
?assign_expr: cond_expr | unary_expr assign_op assign_expr
assign_op: "=" | "+=" | "-=" | "*=" | "/=" | "%=" | "<<=" | ">>=" | "&=" | "^=" | "|="
?const_expr: cond_expr
?cond_expr: lor_expr | lor_expr "?" expr ":" cond_expr
?lor_expr: land_expr | lor_expr "||" land_expr
?land_expr: bor_expr | land_expr "&&" bor_expr
?bor_expr: bxor_expr | bor_expr "|" bxor_expr
?bxor_expr: band_expr | bxor_expr "^" band_expr
?band_expr: eq_expr | band_expr "&" eq_expr
?eq_expr: rel_expr | eq_expr eq_op rel_expr
eq_op: "==" | "!="
?rel_expr: shift_expr | rel_expr rel_op shift_expr
rel_op: "<" | ">" | "<=" | ">="
?shift_expr: add_expr | shift_expr shift_op add_expr
shift_op: "<<" | ">>"
?add_expr: mul_expr | add_expr add_op mul_expr
add_op: "+" | "-"
?mul_expr: cast_expr | mul_expr mul_op cast_expr
mul_op: "*" | "/" | "%"
?cast_expr: unary_expr | "(" type_name ")" cast_expr
?unary_expr: postfix_expr
  | "++" unary_expr
  | "--" unary_expr
  | unary_op cast_expr
  | "sizeof" unary_expr
  | "sizeof" "(" type_name ")"
unary_op: "&" | "*" | "+" | "-" | "~" | "!"
?postfix_expr: primary_expr
  | postfix_expr "[" expr "]"
  | postfix_expr "(" [arg_list] ")"
  | postfix_expr "." IDENT
  | postfix_expr "->" IDENT
  | postfix_expr "++"
  | postfix_expr "--"
arg_list: assign_expr ("," assign_expr)*
?primary_expr: IDENT | constant | string_lit | "(" expr ")"
?constant: INT_LIT | FLOAT_LIT | CHAR_LIT | "true" | "false" | "NULL"
string_lit: STRING+

IDENT: /[A-Za-z_][A-Za-z0-9_]*/
TYPE_NAME: /[A-Z][A-Za-z0-9]*_t/
INT_LIT: /(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)([uU]?[lL]{0,2}|[lL]{1,2}[uU]?)/
FLOAT_LIT: /([0-9]+\.[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?[fFlL]?|[0-9]+[eE][+-]?[0-9]+[fFlL]?/
CHAR_LIT: /'([^'\\\n]|\\['"\\abfnrtv0]|\\x[0-9a-fA-F]{1,2})'/
STRING: /"([^"\\\n]|\\["'\\abfnrtv0]|\\x[0-9a-fA-F]{1,2})*"/
HEADER_NAME: /<[A-Za-z0-9_.\/]+>/
WS: /[ \t\r\n]+/
LINE_COMMENT: /\/\/[^\n]*/
BLOCK_COMMENT: /\/\*([^*]|\*+[^*\/])*\*+\//
%ignore WS
%ignore LINE_COMMENT
%ignore BLOCK_COMMENT
)grammar";

}  // namespace kestrix::bench
