// Lexer and recursive-descent parser of the script language.
#include "script/ast.h"

#include <cstring>

namespace tw::script {

namespace {

enum class TK { Ident, Number, String, Char, OpFn, Punct, Newline, End };

struct Token {
  TK kind;
  int line, col;
  std::string text;  // identifier, punctuation, operator of OpFn, raw string body
  Value number;
  // String: literal pieces and embedded expressions (source offsets).
  std::vector<std::string> pieces;
  struct Embedded { size_t begin, end; int line, col; };
  std::vector<Embedded> embedded;
};

[[noreturn]] void syntaxError(const std::string& name, int line, int col, const std::string& msg) {
  throw ScriptError(ScriptError::Kind::Syntax, msg, name, line, col);
}

const char* const kPuncts[] = {
  "<<=", ">>=", "::", ":=", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "-=", "*=",
  "/=", "%=", "&=", "|=", "^=", "<<", ">>", "+", "-", "*", "/", "%", "<", ">", "=", "!", "~",
  "&", "|", "^", "?", ":", ",", ".", ";", "(", ")", "[", "]", "{", "}"};

bool isBinaryOrAssign(const std::string& p) {
  static const char* const ops[] = {"+", "-", "*", "/", "%", "<<", ">>", "&", "|", "^", "&&",
                                    "||", "==", "!=", "<", "<=", ">", ">=", "=", ":=", "+=",
                                    "-=", "*=", "/=", "%=", "<<=", ">>=", "&=", "|=", "^=",
                                    ",", ".", "?", ":"};
  for (const char* o : ops)
    if (p == o) return true;
  return false;
}

class Lexer {
 public:
  Lexer(const std::string& src, size_t begin, size_t end, int line, int col, const std::string& name)
      : s_(src), pos_(begin), end_(end), line_(line), col_(col), name_(name) {}

  std::vector<Token> run() {
    std::vector<Token> raw;
    for (;;) {
      Token t = next();
      raw.push_back(t);
      if (t.kind == TK::End) break;
    }
    // Newlines end statements only where a statement can end.
    std::vector<Token> out;
    std::vector<char> brackets;
    for (size_t i = 0; i < raw.size(); ++i) {
      Token& t = raw[i];
      if (t.kind == TK::Punct) {
        const std::string& p = t.text;
        if (p == "(" || p == "[" || p == "{") brackets.push_back(p[0]);
        else if ((p == ")" || p == "]" || p == "}") && !brackets.empty()) brackets.pop_back();
      }
      if (t.kind != TK::Newline) {
        out.push_back(std::move(t));
        continue;
      }
      if (!brackets.empty() && brackets.back() != '{') continue;
      if (out.empty() || out.back().kind == TK::Newline) continue;
      if (out.back().kind == TK::Punct && isBinaryOrAssign(out.back().text)) continue;
      const Token& n = raw[i + 1];
      if (n.kind == TK::Punct && (n.text == "{" || n.text == ".")) continue;
      if (n.kind == TK::Ident && (n.text == "else" || n.text == "catch" || n.text == "finally")) continue;
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  char peek(size_t k = 0) const { return pos_ + k < end_ ? s_[pos_ + k] : '\0'; }
  bool atEnd(size_t k = 0) const { return pos_ + k >= end_; }
  void advance() {
    if (s_[pos_] == '\n') { ++line_; col_ = 1; } else { ++col_; }
    ++pos_;
  }

  void skipBlanks() {
    for (;;) {
      if (atEnd()) return;
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') { advance(); continue; }
      if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!atEnd() && peek() != '\n') advance();
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        int l = line_, cl = col_;
        advance(); advance();
        while (!(peek() == '*' && peek(1) == '/')) {
          if (atEnd()) syntaxError(name_, l, cl, "Unterminated comment");
          advance();
        }
        advance(); advance();
        continue;
      }
      return;
    }
  }

