// Tree-walking evaluator: scopes, dispatch, budgets.
#include "script/interp.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <unordered_set>

namespace tw::script {

using Kind = ScriptError::Kind;

namespace {

// Internal marker for a script error raised while no position is known yet.
bool isInt(Type t) { return t >= Type::Int && t <= Type::ULong; }

Type promote(Type t) { return t == Type::Char ? Type::Int : t; }

// C++'s usual arithmetic conversions over our kinds.
Type commonType(Type a, Type b) {
  a = promote(a);
  b = promote(b);
  if (a == Type::Double || b == Type::Double) return Type::Double;
  if (a == b) return a;
  auto rank = [](Type t) { return (t == Type::Int || t == Type::UInt) ? 1 : 2; };
  auto isUnsigned = [](Type t) { return t == Type::UInt || t == Type::ULong; };
  if (isUnsigned(a) == isUnsigned(b)) return rank(a) >= rank(b) ? a : b;
  Type u = isUnsigned(a) ? a : b, s = isUnsigned(a) ? b : a;
  if (rank(u) >= rank(s)) return u;
  // The signed type is wider: it holds every value of the unsigned one.
  return s;
}

uint64_t bitsOf(const Value& v) {
  switch (v.type) {
    case Type::Int: return uint64_t(int64_t(v.num.i));
    case Type::UInt: return v.num.u;
    case Type::Long: return uint64_t(v.num.l);
    case Type::ULong: return v.num.ul;
    case Type::Char: return uint64_t(int64_t(v.num.c));
    case Type::Double: {
      double d = v.num.d;
      if (std::isnan(d)) return 0;
      if (d >= 18446744073709551616.0) return UINT64_MAX;
      if (d <= -9223372036854775808.0) return uint64_t(INT64_MIN);
      if (d < 0) return uint64_t(int64_t(d));
      if (d >= 9223372036854775808.0) return uint64_t(d);
      return uint64_t(int64_t(d));
    }
    default: return 0;
  }
}

double doubleOf(const Value& v) {
  switch (v.type) {
    case Type::Int: return v.num.i;
    case Type::UInt: return v.num.u;
    case Type::Long: return double(v.num.l);
    case Type::ULong: return double(v.num.ul);
    case Type::Char: return v.num.c;
    case Type::Double: return v.num.d;
    default: return 0;
  }
}

Value fromBits(uint64_t b, Type t) {
  switch (t) {
    case Type::Int: return Value::i32(int32_t(uint32_t(b)));
    case Type::UInt: return Value::u32(uint32_t(b));
    case Type::Long: return Value::i64(int64_t(b));
    case Type::ULong: return Value::u64(b);
    case Type::Char: return Value::chr(char(uint8_t(b)));
    default: return Value::i32(0);
  }
}

bool isSignedKind(Type t) { return t == Type::Int || t == Type::Long || t == Type::Char; }
int bitWidth(Type t) { return (t == Type::Int || t == Type::UInt) ? 32 : t == Type::Char ? 8 : 64; }

std::string formatDouble(double d) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << d;
  return os.str();
}

}  // namespace

int64_t Value::asInt() const { return int64_t(bitsOf(*this)); }
double Value::asDouble() const { return doubleOf(*this); }

Value Value::vector(std::vector<Value> items) {
  Value v;
  v.type = Type::Vector;
  v.vec = std::make_shared<VectorData>();
  for (auto& i : items) v.vec->push_back(std::make_shared<Box>(std::move(i)));
  return v;
}

// ---------------------------------------------------------------------------
// Entry: one call into the engine from the host, outermost or re-entrant.

struct Interp::Entry {
  Interp& in;
  uint64_t steps;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration hostTime;
  size_t frames;
  Flow flow;
  int loopDepth, switchDepth, line, col;
  std::string file;
  std::vector<std::string> chain;
  const char* stackBase;

  explicit Entry(Interp& i) : in(i) {
    if (std::this_thread::get_id() != in.owner_)
      throw std::logic_error("script engine used from a thread other than its own");
    if (in.destroying_) throw std::logic_error("script engine used while it is destroyed");
    steps = in.steps_;
    started = in.started_;
    hostTime = in.hostTime_;
    frames = in.frames_.size();
    flow = in.flow_;
    loopDepth = in.loopDepth_;
    switchDepth = in.switchDepth_;
    line = in.line_;
    col = in.col_;
    file = in.file_;
    chain = in.chain_;
    stackBase = in.stackBase_;
    char here;
    if (in.entries_ == 0) in.stackBase_ = &here;
    ++in.entries_;
    in.steps_ = 0;
    in.stepsAtClockCheck_ = 0;
    in.started_ = std::chrono::steady_clock::now();
    in.hostTime_ = {};
    in.flow_ = Flow::Normal;
    in.loopDepth_ = 0;
    in.switchDepth_ = 0;
  }
  ~Entry() {
    in.frames_.resize(frames);
    in.steps_ = steps;
    in.started_ = started;
    in.hostTime_ = hostTime;
    in.flow_ = flow;
    in.loopDepth_ = loopDepth;
    in.switchDepth_ = switchDepth;
    in.line_ = line;
    in.col_ = col;
    in.file_ = file;
    in.chain_ = chain;
    --in.entries_;
    in.stackBase_ = stackBase;
    if (in.entries_ == 0) in.stackBase_ = nullptr;
  }
};

Interp::Interp(Engine& e, Limits l) : engine(e), limits(l), owner_(std::this_thread::get_id()) {
  output = [](const std::string& s) { fwrite(s.data(), 1, s.size(), stdout); };
  defineStdlib();
}

Interp::~Interp() {
  destroying_ = true;
  // Break cycles through captured variables so that everything is freed.
  for (auto& w : lambdas_)
    if (auto o = w.lock()) o->captures.clear();
  for (auto& [name, fs] : functions_)
    for (auto& o : fs->overloads) o->captures.clear();
  globals_.clear();
  topScope_.vars.clear();
  frames_.clear();
}

// A chain of closures, each capturing the one before, would otherwise be freed
// by recursion as deep as the chain: the captures of a dying closure are queued
// and freed one after another by the outermost destructor.
Overload::~Overload() {
  if (captures.empty()) return;
  static thread_local std::vector<std::map<std::string, BoxPtr>> pending;
  static thread_local bool draining = false;
  pending.push_back(std::move(captures));
  if (draining) return;
  draining = true;
  while (!pending.empty()) {
    auto next = std::move(pending.back());
    pending.pop_back();
    next.clear();
  }
  draining = false;
}

// ---------------------------------------------------------------------------
// Registration

TypeInfo* Interp::typeOf(std::type_index t) {
  auto it = types_.find(t);
  if (it != types_.end()) return it->second.get();
  auto info = std::make_unique<TypeInfo>();
  int status = 0;
  char* pretty = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  info->name = status == 0 && pretty ? pretty : t.name();
  std::free(pretty);
  // A base named only by addBase goes by its class name, without namespaces.
  size_t colon = info->name.rfind("::");
  if (info->name.find('<') == std::string::npos && colon != std::string::npos)
    info->name = info->name.substr(colon + 2);
  TypeInfo* p = info.get();
  types_.emplace(t, std::move(info));
  return p;
}

void Interp::declareType(std::type_index t, const std::string& name) {
  typeOf(t)->name = name;
  typeNames_[name] = typeOf(t);
}

void Interp::declareBase(std::type_index base, std::type_index derived, void* (*up)(void*),
                         void* (*down)(void*)) {
  TypeInfo* b = typeOf(base);
  TypeInfo* d = typeOf(derived);
  for (auto& x : d->bases)
    if (x.type == b) return;
  d->bases.push_back({b, up, down});
}

