// Calls: overload choice, argument matching and casts, host and script invocation.
#include "script/interp.h"
#include "script/numeric.h"

#include <algorithm>

namespace tw::script {

using Kind = ScriptError::Kind;

// ---------------------------------------------------------------------------
// Calls and dispatch

BoxPtr Interp::evalCall(const Node* n) {
  const Node* callee = n->kids()[0];
  Value fn;
  if (callee->kind == NK::Ident) {
    BoxPtr* b = findVar(callee->text());
    if (b && (*b)->v.type == Type::Function) {
      fn = (*b)->v;
    } else {
      fn = functionValue(callee->text());
      if (fn.type != Type::Function) { setPos(callee); error("Can not find function: " + callee->text()); }
    }
  } else {
    fn = eval(callee)->v;
  }
  std::vector<BoxPtr> args;
  args.reserve(n->kids().size() - 1);
  for (size_t i = 1; i < n->kids().size(); ++i) args.push_back(eval(n->kids()[i]));
  setPos(n);
  if (fn.type != Type::Function) error("Can not call a " + typeName(fn) + " as a function");
  return callFunction(fn, args);
}

BoxPtr Interp::evalDot(const Node* n) {
  BoxPtr self = eval(n->kids()[0]);
  std::vector<BoxPtr> args;
  args.push_back(self);
  for (size_t i = 1; i < n->kids().size(); ++i) args.push_back(eval(n->kids()[i]));
  setPos(n);
  Value fn = functionValue(n->text());
  if (fn.type != Type::Function) {
    BoxPtr* b = findVar(n->text());
    if (b && (*b)->v.type == Type::Function) fn = (*b)->v;
    else error("Can not find function: " + n->text());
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
  // functions in the order they were defined; last the built-in operators,
  // which take any two values.
  std::vector<const Overload*> order, fallback;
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
    if (!o->isHost && (o->variadic || o->arity() == args.size()))
      (o->lastResort ? fallback : order).push_back(o.get());
  std::vector<Value> converted;
  for (const auto* list : {&order, &fallback}) {
    for (bool convert : {false, true}) {
      for (const Overload* o : *list) {
        converted.clear();
        if (matches(*o, args, convert, &converted)) return invoke(*o, args, converted);
      }
    }
  }
  std::string types;
  for (auto& a : args) types += (types.empty() ? "" : ", ") + typeName(a->v);
  error("Error with function dispatch for function '" + fs.name + "' with (" + types + ")");
}

void Interp::noteOperator(const std::string& name) {
  if (!name.empty() && !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    userOperators_.insert(name);
}

BoxPtr Interp::userOperator(const std::string& name, std::vector<BoxPtr>& args) {
  if (!userOperators_.count(name)) return nullptr;
  const FunctionSet& fs = *functions_.at(name);
  std::vector<Value> converted;
  for (bool convert : {false, true}) {
    for (auto& o : fs.overloads) {
      if (o->builtin || (!o->variadic && o->arity() != args.size())) continue;
      converted.clear();
      if (matches(*o, args, convert, &converted)) return invoke(*o, args, converted);
    }
  }
  return nullptr;
}

BoxPtr Interp::operate(Op op, const BoxPtr& a, const BoxPtr& b) {
  if (!userOperators_.empty()) {
    std::vector<BoxPtr> args{a, b};
    if (BoxPtr r = userOperator(opText(op), args)) return r;
  }
  return box(arith(op, a->v, b->v));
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
    case Cat::Any: if (out) *out = v; return true;
    case Cat::Bool: if (v.type != Type::Bool) break; if (out) *out = v; return true;
    case Cat::String: if (v.type != Type::String) break; if (out) *out = v; return true;
    case Cat::Vector: if (v.type != Type::Vector) break; if (out) *out = v; return true;
    case Cat::Map: if (v.type != Type::Map) break; if (out) *out = v; return true;
    case Cat::Pair: if (v.type != Type::Pair) break; if (out) *out = v; return true;
    case Cat::Function: if (v.type != Type::Function) break; if (out) *out = v; return true;
    case Cat::Number:
      if (!v.isNumber()) break;
      if (p.number == Type::Undef || v.type == p.number) { if (out) *out = v; return true; }
      if (!convert) break;
      if (out) *out = convertNumber(v, p.number);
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
      if (out) *out = std::move(r);
      return true;
    }
  }
  if (convert) {
    for (auto& c : conversions) {
      if (c.to.cat != p.cat || (p.cat == Cat::Number && c.to.number != p.number) ||
          ((p.cat == Cat::Host || p.cat == Cat::NullableHost) && c.to.host != p.host))
        continue;
      Value tmp;
      if (c.from.cat == Cat::Any) { if (out) *out = c.f(v); return true; }
      if (matchHostParam(c.from, v, false, &tmp)) { if (out) *out = c.f(tmp); return true; }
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
    // Built-ins read their arguments from the boxes and take only converted
    // numbers from here, so nothing else is copied (a long string would be).
    for (size_t i = 0; i < params.size(); ++i) {
      bool keep = o.isHost || params[i].cat == detail::ParamSpec::Cat::Number;
      if (!matchHostParam(params[i], args[i]->v, convert, keep ? &(*out)[i] : nullptr)) return false;
    }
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
    // Host time counts against the entry's budget: a loop of cheap steps
    // around a slow host call must end as surely as a loop of steps.
    try {
      Value result = o.host.invoke(converted);
      checkTime();
      return box(std::move(result));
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
  // A function made inside the guard keeps the guard's text alive.
  struct Pop {
    Interp* in; size_t n; std::shared_ptr<Program> prog;
    ~Pop() { in->frames_.resize(n); in->currentProgram_ = std::move(prog); }
  } pop{this, frames_.size() - 1, currentProgram_};
  currentProgram_ = o.program;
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

}  // namespace tw::script