  Token next() {
    skipBlanks();
    Token t;
    t.line = line_;
    t.col = col_;
    if (atEnd()) { t.kind = TK::End; return t; }
    unsigned char c = static_cast<unsigned char>(peek());
    if (c == '\n') { advance(); t.kind = TK::Newline; return t; }
    if (std::isalpha(c) || c == '_') {
      t.kind = TK::Ident;
      while (!atEnd() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) {
        t.text += peek();
        advance();
      }
      return t;
    }
    if (std::isdigit(c)) return number(t);
    if (c == '"') return string(t);
    if (c == '\'') return character(t);
    if (c == '`') {
      advance();
      t.kind = TK::OpFn;
      while (!atEnd() && peek() != '`' && peek() != '\n') { t.text += peek(); advance(); }
      if (peek() != '`' || t.text.empty()) syntaxError(name_, t.line, t.col, "Unterminated operator name");
      advance();
      return t;
    }
    for (const char* p : kPuncts) {
      size_t n = std::strlen(p);
      if (pos_ + n <= end_ && s_.compare(pos_, n, p) == 0) {
        t.kind = TK::Punct;
        t.text = p;
        for (size_t i = 0; i < n; ++i) advance();
        return t;
      }
    }
    if (c == 0) syntaxError(name_, t.line, t.col, "Illegal NUL byte in source");
    if (c >= 0x80) syntaxError(name_, t.line, t.col, "Illegal byte outside a string");
    syntaxError(name_, t.line, t.col, std::string("Unexpected character '") + char(c) + "'");
  }