void Interp::addHost(const std::string& name, detail::HostOverload o) {
  auto ov = std::make_shared<Overload>();
  ov->name = name;
  ov->isHost = true;
  ov->host = std::move(o);
  auto& fs = functions_[name];
  if (!fs) {
    fs = std::make_shared<FunctionSet>();
    fs->name = name;
  }
  fs->overloads.push_back(std::move(ov));
}

void Interp::addBuiltin(const std::string& name, std::vector<detail::ParamSpec> params,
                        std::function<BoxPtr(std::vector<BoxPtr>&)> f, bool variadic) {
  auto ov = std::make_shared<Overload>();
  ov->name = name;
  ov->builtin = std::move(f);
  ov->builtinParams = std::move(params);
  ov->variadic = variadic;
  auto& fs = functions_[name];
  if (!fs) {
    fs = std::make_shared<FunctionSet>();
    fs->name = name;
  }
  fs->overloads.push_back(std::move(ov));
}

void Interp::setGlobal(const std::string& name, Value v) {
  auto& b = globals_[name];
  if (!b) b = box(std::move(v));
  else b->v = std::move(v);
}

// ---------------------------------------------------------------------------
// Errors and budgets

void Interp::error(const std::string& msg, Kind k) {
  throw ScriptError(k, msg, file_, line_, col_, chain_);
}

void Interp::step(uint64_t n) {
  if (destroying_) throw std::logic_error("script engine destroyed while it is running");
  steps_ += n;
  if (steps_ > limits.maxSteps) error("Step limit of " + std::to_string(limits.maxSteps) + " exceeded", Kind::Limit);
  if (steps_ - stepsAtClockCheck_ >= 4096) {
    stepsAtClockCheck_ = steps_;
    auto used = std::chrono::steady_clock::now() - started_ - hostTime_;
    if (std::chrono::duration<double>(used).count() > limits.maxSeconds)
      error("Time limit of " + formatDouble(limits.maxSeconds) + " s exceeded", Kind::Limit);
  }
  char here;
  auto base = reinterpret_cast<uintptr_t>(stackBase_), now = reinterpret_cast<uintptr_t>(&here);
  if (base && (base > now ? base - now : now - base) > limits.stackBytes)
    error("Stack limit exceeded", Kind::Limit);
  if (allocatedSinceWalk() > std::min<size_t>(32u << 20, limits.maxLiveBytes / 8 + 1)) {
    allocatedSinceWalk() = 0;
    size_t live = liveBytes();
    if (live > limits.maxLiveBytes)
      error("Live data of " + std::to_string(live) + " bytes is over the limit of " + std::to_string(limits.maxLiveBytes), Kind::Limit);
  }
}

// Data reachable from variables, globals and captures; temporaries of the
// expression being evaluated are not counted.
size_t Interp::liveBytes() {
  std::unordered_set<const void*> seen;
  std::vector<const Box*> todo;
  auto push = [&](const BoxPtr& b) { if (b && seen.insert(b.get()).second) todo.push_back(b.get()); };
  auto pushScope = [&](const Scope& sc) { for (auto& [k, b] : sc.vars) push(b); };
  auto pushFunctions = [&](const FunctionSet& fs) {
    for (auto& o : fs.overloads) if (seen.insert(o.get()).second) for (auto& [k, b] : o->captures) push(b);
  };
  for (auto& [k, b] : globals_) push(b);
  pushScope(topScope_);
  for (auto& f : frames_) for (auto& sc : f.scopes) pushScope(sc);
  for (auto& [k, fs] : functions_) pushFunctions(*fs);
  push(returnValue_);
  size_t total = 0;
  while (!todo.empty()) {
    const Box* b = todo.back();
    todo.pop_back();
    const Value& v = b->v;
    total += sizeof(Box) + v.str.capacity();
    if (v.vec && seen.insert(v.vec.get()).second) {
      total += v.vec->capacity() * sizeof(BoxPtr);
      for (auto& e : *v.vec) push(e);
    }
    if (v.map && seen.insert(v.map.get()).second) {
      for (auto& [k, e] : *v.map) { total += 64 + k.capacity(); push(e); }
    }
    if (v.fn && seen.insert(v.fn.get()).second) pushFunctions(*v.fn);
  }
  return total;
}

void Interp::checkString(size_t n) {
  if (n > limits.maxStringBytes) error("String larger than the limit of " + std::to_string(limits.maxStringBytes) + " bytes", Kind::Limit);
  step(n / 1024);
}

void Interp::checkElements(size_t n) {
  if (n > limits.maxElements) error("Container larger than the limit of " + std::to_string(limits.maxElements) + " elements", Kind::Limit);
}

// ---------------------------------------------------------------------------
// Values

std::string Interp::typeName(const Value& v) const {
  switch (v.type) {
    case Type::Undef: return "void";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::UInt: return "unsigned int";
    case Type::Long: return "long long";
    case Type::ULong: return "unsigned long long";
    case Type::Double: return "double";
    case Type::Char: return "char";
    case Type::String: return "string";
    case Type::Vector: return "Vector";
    case Type::Map: return "Map";
    case Type::Pair: return "Pair";
    case Type::Function: return "Function";
    case Type::Host: {
      auto it = types_.find(v.obj->type);
      return it != types_.end() ? it->second->name : const_cast<Interp*>(this)->typeOf(v.obj->type)->name;
    }
  }
  return "?";
}

std::vector<std::vector<std::string>> Interp::overloadSignatures(const std::string& name) {
  using Cat = detail::ParamSpec::Cat;
  std::vector<std::vector<std::string>> out;
  auto it = functions_.find(name);
  if (it == functions_.end()) return out;
  for (auto& o : it->second->overloads) {
    std::vector<std::string> sig;
    if (o->isHost || o->builtin) {
      for (auto& p : o->isHost ? o->host.params : o->builtinParams) {
        switch (p.cat) {
          case Cat::Any: sig.push_back("Value"); break;
          case Cat::Bool: sig.push_back("bool"); break;
          case Cat::String: sig.push_back("string"); break;
          case Cat::Function: sig.push_back("Function"); break;
          case Cat::Vector: sig.push_back("Vector"); break;
          case Cat::Map: sig.push_back("Map"); break;
          case Cat::Pair: sig.push_back("Pair"); break;
          case Cat::Number: {
            Value probe;
            probe.type = p.number;
            sig.push_back(p.number == Type::Undef ? "number" : typeName(probe));
            break;
          }
          case Cat::Host: sig.push_back(typeOf(p.host)->name); break;
          case Cat::NullableHost: sig.push_back("Nullable<" + typeOf(p.host)->name + ">"); break;
        }
      }
    } else {
      for (auto& t : o->paramTypes) sig.push_back(t.empty() ? "any" : t);
    }
    out.push_back(std::move(sig));
  }
  return out;
}

std::string Interp::toString(const Value& v) {
  switch (v.type) {
    case Type::Undef: return "";
    case Type::Bool: return v.num.b ? "true" : "false";
    case Type::Int: return std::to_string(v.num.i);
    case Type::UInt: return std::to_string(v.num.u);
    case Type::Long: return std::to_string(v.num.l);
    case Type::ULong: return std::to_string(v.num.ul);
    case Type::Double: return formatDouble(v.num.d);
    case Type::Char: return std::string(1, v.num.c);
    case Type::String: return v.str;
    case Type::Vector: {
      std::string s = "[";
      for (size_t i = 0; i < v.vec->size(); ++i) {
        if (i) s += ", ";
        s += toString((*v.vec)[i]->v);
        checkString(s.size());
      }
      return s + "]";
    }
    case Type::Map: {
      std::string s = "[";
      bool first = true;
      for (auto& [k, b] : *v.map) {
        if (!first) s += ", ";
        first = false;
        s += "<" + k + "," + toString(b->v) + ">";
        checkString(s.size());
      }
      return s + "]";
    }
    case Type::Pair: return "<" + toString((*v.vec)[0]->v) + "," + toString((*v.vec)[1]->v) + ">";
    case Type::Function: return "Function";
    case Type::Host: {
      if (v.obj->type == std::type_index(typeid(std::runtime_error)) && v.obj->ptr)
        return static_cast<std::runtime_error*>(v.obj->ptr)->what();
      return typeName(v);
    }
  }
  return "";
}

