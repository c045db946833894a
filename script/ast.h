// Syntax tree of a parsed script. Nodes live in their program's arena, so
// deep trees are freed without recursion.
#pragma once

#include "script/engine.h"

#include <memory>
#include <string>
#include <vector>

namespace tw::script {

enum class NK : uint8_t {
  Literal, Interp, Ident, OpFn, VecLit, MapLit, Lambda, Call, Index, Dot, Unary, PostIncDec,
  Binary, And, Or, Ternary, Assign, VarDecl, RefDecl, GlobalDecl, Block, If, While, For,
  RangeFor, Switch, Case, Default, Try, Catch, Break, Continue, Return, Def, Noop
};

enum class Op : uint8_t {
  Add, Sub, Mul, Div, Mod, Shl, Shr, BitAnd, BitOr, BitXor, Eq, Ne, Lt, Le, Gt, Ge,
  // prefix
  Neg, Plus, Not, Compl, Inc, Dec,
  // assignment
  Set, Bind, None
};

struct Node {
  NK kind;
  int line = 0, col = 0;
  Op op = Op::None;
  std::string text;                 // identifier, def name, class of a method
  Value literal;                    // Literal
  std::vector<Node*> kids;
  std::vector<Op> ops;              // Binary: one between each two operands
  std::vector<std::string> names;   // parameters; Interp: literal pieces
  std::vector<std::string> types;   // parameter types ("" = any)
  std::vector<std::string> captures;
  bool hasCaptureList = false;
  Node* guard = nullptr;
  Node* body = nullptr;
};

struct Program {
  std::string name;
  std::vector<std::unique_ptr<Node>> arena;
  Node* root = nullptr;
  Node* make(NK k, int line, int col) {
    arena.push_back(std::make_unique<Node>());
    Node* n = arena.back().get();
    n->kind = k;
    n->line = line;
    n->col = col;
    return n;
  }
};

// Parses text; throws ScriptError (Syntax or Limit).
std::shared_ptr<Program> parseProgram(const std::string& text, const std::string& name,
                                      const Limits& limits);

const char* opText(Op op);

}  // namespace tw::script