  Token& number(Token& t) {
    t.kind = TK::Number;
    std::string digits;
    int base = 10;
    bool isFloat = false;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      base = 16; advance(); advance();
      while (std::isxdigit(static_cast<unsigned char>(peek()))) { digits += peek(); advance(); }
    } else if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B')) {
      base = 2; advance(); advance();
      while (peek() == '0' || peek() == '1') { digits += peek(); advance(); }
    } else {
      while (std::isdigit(static_cast<unsigned char>(peek()))) { digits += peek(); advance(); }
      if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
        isFloat = true;
        digits += '.'; advance();
        while (std::isdigit(static_cast<unsigned char>(peek()))) { digits += peek(); advance(); }
      }
      if ((peek() == 'e' || peek() == 'E') &&
          (std::isdigit(static_cast<unsigned char>(peek(1))) ||
           ((peek(1) == '-' || peek(1) == '+') && std::isdigit(static_cast<unsigned char>(peek(2)))))) {
        isFloat = true;
        digits += 'e'; advance();
        if (peek() == '-' || peek() == '+') { digits += peek(); advance(); }
        while (std::isdigit(static_cast<unsigned char>(peek()))) { digits += peek(); advance(); }
      }
    }
    if (digits.empty()) syntaxError(name_, t.line, t.col, "Malformed number");
    std::string suffix;
    while (std::isalpha(static_cast<unsigned char>(peek()))) { suffix += char(std::tolower(peek())); advance(); }
    if (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '_')
      syntaxError(name_, t.line, t.col, "Malformed number");
    if (isFloat || (base == 10 && suffix == "f")) {
      if (!suffix.empty() && suffix != "f" && suffix != "l")
        syntaxError(name_, t.line, t.col, "Bad number suffix '" + suffix + "'");
      t.number = Value::dbl(std::strtod(digits.c_str(), nullptr));
      return t;
    }
    uint64_t v = 0;
    for (char d : digits) {
      unsigned dv = std::isdigit(static_cast<unsigned char>(d)) ? unsigned(d - '0')
                                                                 : unsigned(std::tolower(d) - 'a' + 10);
      if (v > (UINT64_MAX - dv) / unsigned(base))
        syntaxError(name_, t.line, t.col, "Number too large for 64 bits");
      v = v * unsigned(base) + dv;
    }
    bool u = suffix.find('u') != std::string::npos;
    size_t ls = 0;
    for (char ch : suffix) if (ch == 'l') ++ls;
    if (suffix.size() != (u ? 1u : 0u) + ls || ls > 2)
      syntaxError(name_, t.line, t.col, "Bad number suffix '" + suffix + "'");
    if (u && ls == 0 && v <= UINT32_MAX) t.number = Value::u32(uint32_t(v));
    else if (u) t.number = Value::u64(v);
    else if (ls == 0 && v <= INT32_MAX) t.number = Value::i32(int32_t(v));
    else if (ls == 0 && base != 10 && v <= UINT32_MAX) t.number = Value::u32(uint32_t(v));
    else if (v <= uint64_t(INT64_MAX)) t.number = Value::i64(int64_t(v));
    else t.number = Value::u64(v);
    return t;
  }

  // One escape after the backslash; appends to out.
  void escape(std::string& out) {
    int l = line_, cl = col_;
    advance();  // backslash
    if (atEnd()) syntaxError(name_, l, cl, "Unterminated string");
    char e = peek();
    advance();
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'a': out += '\a'; break;
      case '0': out += '\0'; break;
      case 'x': {
        unsigned v = 0; int n = 0;
        while (n < 2 && std::isxdigit(static_cast<unsigned char>(peek()))) {
          char d = peek(); advance(); ++n;
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(d)) ? unsigned(d - '0') : unsigned(std::tolower(d) - 'a' + 10));
        }
        if (n == 0) syntaxError(name_, l, cl, "Malformed \\x escape");
        out += char(v);
        break;
      }
      case 'u': {
        unsigned v = 0;
        for (int n = 0; n < 4; ++n) {
          char d = peek();
          if (!std::isxdigit(static_cast<unsigned char>(d))) syntaxError(name_, l, cl, "Malformed \\u escape");
          advance();
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(d)) ? unsigned(d - '0') : unsigned(std::tolower(d) - 'a' + 10));
        }
        if (v < 0x80) out += char(v);
        else if (v < 0x800) { out += char(0xC0 | (v >> 6)); out += char(0x80 | (v & 0x3F)); }
        else { out += char(0xE0 | (v >> 12)); out += char(0x80 | ((v >> 6) & 0x3F)); out += char(0x80 | (v & 0x3F)); }
        break;
      }
      default: out += e; break;  // \\ \" \' \$ and unknown escapes keep the character
    }
  }

  Token& string(Token& t) {
    t.kind = TK::String;
    advance();
    std::string cur;
    for (;;) {
      if (atEnd()) syntaxError(name_, t.line, t.col, "Unterminated string");
      char c = peek();
      if (c == '"') { advance(); break; }
      if (c == '\\') { escape(cur); continue; }
      if (c == '$' && peek(1) == '{') {
        int l = line_, cl = col_;
        advance(); advance();
        size_t begin = pos_;
        int bl = line_, bc = col_;
        int depth = 0;
        for (;;) {
          if (atEnd()) syntaxError(name_, l, cl, "Unterminated ${ in string");
          char d = peek();
          if (d == '"') {  // a string inside the expression
            advance();
            while (!atEnd() && peek() != '"') { if (peek() == '\\') advance(); if (!atEnd()) advance(); }
            if (atEnd()) syntaxError(name_, l, cl, "Unterminated ${ in string");
            advance();
            continue;
          }
          if (d == '{') ++depth;
          if (d == '}') { if (depth == 0) break; --depth; }
          advance();
        }
        t.pieces.push_back(std::move(cur));
        cur.clear();
        t.embedded.push_back({begin, pos_, bl, bc});
        advance();  // the closing brace
        continue;
      }
      cur += c;
      advance();
    }
    t.pieces.push_back(std::move(cur));
    return t;
  }

  Token& character(Token& t) {
    t.kind = TK::Char;
    advance();
    std::string v;
    while (!atEnd() && peek() != '\'' && peek() != '\n') {
      if (peek() == '\\') escape(v); else { v += peek(); advance(); }
    }
    if (peek() != '\'') syntaxError(name_, t.line, t.col, "Unterminated character literal");
    advance();
    if (v.size() != 1) syntaxError(name_, t.line, t.col, "A character literal holds one character");
    t.number = Value::chr(v[0]);
    return t;
  }

  const std::string& s_;
  size_t pos_, end_;
  int line_, col_;
  const std::string& name_;
};