Value Interp::copyValue(const Value& v, int depth) {
  if (v.type != Type::Vector && v.type != Type::Map && v.type != Type::Pair) {
    if (v.type == Type::String) step(v.str.size() / 1024);
    return v;
  }
  if (depth >= limits.maxContainerNesting) error("Container nesting deeper than the limit of " + std::to_string(limits.maxContainerNesting), Kind::Limit);
  Value out;
  out.type = v.type;
  if (v.type == Type::Map) {
    out.map = std::make_shared<MapData>();
    step(v.map->size());
    for (auto& [k, b] : *v.map) out.map->emplace(k, box(copyValue(b->v, depth + 1)));
  } else {
    out.vec = std::make_shared<VectorData>();
    out.vec->reserve(v.vec->size());
    step(v.vec->size());
    for (auto& b : *v.vec) out.vec->push_back(box(copyValue(b->v, depth + 1)));
  }
  return out;
}

int containerDepth(const Value& v) {
  int d = 0;
  if (v.type == Type::Vector || v.type == Type::Pair)
    for (auto& b : *v.vec) d = std::max(d, containerDepth(b->v) + 1);
  else if (v.type == Type::Map)
    for (auto& [k, b] : *v.map) d = std::max(d, containerDepth(b->v) + 1);
  return d;
}

Value Interp::convertNumber(const Value& v, Type to) {
  if (v.type == to) return v;
  if (to == Type::Double) return Value::dbl(doubleOf(v));
  return fromBits(bitsOf(v), to);
}

void Interp::assign(Box& target, const Value& v) {
  if (target.v.isNumber() && v.isNumber()) {
    target.v = convertNumber(v, target.v.type);
    return;
  }
  target.v = copyValue(v);
}

bool Interp::valuesEqual(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) return arith(Op::Eq, a, b).num.b;
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::Undef: return true;
    case Type::Bool: return a.num.b == b.num.b;
    case Type::String: return a.str == b.str;
    case Type::Vector:
    case Type::Pair:
      if (a.vec->size() != b.vec->size()) return false;
      for (size_t i = 0; i < a.vec->size(); ++i)
        if (!valuesEqual((*a.vec)[i]->v, (*b.vec)[i]->v)) return false;
      return true;
    case Type::Map: {
      if (a.map->size() != b.map->size()) return false;
      auto i = a.map->begin();
      auto j = b.map->begin();
      for (; i != a.map->end(); ++i, ++j)
        if (i->first != j->first || !valuesEqual(i->second->v, j->second->v)) return false;
      return true;
    }
    case Type::Function: return a.fn == b.fn;
    case Type::Host: return a.obj->ptr == b.obj->ptr;
    default: return false;
  }
}

bool Interp::valuesLess(const Value& a, const Value& b) {
  return arith(Op::Lt, a, b).num.b;
}

Value Interp::arith(Op op, const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    Type t = commonType(a.type, b.type);
    if (t == Type::Double) {
      double x = doubleOf(a), y = doubleOf(b);
      switch (op) {
        case Op::Add: return Value::dbl(x + y);
        case Op::Sub: return Value::dbl(x - y);
        case Op::Mul: return Value::dbl(x * y);
        case Op::Div: return Value::dbl(x / y);
        case Op::Mod: return Value::dbl(std::fmod(x, y));
        case Op::Eq: return Value::boolean(x == y);
        case Op::Ne: return Value::boolean(x != y);
        case Op::Lt: return Value::boolean(x < y);
        case Op::Le: return Value::boolean(x <= y);
        case Op::Gt: return Value::boolean(x > y);
        case Op::Ge: return Value::boolean(x >= y);
        default: error(std::string("Operator '") + opText(op) + "' needs integers, not double");
      }
    }
    // Shifts take the type of the promoted left operand.
    if (op == Op::Shl || op == Op::Shr) {
      Type lt = promote(a.type);
      if (lt == Type::Double || promote(b.type) == Type::Double) error("Shift of a double");
      uint64_t x = bitsOf(a);
      bool negCount = isSignedKind(b.type) ? int64_t(bitsOf(b)) < 0 : false;
      uint64_t n = bitsOf(b);
      if (negCount || n >= uint64_t(bitWidth(lt))) error("Shift count " + toString(b) + " out of range");
      if (op == Op::Shl) return fromBits(x << n, lt);
      if (isSignedKind(lt)) {
        int64_t sx = lt == Type::Int ? int64_t(int32_t(uint32_t(x))) : int64_t(x);
        return fromBits(uint64_t(sx >> n), lt);
      }
      uint64_t ux = lt == Type::UInt ? (x & 0xFFFFFFFFu) : x;
      return fromBits(ux >> n, lt);
    }
    uint64_t x = bitsOf(a), y = bitsOf(b);
    bool sgn = isSignedKind(t);
    int w = bitWidth(t);
    auto norm = [&](uint64_t v) -> uint64_t {  // value as the kind holds it
      if (w == 32) return sgn ? uint64_t(int64_t(int32_t(uint32_t(v)))) : (v & 0xFFFFFFFFu);
      return v;
    };
    x = norm(x);
    y = norm(y);
    switch (op) {
      case Op::Add: return fromBits(x + y, t);
      case Op::Sub: return fromBits(x - y, t);
      case Op::Mul: return fromBits(x * y, t);
      case Op::Div:
      case Op::Mod: {
        if (y == 0) error(op == Op::Div ? "Arithmetic error: division by zero" : "Arithmetic error: modulus by zero");
        if (sgn) {
          int64_t sx = int64_t(x), sy = int64_t(y);
          int64_t minv = w == 32 ? INT32_MIN : INT64_MIN;
          if (sx == minv && sy == -1) error("Arithmetic error: overflow in division");
          return fromBits(uint64_t(op == Op::Div ? sx / sy : sx % sy), t);
        }
        return fromBits(op == Op::Div ? x / y : x % y, t);
      }
      case Op::BitAnd: return fromBits(x & y, t);
      case Op::BitOr: return fromBits(x | y, t);
      case Op::BitXor: return fromBits(x ^ y, t);
      case Op::Eq: return Value::boolean(x == y);
      case Op::Ne: return Value::boolean(x != y);
      default: break;
    }
    bool less, eq = x == y;
    if (sgn) less = int64_t(x) < int64_t(y); else less = x < y;
    switch (op) {
      case Op::Lt: return Value::boolean(less);
      case Op::Le: return Value::boolean(less || eq);
      case Op::Gt: return Value::boolean(!less && !eq);
      case Op::Ge: return Value::boolean(!less);
      default: break;
    }
  }
  if (a.type == Type::String && (b.type == Type::String || b.type == Type::Char)) {
    if (op == Op::Add) {
      checkString(a.str.size() + (b.type == Type::Char ? 1 : b.str.size()));
      return Value::string(b.type == Type::Char ? a.str + b.num.c : a.str + b.str);
    }
    if (b.type == Type::String) {
      int c = a.str.compare(b.str);
      switch (op) {
        case Op::Eq: return Value::boolean(c == 0);
        case Op::Ne: return Value::boolean(c != 0);
        case Op::Lt: return Value::boolean(c < 0);
        case Op::Le: return Value::boolean(c <= 0);
        case Op::Gt: return Value::boolean(c > 0);
        case Op::Ge: return Value::boolean(c >= 0);
        default: break;
      }
    }
  }
  if (op == Op::Eq) return Value::boolean(valuesEqual(a, b));
  if (op == Op::Ne) return Value::boolean(!valuesEqual(a, b));
  error(std::string("Error with function dispatch for operator '") + opText(op) + "' with (" +
        typeName(a) + ", " + typeName(b) + ")");
}