bool isKeyword(const std::string& s) {
  static const char* const kw[] = {"def", "fun", "var", "auto", "global", "GLOBAL", "if", "else",
                                   "while", "for", "break", "continue", "return", "try", "catch",
                                   "finally", "switch", "case", "default", "true", "false",
                                   "class", "attr"};
  for (const char* k : kw)
    if (s == k) return true;
  return false;
}

class Parser {
 public:
  Parser(const std::string& src, Program& prog, const Limits& limits, std::vector<Token> toks)
      : src_(src), prog_(prog), limits_(limits), t_(std::move(toks)) {}

  Node* parseAll() {
    Node* block = prog_.make(NK::Block, 1, 1);
    skipNewlines();
    while (cur().kind != TK::End) {
      block->kids.push_back(statement());
      skipNewlines();
    }
    return block;
  }

  Node* parseEmbedded() {
    skipNewlines();
    Node* e = expr();
    skipNewlines();
    if (cur().kind != TK::End) fail(cur(), "Unexpected text in ${}");
    return e;
  }

 private:
  struct Depth {
    Parser& p;
    Depth(Parser& pp, const Token& t) : p(pp) {
      if (++p.depth_ > p.limits_.maxNesting)
        throw ScriptError(ScriptError::Kind::Limit, "Syntax nesting limit exceeded", p.prog_.name,
                          t.line, t.col);
    }
    ~Depth() { --p.depth_; }
  };

  const Token& cur() const { return t_[i_]; }
  const Token& peekTok(size_t k = 1) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  bool isP(const char* p) const { return cur().kind == TK::Punct && cur().text == p; }
  bool isId(const char* p) const { return cur().kind == TK::Ident && cur().text == p; }
  void skipNewlines() { while (cur().kind == TK::Newline) ++i_; }
  [[noreturn]] void fail(const Token& t, const std::string& msg) {
    syntaxError(prog_.name, t.line, t.col, msg);
  }
  std::string describe(const Token& t) const {
    switch (t.kind) {
      case TK::End: return "end of input";
      case TK::Newline: return "end of line";
      case TK::Ident: return "'" + t.text + "'";
      case TK::Punct: return "'" + t.text + "'";
      default: return "value";
    }
  }
  void expectP(const char* p) {
    if (!isP(p)) fail(cur(), std::string("Expected '") + p + "' but found " + describe(cur()));
    ++i_;
  }
  std::string ident() {
    if (cur().kind != TK::Ident) fail(cur(), "Expected a name but found " + describe(cur()));
    if (isKeyword(cur().text)) fail(cur(), "'" + cur().text + "' is a reserved word");
    return t_[i_++].text;
  }
  Node* make(NK k, const Token& t) { return prog_.make(k, t.line, t.col); }

  void endStatement() {
    if (isP(";") || cur().kind == TK::Newline) { ++i_; return; }
    if (isP("}") || cur().kind == TK::End) return;
    fail(cur(), "Expected end of statement but found " + describe(cur()));
  }

  Node* block() {
    skipNewlines();
    if (!isP("{")) fail(cur(), "Expected '{' but found " + describe(cur()));
    Depth d(*this, cur());
    Node* b = make(NK::Block, cur());
    ++i_;
    skipNewlines();
    while (!isP("}")) {
      if (cur().kind == TK::End) fail(cur(), "Missing '}' at end of input");
      b->kids.push_back(statement());
      skipNewlines();
    }
    ++i_;
    return b;
  }

  Node* statement() {
    const Token& t = cur();
    if (isP(";")) { ++i_; return make(NK::Noop, t); }
    if (isP("{")) return block();
    if (isP("}")) fail(t, "Unexpected '}'");
    if (t.kind == TK::Ident) {
      const std::string& w = t.text;
      if (w == "def") return def();
      if (w == "if") return ifStmt();
      if (w == "while") {
        ++i_;
        Node* n = make(NK::While, t);
        expectP("(");
        { Depth d(*this, t); n->kids.push_back(expr()); }
        expectP(")");
        n->body = block();
        return n;
      }
      if (w == "for") return forStmt();
      if (w == "switch") return switchStmt();
      if (w == "try") return tryStmt();
      if (w == "else") fail(t, "'else' without 'if'");
      if (w == "catch" || w == "finally") fail(t, "'" + w + "' without 'try'");
      if (w == "case" || w == "default") fail(t, "'" + w + "' outside 'switch'");
      if (w == "class" || w == "attr") fail(t, "'" + w + "' is not supported");
      if (w == "break" || w == "continue") {
        ++i_;
        Node* n = make(w == "break" ? NK::Break : NK::Continue, t);
        endStatement();
        return n;
      }
      if (w == "return") {
        ++i_;
        Node* n = make(NK::Return, t);
        if (!(isP(";") || isP("}") || cur().kind == TK::Newline || cur().kind == TK::End))
          n->kids.push_back(expr());
        endStatement();
        return n;
      }
    }
    Node* e = expr();
    endStatement();
    return e;
  }

  void params(Node* n) {
    expectP("(");
    Depth d(*this, cur());
    if (!isP(")")) {
      for (;;) {
        std::string type;
        std::string name = ident();
        while (isP("::")) { ++i_; name += "::" + ident(); }
        if (cur().kind == TK::Ident && !isKeyword(cur().text)) {
          type = name;
          name = ident();
        }
        for (const auto& p : n->names)
          if (p == name) fail(cur(), "Parameter '" + name + "' given twice");
        n->names.push_back(name);
        n->types.push_back(type);
        if (isP(",")) { ++i_; continue; }
        break;
      }
    }
    expectP(")");
  }

  Node* def() {
    const Token& t = cur();
    ++i_;
    Node* n = make(NK::Def, t);
    std::string first = ident();
    if (isP("::")) {
      ++i_;
      n->text = ident();
      n->names.push_back("this");
      n->types.push_back(first);
    } else {
      n->text = first;
    }
    params(n);
    if (isP(":")) {
      ++i_;
      Depth d(*this, t);
      n->guard = expr();
    }
    n->body = block();
    return n;
  }

  Node* ifStmt() {
    Node* n = make(NK::If, cur());
    for (;;) {
      const Token& t = cur();
      ++i_;  // "if"
      expectP("(");
      { Depth d(*this, t); n->kids.push_back(expr()); }
      expectP(")");
      n->kids.push_back(block());
      if (!isId("else")) break;
      ++i_;
      if (isId("if")) continue;
      n->kids.push_back(block());
      break;
    }
    return n;
  }

  Node* forStmt() {
    const Token& t = cur();
    ++i_;
    expectP("(");
    Depth d(*this, t);
    // Ranged form: for (x : range) or for (var x : range)
    size_t save = i_;
    if (isId("var") || isId("auto")) ++i_;
    if (cur().kind == TK::Ident && !isKeyword(cur().text) && peekTok().kind == TK::Punct &&
        peekTok().text == ":") {
      Node* n = make(NK::RangeFor, t);
      n->text = cur().text;
      i_ += 2;
      n->kids.push_back(expr());
      expectP(")");
      n->body = block();
      return n;
    }
    i_ = save;
    Node* n = make(NK::For, t);
    n->kids.push_back(isP(";") ? nullptr : expr());
    expectP(";");
    n->kids.push_back(isP(";") ? nullptr : expr());
    expectP(";");
    n->kids.push_back(isP(")") ? nullptr : expr());
    expectP(")");
    n->body = block();
    return n;
  }