BoxPtr Interp::binaryOp(Op op, const Value& a, const Value& b) { return box(arith(op, a, b)); }

// ---------------------------------------------------------------------------
// Scopes

BoxPtr* Interp::findVar(const std::string& name) {
  if (!frames_.empty()) {
    Frame& f = frames_.back();
    for (auto s = f.scopes.rbegin(); s != f.scopes.rend(); ++s) {
      auto it = s->vars.find(name);
      if (it != s->vars.end()) return &it->second;
    }
    if (f.top) {
      auto it = topScope_.vars.find(name);
      if (it != topScope_.vars.end()) return &it->second;
    }
  }
  auto g = globals_.find(name);
  if (g != globals_.end()) return &g->second;
  return nullptr;
}

Interp::Scope& Interp::innermost() {
  Frame& f = frames_.back();
  if (f.scopes.empty()) {
    if (f.top) return topScope_;
    f.scopes.emplace_back();
  }
  return f.scopes.back();
}

void Interp::declare(const std::string& name, BoxPtr b, const Node* at) {
  auto& vars = innermost().vars;
  if (vars.count(name)) {
    setPos(at);
    error("Variable redefined: '" + name + "'");
  }
  vars.emplace(name, std::move(b));
}

Value Interp::functionValue(const std::string& name) {
  Value v;
  auto it = functions_.find(name);
  if (it == functions_.end()) return v;
  v.type = Type::Function;
  v.fn = it->second;
  return v;
}

bool Interp::functionExists(const std::string& name) { return functions_.count(name) != 0; }

BoxPtr Interp::lookup(const Node* n) {
  if (BoxPtr* b = findVar(n->text)) return *b;
  Value f = functionValue(n->text);
  if (f.type == Type::Function) return box(std::move(f));
  setPos(n);
  error("Can not find object: " + n->text);
}

bool Interp::condition(const Node* n) {
  step();
  if (n->kind == NK::Literal) {
    if (n->literal.type != Type::Bool) { setPos(n); error("Condition not boolean"); }
    return n->literal.num.b;
  }
  Value v;
  if (n->kind == NK::Binary && n->kids.size() == 2) {
    // The common comparison: no box for its result.
    BoxPtr l = eval(n->kids[0]);
    BoxPtr r = eval(n->kids[1]);
    line_ = n->line;
    col_ = n->col;
    v = arith(n->ops[0], l->v, r->v);
  } else {
    v = std::move(eval(n)->v);
  }
  if (v.type != Type::Bool) {
    setPos(n);
    error("Condition not boolean");
  }
  return v.num.b;
}

// ---------------------------------------------------------------------------
// Evaluation

BoxPtr Interp::evalBlock(const Node* n, bool newScope) {
  if (n->kids.empty()) return box(Value());
  if (newScope) frames_.back().scopes.emplace_back();
  struct Pop {
    Interp* in; bool on; size_t depth;
    ~Pop() { if (on && in->frames_.size() > 0 && in->frames_.back().scopes.size() == depth) in->frames_.back().scopes.pop_back(); }
  } pop{this, newScope, frames_.back().scopes.size()};
  BoxPtr last = box(Value());
  for (const Node* s : n->kids) {
    last = eval(s);
    if (flow_ != Flow::Normal) break;
  }
  return last;
}

BoxPtr Interp::eval(const Node* n) {
  step();
  switch (n->kind) {
    case NK::Literal: return box(n->literal);
    case NK::Interp: {
      std::string s = n->names[0];
      for (size_t i = 0; i < n->kids.size(); ++i) {
        s += toString(eval(n->kids[i])->v);
        s += n->names[i + 1];
        checkString(s.size());
      }
      return box(Value::string(std::move(s)));
    }
    case NK::Ident: return lookup(n);
    case NK::OpFn: {
      Value f = functionValue(n->text);
      if (f.type != Type::Function) { setPos(n); error("Can not find function: " + n->text); }
      return box(std::move(f));
    }
    case NK::VecLit: {
      Value v = Value::vector();
      checkElements(n->kids.size());
      for (const Node* k : n->kids) {
        BoxPtr e = eval(k);
        setPos(k);
        if (containerDepth(e->v) + 1 > limits.maxContainerNesting) error("Container nesting deeper than the limit", Kind::Limit);
        v.vec->push_back(box(copyValue(e->v, 1)));
      }
      return box(std::move(v));
    }
    case NK::MapLit: {
      Value m = Value::makeMap();
      for (size_t i = 0; i + 1 < n->kids.size(); i += 2) {
        BoxPtr k = eval(n->kids[i]);
        if (k->v.type != Type::String) { setPos(n->kids[i]); error("Map keys must be strings, not " + typeName(k->v)); }
        BoxPtr v = eval(n->kids[i + 1]);
        setPos(n->kids[i + 1]);
        (*m.map)[k->v.str] = box(copyValue(v->v, 1));
      }
      return box(std::move(m));
    }
    case NK::Lambda: return evalLambda(n);
    case NK::Call: return evalCall(n);
    case NK::Dot: return evalDot(n);
    case NK::Index: {
      BoxPtr c = eval(n->kids[0]);
      BoxPtr i = eval(n->kids[1]);
      setPos(n);
      if (c->v.type == Type::Map) {
        if (i->v.type != Type::String) error("Map index must be a string, not " + typeName(i->v));
        auto& slot = (*c->v.map)[i->v.str];
        if (!slot) {
          checkElements(c->v.map->size());
          slot = box(Value());
        }
        return slot;
      }
      if (!i->v.isNumber()) error("Index must be a number, not " + typeName(i->v));
      bool neg = isSignedKind(i->v.type) ? i->v.asInt() < 0 : (i->v.type == Type::Double && i->v.num.d < 0);
      uint64_t ix = bitsOf(i->v);
      if (c->v.type == Type::Vector) {
        if (neg || ix >= c->v.vec->size())
          error("Out of bounds exception: index " + toString(i->v) + " of a Vector of " + std::to_string(c->v.vec->size()));
        return (*c->v.vec)[ix];
      }
      if (c->v.type == Type::String) {
        if (neg || ix >= c->v.str.size())
          error("Out of bounds exception: index " + toString(i->v) + " of a string of " + std::to_string(c->v.str.size()));
        return box(Value::chr(c->v.str[ix]));
      }
      error("Can not index a " + typeName(c->v));
    }
    case NK::Unary: return evalUnary(n);
    case NK::PostIncDec: {
      BoxPtr b = eval(n->kids[0]);
      setPos(n);
      if (!b->v.isNumber()) error(std::string("Operator '") + opText(n->op) + "' needs a number, not " + typeName(b->v));
      Value old = b->v;
      b->v = convertNumber(arith(n->op == Op::Inc ? Op::Add : Op::Sub, b->v, Value::i32(1)), old.type);
      return box(old);
    }
    case NK::Binary: return evalBinary(n);
    case NK::And:
    case NK::Or: {
      bool isAnd = n->kind == NK::And;
      for (const Node* k : n->kids) {
        bool c = condition(k);
        if (isAnd != c) return box(Value::boolean(c));
      }
      return box(Value::boolean(isAnd));
    }
    case NK::Ternary: return condition(n->kids[0]) ? eval(n->kids[1]) : eval(n->kids[2]);
    case NK::Assign: return evalAssign(n);
    case NK::VarDecl: {
      BoxPtr b = box(Value());
      declare(n->text, b, n);
      return b;
    }
    case NK::RefDecl: {
      setPos(n);
      error("A reference must be bound where it is declared: '" + n->text + "'");
    }
    case NK::GlobalDecl: {
      auto& g = globals_[n->text];
      if (!g) g = box(Value());
      return g;
    }
    case NK::Block: return evalBlock(n, true);
    case NK::If: {
      size_t i = 0;
      for (; i + 1 < n->kids.size(); i += 2)
        if (condition(n->kids[i])) return evalBlock(n->kids[i + 1], true);
      if (i < n->kids.size()) return evalBlock(n->kids[i], true);
      return box(Value());
    }
    case NK::While: {
      ++loopDepth_;
      struct L { int& d; ~L() { --d; } } l{loopDepth_};
      while (condition(n->kids[0])) {
        step();  // each round counts, even of an empty body
        if (n->body->kids.empty()) continue;
        evalBlock(n->body, true);
        if (flow_ == Flow::Break) { flow_ = Flow::Normal; break; }
        if (flow_ == Flow::Continue) flow_ = Flow::Normal;
        if (flow_ == Flow::Return) break;
      }
      return box(Value());
    }
    case NK::For: return evalFor(n);
    case NK::RangeFor: return evalRangeFor(n);
    case NK::Switch: return evalSwitch(n);
    case NK::Try: return evalTry(n);
    case NK::Break:
    case NK::Continue:
      if (loopDepth_ == 0 || (n->kind == NK::Continue && loopDepth_ == switchDepth_)) {
        setPos(n);
        error(std::string("'") + (n->kind == NK::Break ? "break" : "continue") + "' outside a loop");
      }
      flow_ = n->kind == NK::Break ? Flow::Break : Flow::Continue;
      return box(Value());
    case NK::Return: {
      BoxPtr v = n->kids.empty() ? box(Value()) : eval(n->kids[0]);
      if (frames_.size() <= 1 && chain_.empty()) {
        // A top-level return ends the evaluation with its value.
      }
      returnValue_ = v;
      flow_ = Flow::Return;
      return v;
    }
    case NK::Def: evalDef(n); return box(Value());
    case NK::Noop:
    case NK::Case:
    case NK::Default:
    case NK::Catch: return box(Value());
  }
  return box(Value());
}

BoxPtr Interp::evalUnary(const Node* n) {
  BoxPtr b = eval(n->kids[0]);
  setPos(n);
  const Value& v = b->v;
  switch (n->op) {
    case Op::Not:
      if (v.type != Type::Bool) error("Condition not boolean");
      return box(Value::boolean(!v.num.b));
    case Op::Neg:
    case Op::Plus:
    case Op::Compl: {
      if (!v.isNumber()) error(std::string("Error with function dispatch for unary '") + opText(n->op) + "' with (" + typeName(v) + ")");
      Type t = promote(v.type);
      if (t == Type::Double) {
        if (n->op == Op::Compl) error("Operator '~' needs an integer");
        return box(Value::dbl(n->op == Op::Neg ? -v.num.d : v.num.d));
      }
      uint64_t x = bitsOf(v);
      if (n->op == Op::Neg) x = 0 - x;
      else if (n->op == Op::Compl) x = ~x;
      return box(fromBits(x, t));
    }
    case Op::Inc:
    case Op::Dec: {
      if (!v.isNumber()) error(std::string("Operator '") + opText(n->op) + "' needs a number, not " + typeName(v));
      b->v = convertNumber(arith(n->op == Op::Inc ? Op::Add : Op::Sub, v, Value::i32(1)), v.type);
      return b;
    }
    default: error("Bad unary operator");
  }
}

BoxPtr Interp::evalBinary(const Node* n) {
  BoxPtr first = eval(n->kids[0]);
  Value acc;
  for (size_t i = 1; i < n->kids.size(); ++i) {
    BoxPtr rhs = eval(n->kids[i]);
    line_ = n->line;
    col_ = n->col;
    acc = arith(n->ops[i - 1], i == 1 ? first->v : acc, rhs->v);
  }
  return box(std::move(acc));
}

BoxPtr Interp::evalAssign(const Node* n) {
  const Node* lhs = n->kids[0];
  if (lhs->kind == NK::RefDecl || (n->op == Op::Bind && lhs->kind == NK::VarDecl)) {
    BoxPtr r = eval(n->kids[1]);
    declare(lhs->text, r, lhs);
    return r;
  }
  if (lhs->kind == NK::VarDecl) {
    BoxPtr r = eval(n->kids[1]);
    setPos(n);
    BoxPtr b = box(Value());
    if (r.use_count() == 1 && (!r->v.vec || r->v.vec.use_count() == 1) && (!r->v.map || r->v.map.use_count() == 1))
      b->v = std::move(r->v);
    else
      b->v = copyValue(r->v);
    declare(lhs->text, b, lhs);
    return b;
  }
  if (n->op == Op::Bind) {
    if (lhs->kind != NK::Ident) { setPos(n); error("':=' needs a variable on its left"); }
    BoxPtr r = eval(n->kids[1]);
    BoxPtr* slot = findVar(lhs->text);
    if (!slot) { setPos(lhs); error("Can not find object: " + lhs->text); }
    *slot = r;
    return r;
  }
  BoxPtr l = eval(lhs);
  BoxPtr r = eval(n->kids[1]);
  setPos(n);
  if (n->op == Op::Set) {
    if (l == r) return l;
    if (l->v.isNumber() && r->v.isNumber()) {
      l->v = convertNumber(r->v, l->v.type);
    } else if (r.use_count() == 1 && (!r->v.vec || r->v.vec.use_count() == 1) &&
               (!r->v.map || r->v.map.use_count() == 1)) {
      if (containerDepth(r->v) > limits.maxContainerNesting) error("Container nesting deeper than the limit", Kind::Limit);
      l->v = std::move(r->v);
    } else {
      l->v = copyValue(r->v);
    }
    return l;
  }
  // Compound: strings grow in place so that repeated += stays linear.
  if (n->op == Op::Add && l->v.type == Type::String && (r->v.type == Type::String || r->v.type == Type::Char)) {
    size_t add = r->v.type == Type::Char ? 1 : r->v.str.size();
    checkString(l->v.str.size() + add);
    noteAllocation(add);
    if (r->v.type == Type::Char) l->v.str += r->v.num.c;
    else if (l == r) l->v.str += std::string(r->v.str);
    else l->v.str += r->v.str;
    return l;
  }
  Value res = arith(n->op, l->v, r->v);
  if (l->v.isNumber() && res.isNumber()) l->v = convertNumber(res, l->v.type);
  else l->v = std::move(res);
  return l;
}

BoxPtr Interp::evalFor(const Node* n) {
  frames_.back().scopes.emplace_back();
  size_t depth = frames_.back().scopes.size();
  struct Pop { Interp* in; size_t depth; int& loops; ~Pop() { --loops; if (in->frames_.back().scopes.size() == depth) in->frames_.back().scopes.pop_back(); } } pop{this, depth, ++loopDepth_};
  if (n->kids[0]) eval(n->kids[0]);
  for (;;) {
    if (n->kids[1] && !condition(n->kids[1])) break;
    step();
    if (!n->body->kids.empty()) evalBlock(n->body, true);
    if (flow_ == Flow::Break) { flow_ = Flow::Normal; break; }
    if (flow_ == Flow::Continue) flow_ = Flow::Normal;
    if (flow_ == Flow::Return) break;
    if (n->kids[2]) eval(n->kids[2]);
  }
  return box(Value());
}