  Node* switchStmt() {
    const Token& t = cur();
    ++i_;
    Node* n = make(NK::Switch, t);
    expectP("(");
    { Depth d(*this, t); n->kids.push_back(expr()); }
    expectP(")");
    skipNewlines();
    expectP("{");
    Depth d(*this, t);
    skipNewlines();
    bool sawDefault = false;
    while (!isP("}")) {
      const Token& c = cur();
      if (isId("case")) {
        if (sawDefault) fail(c, "'case' after 'default'");
        ++i_;
        Node* k = make(NK::Case, c);
        expectP("(");
        k->kids.push_back(expr());
        expectP(")");
        k->body = block();
        n->kids.push_back(k);
      } else if (isId("default")) {
        if (sawDefault) fail(c, "Second 'default' in 'switch'");
        sawDefault = true;
        ++i_;
        Node* k = make(NK::Default, c);
        k->body = block();
        n->kids.push_back(k);
      } else {
        fail(c, "Expected 'case' or 'default' but found " + describe(c));
      }
      skipNewlines();
    }
    ++i_;
    return n;
  }

  Node* tryStmt() {
    const Token& t = cur();
    ++i_;
    Node* n = make(NK::Try, t);
    n->body = block();
    while (isId("catch")) {
      Node* c = make(NK::Catch, cur());
      ++i_;
      if (isP("(")) {
        ++i_;
        c->text = ident();
        expectP(")");
      }
      if (isP(":")) {
        ++i_;
        Depth d(*this, t);
        c->guard = expr();
      }
      c->body = block();
      n->kids.push_back(c);
    }
    if (isId("finally")) {
      ++i_;
      n->guard = block();  // the finally block
    }
    if (n->kids.empty() && !n->guard) fail(cur(), "'try' without 'catch' or 'finally'");
    return n;
  }

 public:
  Node* expr() {
    Node* lhs = ternary();
    if (cur().kind == TK::Punct) {
      static const std::pair<std::string, Op> assigns[] = {
          {"=", Op::Set}, {":=", Op::Bind}, {"+=", Op::Add}, {"-=", Op::Sub}, {"*=", Op::Mul},
          {"/=", Op::Div}, {"%=", Op::Mod}, {"<<=", Op::Shl}, {">>=", Op::Shr},
          {"&=", Op::BitAnd}, {"|=", Op::BitOr}, {"^=", Op::BitXor}};
      for (const auto& a : assigns) {
        if (cur().text == a.first) {
          const Token& t = cur();
          ++i_;
          Depth d(*this, t);
          Node* n = make(NK::Assign, t);
          n->op = a.second;
          n->kids = {lhs, expr()};
          return n;
        }
      }
    }
    return lhs;
  }

 private:
  Node* ternary() {
    Node* c = logicalOr();
    if (!isP("?")) return c;
    const Token& t = cur();
    ++i_;
    Depth d(*this, t);
    Node* n = make(NK::Ternary, t);
    Node* a = expr();
    expectP(":");
    Node* b = ternary();
    n->kids = {c, a, b};
    return n;
  }

  Node* logicalOr() {
    Node* first = logicalAnd();
    if (!isP("||")) return first;
    Node* n = make(NK::Or, cur());
    n->kids.push_back(first);
    while (isP("||")) { ++i_; n->kids.push_back(logicalAnd()); }
    return n;
  }
  Node* logicalAnd() {
    Node* first = binary(0);
    if (!isP("&&")) return first;
    Node* n = make(NK::And, cur());
    n->kids.push_back(first);
    while (isP("&&")) { ++i_; n->kids.push_back(binary(0)); }
    return n;
  }