BoxPtr Interp::evalRangeFor(const Node* n) {
  BoxPtr range = eval(n->kids[0]);
  setPos(n->kids[0]);
  std::vector<BoxPtr> items;
  if (range->v.type == Type::Vector) {
    items = *range->v.vec;
  } else if (range->v.type == Type::Map) {
    for (auto& [k, b] : *range->v.map) {
      Value p;
      p.type = Type::Pair;
      p.vec = std::make_shared<VectorData>(VectorData{box(Value::string(k)), b});
      items.push_back(box(std::move(p)));
    }
  } else if (range->v.type == Type::String) {
    for (char c : range->v.str) items.push_back(box(Value::chr(c)));
  } else {
    error("Can not iterate over a " + typeName(range->v));
  }
  ++loopDepth_;
  struct L { int& d; ~L() { --d; } } l{loopDepth_};
  for (auto& item : items) {
    step();
    frames_.back().scopes.emplace_back();
    size_t depth = frames_.back().scopes.size();
    struct Pop { Interp* in; size_t depth; ~Pop() { if (in->frames_.back().scopes.size() == depth) in->frames_.back().scopes.pop_back(); } } pop{this, depth};
    innermost().vars.emplace(n->text, item);
    evalBlock(n->body, false);
    if (flow_ == Flow::Break) { flow_ = Flow::Normal; break; }
    if (flow_ == Flow::Continue) flow_ = Flow::Normal;
    if (flow_ == Flow::Return) break;
  }
  return box(Value());
}

BoxPtr Interp::evalSwitch(const Node* n) {
  BoxPtr v = eval(n->kids[0]);
  bool matched = false;
  ++loopDepth_;  // break ends the switch; continue needs a loop around it
  ++switchDepth_;
  struct L { int& d; int& s; ~L() { --d; --s; } } l{loopDepth_, switchDepth_};
  for (size_t i = 1; i < n->kids.size(); ++i) {
    const Node* c = n->kids[i];
    if (!matched) {
      if (c->kind == NK::Default) continue;
      BoxPtr cv = eval(c->kids[0]);
      setPos(c);
      if (!binaryOpEq(v->v, cv->v)) continue;
      matched = true;
    }
    evalBlock(c->body, true);
    if (flow_ == Flow::Break) { flow_ = Flow::Normal; return box(Value()); }
    if (flow_ != Flow::Normal) return box(Value());
  }
  if (!matched) {
    for (size_t i = 1; i < n->kids.size(); ++i)
      if (n->kids[i]->kind == NK::Default) {
        evalBlock(n->kids[i]->body, true);
        if (flow_ == Flow::Break) flow_ = Flow::Normal;
      }
  }
  return box(Value());
}

bool Interp::binaryOpEq(const Value& a, const Value& b) {
  Value r = arith(Op::Eq, a, b);
  return r.type == Type::Bool && r.num.b;
}

BoxPtr Interp::evalTry(const Node* n) {
  BoxPtr result = box(Value());
  auto runFinally = [&] {
    if (n->guard) {
      Flow saved = flow_;
      BoxPtr savedRet = returnValue_;
      flow_ = Flow::Normal;
      evalBlock(n->guard, true);
      if (flow_ == Flow::Normal) { flow_ = saved; returnValue_ = savedRet; }
    }
  };
  size_t frames = frames_.size();
  size_t scopes = frames_.back().scopes.size();
  int loops = loopDepth_, switches = switchDepth_;
  std::vector<std::string> chain = chain_;
  std::string file = file_;
  Value caught;
  bool haveError = false;
  try {
    result = evalBlock(n->body, true);
  } catch (const ScriptError& e) {
    if (e.kind() == Kind::Limit) throw;
    caught = Value::owned(std::make_shared<std::runtime_error>(e.message()));
    haveError = true;
  } catch (ThrownValue& t) {
    caught = std::move(t.value);
    haveError = true;
  }
  if (!haveError) {
    runFinally();
    return result;
  }
  frames_.resize(frames);
  frames_.back().scopes.resize(scopes);
  loopDepth_ = loops;
  switchDepth_ = switches;
  chain_ = chain;
  file_ = file;
  flow_ = Flow::Normal;
  try {
    for (const Node* c : n->kids) {
      frames_.back().scopes.emplace_back();
      size_t depth = frames_.back().scopes.size();
      struct Pop { Interp* in; size_t depth; ~Pop() { if (!in->frames_.empty() && in->frames_.back().scopes.size() == depth) in->frames_.back().scopes.pop_back(); } } pop{this, depth};
      if (!c->text.empty()) innermost().vars.emplace(c->text, box(caught));
      if (c->guard) {
        BoxPtr g = eval(c->guard);
        if (g->v.type != Type::Bool) { setPos(c->guard); error("Condition not boolean"); }
        if (!g->v.num.b) continue;
      }
      result = evalBlock(c->body, true);
      runFinally();
      return result;
    }
  } catch (const ScriptError& e) {
    if (e.kind() == Kind::Limit) throw;
    frames_.resize(frames);
    frames_.back().scopes.resize(scopes);
    flow_ = Flow::Normal;
    runFinally();
    throw;
  } catch (ThrownValue&) {
    frames_.resize(frames);
    frames_.back().scopes.resize(scopes);
    flow_ = Flow::Normal;
    runFinally();
    throw;
  }
  // No catch took it: finally, then on up.
  runFinally();
  throw ThrownValue{caught, line_, col_, file_};
}

BoxPtr Interp::evalLambda(const Node* n) {
  auto o = std::make_shared<Overload>();
  o->name = "lambda";
  o->paramNames = n->names;
  o->paramTypes = n->types;
  o->program = currentProgram_;
  o->body = n->body;
  for (const auto& c : n->captures) {
    BoxPtr* b = findVar(c);
    if (!b) { setPos(n); error("Can not find object to capture: " + c); }
    o->captures[c] = *b;
  }
  if (lambdas_.size() >= 2 * lambdasPruned_ + 64) {
    lambdas_.erase(std::remove_if(lambdas_.begin(), lambdas_.end(), [](auto& w) { return w.expired(); }), lambdas_.end());
    lambdasPruned_ = lambdas_.size();
  }
  lambdas_.push_back(o);
  auto fs = std::make_shared<FunctionSet>();
  fs->name = "lambda";
  fs->overloads.push_back(o);
  Value v;
  v.type = Type::Function;
  v.fn = fs;
  return box(std::move(v));
}

void Interp::evalDef(const Node* n) {
  auto o = std::make_shared<Overload>();
  o->name = n->text;
  o->paramNames = n->names;
  o->paramTypes = n->types;
  o->program = currentProgram_;
  o->body = n->body;
  o->guard = n->guard;
  auto& fs = functions_[n->text];
  if (!fs) {
    fs = std::make_shared<FunctionSet>();
    fs->name = n->text;
  }
  for (auto& e : fs->overloads) {
    if (e->isHost || e->builtin) continue;
    if (e->paramNames.size() == o->paramNames.size() && e->paramTypes == o->paramTypes &&
        !e->guard && !o->guard) {
      setPos(n);
      error("Function redefined: '" + n->text + "'");
    }
  }
  fs->overloads.push_back(std::move(o));
}

// ---------------------------------------------------------------------------
// Calls and dispatch

BoxPtr Interp::evalCall(const Node* n) {
  const Node* callee = n->kids[0];
  Value fn;
  if (callee->kind == NK::Ident) {
    BoxPtr* b = findVar(callee->text);
    if (b && (*b)->v.type == Type::Function) {
      fn = (*b)->v;
    } else {
      fn = functionValue(callee->text);
      if (fn.type != Type::Function) { setPos(callee); error("Can not find function: " + callee->text); }
    }
  } else {
    fn = eval(callee)->v;
  }
  std::vector<BoxPtr> args;
  args.reserve(n->kids.size() - 1);
  for (size_t i = 1; i < n->kids.size(); ++i) args.push_back(eval(n->kids[i]));
  setPos(n);
  if (fn.type != Type::Function) error("Can not call a " + typeName(fn) + " as a function");
  return callFunction(fn, args);
}

BoxPtr Interp::evalDot(const Node* n) {
  BoxPtr self = eval(n->kids[0]);
  std::vector<BoxPtr> args;
  args.push_back(self);
  for (size_t i = 1; i < n->kids.size(); ++i) args.push_back(eval(n->kids[i]));
  setPos(n);
  Value fn = functionValue(n->text);
  if (fn.type != Type::Function) {
    BoxPtr* b = findVar(n->text);
    if (b && (*b)->v.type == Type::Function) fn = (*b)->v;
    else error("Can not find function: " + n->text);
  }
  return callFunction(fn, args);
}

BoxPtr Interp::callFunction(const Value& fn, std::vector<BoxPtr>& args) {
  if (fn.type != Type::Function || !fn.fn) error("Not a function: " + typeName(fn));
  return dispatch(*fn.fn, args);
}

namespace {
int typeDepth(const TypeInfo* t, int guard = 0) {
  int d = 0;
  if (guard > 32) return 0;
  for (auto& b : t->bases) d = std::max(d, typeDepth(b.type, guard + 1) + 1);
  return d;
}
}  // namespace

BoxPtr Interp::dispatch(const FunctionSet& fs, std::vector<BoxPtr>& args) {
  // Host overloads first, the most derived first parameter first; then script
  // functions in the order they were defined.
  std::vector<const Overload*> order;
  std::vector<std::pair<int, const Overload*>> hosts;
  for (auto& o : fs.overloads) {
    if (!o->variadic && o->arity() != args.size()) continue;
    if (o->isHost) {
      int rank = 0;
      if (!o->host.params.empty() && (o->host.params[0].cat == detail::ParamSpec::Cat::Host ||
                                      o->host.params[0].cat == detail::ParamSpec::Cat::NullableHost))
        rank = typeDepth(typeOf(o->host.params[0].host));
      hosts.push_back({rank, o.get()});
    }
  }
  std::stable_sort(hosts.begin(), hosts.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto& h : hosts) order.push_back(h.second);
  for (auto& o : fs.overloads)
    if (!o->isHost && (o->variadic || o->arity() == args.size())) order.push_back(o.get());
  std::vector<Value> converted;
  for (bool convert : {false, true}) {
    for (const Overload* o : order) {
      converted.clear();
      if (matches(*o, args, convert, &converted)) return invoke(*o, args, converted);
    }
  }
  std::string types;
  for (auto& a : args) types += (types.empty() ? "" : ", ") + typeName(a->v);
  error("Error with function dispatch for function '" + fs.name + "' with (" + types + ")");
}

bool Interp::upcastPath(TypeInfo* from, TypeInfo* to, void*& p) {
  if (from == to) return true;
  for (auto& b : from->bases) {
    void* q = p ? b.up(p) : nullptr;
    if (upcastPath(b.type, to, q)) { p = q; return true; }
  }
  return false;
}

bool Interp::downcastPath(TypeInfo* from, TypeInfo* to, void*& p) {
  // Find a chain of bases from `to` up to `from`, then cast down along it.
  for (auto& b : to->bases) {
    void* q = p;
    if (b.type == from || downcastPath(from, b.type, q)) {
      if (!b.down) return false;
      if (q) {
        q = b.down(q);
        if (!q) return false;
      }
      p = q;
      return true;
    }
  }
  return false;
}

bool Interp::matchHostParam(const detail::ParamSpec& p, const Value& v, bool convert, Value* out) {
  using Cat = detail::ParamSpec::Cat;
  switch (p.cat) {
    case Cat::Any: *out = v; return true;
    case Cat::Bool: if (v.type != Type::Bool) break; *out = v; return true;
    case Cat::String: if (v.type != Type::String) break; *out = v; return true;
    case Cat::Vector: if (v.type != Type::Vector) break; *out = v; return true;
    case Cat::Map: if (v.type != Type::Map) break; *out = v; return true;
    case Cat::Pair: if (v.type != Type::Pair) break; *out = v; return true;
    case Cat::Function: if (v.type != Type::Function) break; *out = v; return true;
    case Cat::Number:
      if (!v.isNumber()) break;
      if (p.number == Type::Undef || v.type == p.number) { *out = v; return true; }
      if (!convert) break;
      *out = convertNumber(v, p.number);
      return true;
    case Cat::Host:
    case Cat::NullableHost: {
      if (v.type != Type::Host) break;
      TypeInfo* from = typeOf(v.obj->type);
      TypeInfo* to = typeOf(p.host);
      void* ptr = v.obj->invalid ? nullptr : v.obj->ptr;
      bool ok = upcastPath(from, to, ptr) || (convert && downcastPath(from, to, ptr));
      if (!ok) break;
      Value r;
      r.type = Type::Host;
      if (ptr == v.obj->ptr && from == to) r.obj = v.obj;
      else {
        r.obj = std::make_shared<HostCell>(ptr, p.host, v.obj->owner);
        r.obj->invalid = v.obj->invalid;
      }
      *out = std::move(r);
      return true;
    }
  }
  if (convert) {
    for (auto& c : conversions) {
      if (c.to.cat != p.cat || (p.cat == Cat::Number && c.to.number != p.number) ||
          ((p.cat == Cat::Host || p.cat == Cat::NullableHost) && c.to.host != p.host))
        continue;
      Value tmp;
      if (c.from.cat == Cat::Any) { *out = c.f(v); return true; }
      if (matchHostParam(c.from, v, false, &tmp)) { *out = c.f(tmp); return true; }
    }
  }
  return false;
}

bool Interp::matchScriptType(const std::string& type, const Value& v, bool convert) {
  if (type.empty()) return true;
  std::string n = typeName(v);
  if (n == type) return true;
  static const std::map<std::string, Type> aliases = {
      {"int", Type::Int}, {"int32_t", Type::Int}, {"unsigned", Type::UInt}, {"uint32_t", Type::UInt},
      {"long", Type::Long}, {"int64_t", Type::Long}, {"size_t", Type::ULong}, {"uint64_t", Type::ULong},
      {"double", Type::Double}, {"float", Type::Double}, {"char", Type::Char}, {"bool", Type::Bool},
      {"string", Type::String}, {"Vector", Type::Vector}, {"Map", Type::Map}, {"Function", Type::Function},
      {"Pair", Type::Pair}};
  auto a = aliases.find(type);
  if (a != aliases.end()) {
    if (a->second == v.type) return true;
    return convert && v.isNumber() && (isInt(a->second) || a->second == Type::Double || a->second == Type::Char);
  }
  if (v.type == Type::Host) {
    auto t = typeNames_.find(type);
    if (t == typeNames_.end()) return false;
    void* p = nullptr;
    TypeInfo* from = typeOf(v.obj->type);
    return upcastPath(from, t->second, p) || (convert && downcastPath(from, t->second, p));
  }
  return false;
}

bool Interp::matches(const Overload& o, std::vector<BoxPtr>& args, bool convert, std::vector<Value>* out) {
  if (o.variadic) return !convert;
  if (o.isHost || o.builtin) {
    const auto& params = o.isHost ? o.host.params : o.builtinParams;
    out->resize(params.size());
    for (size_t i = 0; i < params.size(); ++i)
      if (!matchHostParam(params[i], args[i]->v, convert, &(*out)[i])) return false;
    return true;
  }
  for (size_t i = 0; i < o.paramTypes.size(); ++i)
    if (!matchScriptType(o.paramTypes[i], args[i]->v, convert)) return false;
  if (o.guard) return guardHolds(o, args);
  return true;
}