  // Levels tightest last; each level is one flat node, so long chains nest nothing.
  Node* binary(int level) {
    static const std::vector<std::vector<std::pair<std::string, Op>>> levels = {
        {{"|", Op::BitOr}},
        {{"^", Op::BitXor}},
        {{"&", Op::BitAnd}},
        {{"==", Op::Eq}, {"!=", Op::Ne}},
        {{"<", Op::Lt}, {"<=", Op::Le}, {">", Op::Gt}, {">=", Op::Ge}},
        {{"<<", Op::Shl}, {">>", Op::Shr}},
        {{"+", Op::Add}, {"-", Op::Sub}},
        {{"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod}}};
    if (level == int(levels.size())) return unary();
    Node* first = binary(level + 1);
    Node* n = nullptr;
    for (;;) {
      Op op = Op::None;
      if (cur().kind == TK::Punct)
        for (const auto& o : levels[size_t(level)])
          if (cur().text == o.first) op = o.second;
      if (op == Op::None) break;
      if (!n) {
        n = make(NK::Binary, cur());
        n->kids.push_back(first);
      }
      ++i_;
      n->ops.push_back(op);
      n->kids.push_back(binary(level + 1));
    }
    return n ? n : first;
  }

  Node* unary() {
    const Token& t = cur();
    if (t.kind == TK::Punct) {
      Op op = Op::None;
      if (t.text == "-") op = Op::Neg;
      else if (t.text == "+") op = Op::Plus;
      else if (t.text == "!") op = Op::Not;
      else if (t.text == "~") op = Op::Compl;
      else if (t.text == "++") op = Op::Inc;
      else if (t.text == "--") op = Op::Dec;
      if (op != Op::None) {
        ++i_;
        Depth d(*this, t);
        Node* operand = unary();
        // Fold negative literals so that -2147483648 keeps its C++ type rules simple.
        Node* n = make(NK::Unary, t);
        n->op = op;
        n->kids.push_back(operand);
        return n;
      }
    }
    return postfix();
  }

  void args(Node* call) {
    Depth d(*this, cur());
    ++i_;  // "("
    if (!isP(")")) {
      for (;;) {
        call->kids.push_back(expr());
        if (isP(",")) { ++i_; continue; }
        break;
      }
    }
    expectP(")");
  }

  Node* postfix() {
    Node* e = primary();
    for (;;) {
      const Token& t = cur();
      if (isP("(")) {
        Node* c = prog_.make(NK::Call, e->line, e->col);  // errors point at the callee
        c->kids.push_back(e);
        args(c);
        e = c;
      } else if (isP("[")) {
        Depth d(*this, t);
        ++i_;
        Node* ix = make(NK::Index, t);
        ix->kids = {e, expr()};
        expectP("]");
        e = ix;
      } else if (isP(".")) {
        ++i_;
        Node* dot = make(NK::Dot, t);
        dot->text = ident();
        dot->kids.push_back(e);
        if (isP("(")) {
          dot->hasCaptureList = true;  // called with parentheses
          args(dot);
        }
        e = dot;
      } else if (isP("++") || isP("--")) {
        ++i_;
        Node* n = make(NK::PostIncDec, t);
        n->op = t.text == "++" ? Op::Inc : Op::Dec;
        n->kids.push_back(e);
        e = n;
      } else {
        return e;
      }
    }
  }

  Node* lambda() {
    const Token& t = cur();
    ++i_;
    Node* n = make(NK::Lambda, t);
    if (isP("[")) {
      ++i_;
      n->hasCaptureList = true;
      if (!isP("]")) {
        for (;;) {
          n->captures.push_back(ident());
          if (isP(",")) { ++i_; continue; }
          break;
        }
      }
      expectP("]");
    }
    params(n);
    n->body = block();
    return n;
  }

  Node* primary() {
    const Token& t = cur();
    switch (t.kind) {
      case TK::Number:
      case TK::Char: {
        ++i_;
        Node* n = make(NK::Literal, t);
        n->literal = t.number;
        return n;
      }
      case TK::String: return stringLit();
      case TK::OpFn: {
        ++i_;
        Node* n = make(NK::OpFn, t);
        n->text = t.text;
        return n;
      }
      case TK::Ident: {
        const std::string& w = t.text;
        if (w == "true" || w == "false") {
          ++i_;
          Node* n = make(NK::Literal, t);
          n->literal = Value::boolean(w == "true");
          return n;
        }
        if (w == "fun") return lambda();
        if (w == "var" || w == "auto") {
          ++i_;
          Node* n = make(NK::VarDecl, t);
          if (isP("&")) { ++i_; n->kind = NK::RefDecl; }
          n->text = ident();
          return n;
        }
        if (w == "global" || w == "GLOBAL") {
          ++i_;
          Node* n = make(NK::GlobalDecl, t);
          n->text = ident();
          return n;
        }
        if (w == "class" || w == "attr") fail(t, "'" + w + "' is not supported");
        if (isKeyword(w)) fail(t, "Unexpected '" + w + "'");
        ++i_;
        Node* n = make(NK::Ident, t);
        n->text = w;
        return n;
      }
      case TK::Punct:
        if (t.text == "(") {
          Depth d(*this, t);
          ++i_;
          Node* e = expr();
          expectP(")");
          return e;
        }
        if (t.text == "[") return containerLit();
        fail(t, "Unexpected " + describe(t));
      case TK::Newline:
      case TK::End:
        fail(t, "Unexpected " + describe(t));
    }
    fail(t, "Unexpected token");
  }

  Node* containerLit() {
    const Token& t = cur();
    Depth d(*this, t);
    ++i_;
    Node* n = make(NK::VecLit, t);
    if (isP("]")) { ++i_; return n; }
    if (isP(":") && peekTok().kind == TK::Punct && peekTok().text == "]") {  // [:] empty map
      i_ += 2;
      n->kind = NK::MapLit;
      return n;
    }
    Node* first = expr();
    if (isP(":")) {
      n->kind = NK::MapLit;
      ++i_;
      n->kids = {first, expr()};
      while (isP(",")) {
        ++i_;
        n->kids.push_back(expr());
        expectP(":");
        n->kids.push_back(expr());
      }
    } else {
      n->kids.push_back(first);
      while (isP(",")) { ++i_; n->kids.push_back(expr()); }
    }
    expectP("]");
    return n;
  }

  Node* stringLit() {
    const Token& t = cur();
    ++i_;
    if (t.embedded.empty()) {
      Node* n = make(NK::Literal, t);
      n->literal = Value::string(t.pieces.empty() ? std::string() : t.pieces[0]);
      return n;
    }
    Node* n = make(NK::Interp, t);
    n->names = t.pieces;
    for (const auto& e : t.embedded) {
      Depth d(*this, t);
      Lexer lx(src_, e.begin, e.end, e.line, e.col, prog_.name);
      Parser sub(src_, prog_, limits_, lx.run());
      sub.depth_ = depth_;
      n->kids.push_back(sub.parseEmbedded());
    }
    return n;
  }

  const std::string& src_;
  Program& prog_;
  const Limits& limits_;
  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

std::shared_ptr<Program> parseProgram(const std::string& text, const std::string& name,
                                      const Limits& limits) {
  if (text.size() > limits.maxSourceBytes)
    throw ScriptError(ScriptError::Kind::Limit, "Source larger than the limit", name, 1, 1);
  auto prog = std::make_shared<Program>();
  prog->name = name;
  // CRLF reads as LF.
  std::string src;
  src.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) src += text[i];
  Lexer lx(src, 0, src.size(), 1, 1, prog->name);
  Parser p(src, *prog, limits, lx.run());
  prog->root = p.parseAll();
  return prog;
}

const char* opText(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Not: return "!";
    case Op::Compl: return "~";
    case Op::Inc: return "++";
    case Op::Dec: return "--";
    case Op::Set: return "=";
    case Op::Bind: return ":=";
    case Op::None: break;
  }
  return "?";
}

}  // namespace tw::script