namespace {
struct CallDepth {
  int& d;
  CallDepth(int& dd) : d(dd) { ++d; }
  ~CallDepth() { --d; }
};
}  // namespace

BoxPtr Interp::invoke(const Overload& o, std::vector<BoxPtr>& args, std::vector<Value>& converted) {
  if (callDepth_ >= limits.maxCallDepth)
    error("Call depth limit of " + std::to_string(limits.maxCallDepth) + " exceeded", Kind::Limit);
  CallDepth cd(callDepth_);
  step();
  if (o.builtin) {
    // Builtins see the caller's boxes, but numbers arrive converted.
    for (size_t i = 0; i < converted.size() && i < args.size(); ++i)
      if (converted[i].isNumber() && converted[i].type != args[i]->v.type) args[i] = box(converted[i]);
    return o.builtin(args);
  }
  if (o.isHost) {
    using Cat = detail::ParamSpec::Cat;
    for (size_t i = 0; i < o.host.params.size(); ++i) {
      const auto& p = o.host.params[i];
      if (p.cat != Cat::Host && p.cat != Cat::NullableHost) continue;
      const Value& v = converted[i];
      if (v.obj->invalid)
        error("Object of type " + typeOf(p.host)->name + " used after it was deleted (argument " + std::to_string(i + 1) + " of " + o.name + ")");
      if (!v.obj->ptr && p.cat == Cat::Host)
        error("Null object of type " + typeOf(p.host)->name + " given as argument " + std::to_string(i + 1) + " of " + o.name);
    }
    auto t0 = std::chrono::steady_clock::now();
    struct HostClock {
      Interp& in; std::chrono::steady_clock::time_point t0;
      ~HostClock() { in.hostTime_ += std::chrono::steady_clock::now() - t0; }
    } clock{*this, t0};
    try {
      return box(o.host.invoke(converted));
    } catch (const ScriptError&) {
      throw;
    } catch (const ThrownValue&) {
      throw;
    } catch (const std::bad_alloc&) {
      error("Out of memory in " + o.name, Kind::Limit);
    } catch (const std::logic_error& e) {
      if (dynamic_cast<const std::out_of_range*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
          dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::domain_error*>(&e))
        error(e.what(), Kind::Host);
      throw;
    } catch (const std::exception& e) {
      error(e.what(), Kind::Host);
    }
  }
  return runScript(o, args);
}

bool Interp::guardHolds(const Overload& o, std::vector<BoxPtr>& args) {
  Frame f;
  f.scopes.emplace_back();
  for (auto& [k, b] : o.captures) f.scopes.back().vars[k] = b;
  for (size_t i = 0; i < o.paramNames.size(); ++i) f.scopes.back().vars[o.paramNames[i]] = args[i];
  frames_.push_back(std::move(f));
  struct Pop { Interp* in; size_t n; ~Pop() { in->frames_.resize(n); } } pop{this, frames_.size() - 1};
  const Program* saved = currentProgram_.get();
  (void)saved;
  BoxPtr g = eval(o.guard);
  if (g->v.type != Type::Bool) { setPos(o.guard); error("Condition not boolean"); }
  return g->v.num.b;
}

BoxPtr Interp::runScript(const Overload& o, std::vector<BoxPtr>& args) {
  Frame f;
  f.scopes.emplace_back();
  for (auto& [k, b] : o.captures) f.scopes.back().vars[k] = b;
  for (size_t i = 0; i < o.paramNames.size(); ++i) f.scopes.back().vars[o.paramNames[i]] = args[i];
  f.function = o.name;
  frames_.push_back(std::move(f));
  chain_.push_back(o.name);
  std::string savedFile = file_;
  auto savedProgram = currentProgram_;
  int savedLoops = loopDepth_, savedSwitches = switchDepth_;
  file_ = o.program ? o.program->name : file_;
  currentProgram_ = o.program;
  loopDepth_ = 0;
  switchDepth_ = 0;
  struct Restore {
    Interp* in; size_t frames; std::string file; std::shared_ptr<Program> prog; int loops, switches;
    ~Restore() {
      in->frames_.resize(frames);
      in->chain_.pop_back();
      in->file_ = std::move(file);
      in->currentProgram_ = std::move(prog);
      in->loopDepth_ = loops;
      in->switchDepth_ = switches;
    }
  } restore{this, frames_.size() - 1, savedFile, savedProgram, savedLoops, savedSwitches};
  BoxPtr r = evalBlock(o.body, true);
  if (flow_ == Flow::Return) {
    flow_ = Flow::Normal;
    r = std::move(returnValue_);
    returnValue_.reset();
  }
  flow_ = Flow::Normal;
  return r;
}

// ---------------------------------------------------------------------------
// Entry points

namespace {
[[noreturn]] void rethrowUncaught(Interp& in, const ThrownValue& t) {
  std::string what = in.toString(t.value);
  throw ScriptError(Kind::Runtime, "Uncaught exception: " + what, t.file, t.line, t.col);
}
}  // namespace

BoxPtr Interp::evalText(const std::string& text) {
  auto prog = parseProgramFor(text, "__EVAL__");
  programs_.push_back(prog);
  auto savedProgram = currentProgram_;
  std::string savedFile = file_;
  currentProgram_ = prog;
  file_ = prog->name;
  struct Restore { Interp* in; std::shared_ptr<Program> p; std::string f; ~Restore() { in->currentProgram_ = std::move(p); in->file_ = std::move(f); } } r{this, savedProgram, savedFile};
  return evalBlock(prog->root, false);
}

std::shared_ptr<Program> Interp::parseProgramFor(const std::string& text, const std::string& name) {
  return parseProgram(text, name, limits);
}

Value Interp::evaluate(const std::string& text, const std::string& name) {
  Entry entry(*this);
  file_ = name;
  line_ = col_ = 1;
  try {
    auto prog = parseProgramFor(text, name);
    programs_.push_back(prog);
    Frame f;
    f.top = true;
    frames_.push_back(std::move(f));
    auto savedProgram = currentProgram_;
    currentProgram_ = prog;
    struct Restore { Interp* in; std::shared_ptr<Program> p; ~Restore() { in->currentProgram_ = std::move(p); } } r{this, savedProgram};
    BoxPtr v = evalBlock(prog->root, false);
    if (flow_ == Flow::Return) v = returnValue_;
    returnValue_.reset();
    flow_ = Flow::Normal;
    return v->v;
  } catch (const ThrownValue& t) {
    rethrowUncaught(*this, t);
  } catch (const std::bad_alloc&) {
    throw ScriptError(Kind::Limit, "Out of memory", file_, line_, col_, chain_);
  }
}

Value Interp::call(const Value& fn, std::vector<Value> args) {
  Entry entry(*this);
  try {
    std::vector<BoxPtr> boxes;
    for (auto& a : args) boxes.push_back(box(std::move(a)));
    Frame f;
    frames_.push_back(std::move(f));
    frames_.back().scopes.emplace_back();
    return callFunction(fn, boxes)->v;
  } catch (const ThrownValue& t) {
    rethrowUncaught(*this, t);
  } catch (const std::bad_alloc&) {
    throw ScriptError(Kind::Limit, "Out of memory", file_, line_, col_, chain_);
  }
}

std::optional<Value> Interp::findFunction(const std::string& id) {
  if (id.empty() || !(std::isalpha(static_cast<unsigned char>(id[0])) || id[0] == '_')) return std::nullopt;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
  auto g = globals_.find(id);
  if (g != globals_.end() && g->second->v.type == Type::Function) return g->second->v;
  Value f = functionValue(id);
  if (f.type == Type::Function) return f;
  return std::nullopt;
}

}  // namespace tw::script
