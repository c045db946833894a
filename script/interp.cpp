// The evaluator's state: registration, entries from the host, budgets.
#include "script/interp.h"
#include "script/numeric.h"

#include <cstdlib>
#include <cxxabi.h>
#include <unordered_set>

namespace tw::script {

using Kind = ScriptError::Kind;

// ---------------------------------------------------------------------------
// Entry: one call into the engine from the host, outermost or re-entrant.

struct Interp::Entry {
  Interp& in;
  uint64_t steps;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration waitTime;
  uint64_t id;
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
    waitTime = in.waitTime_;
    id = in.entryId_;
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
    in.waitTime_ = {};
    in.entryId_ = ++in.lastEntryId_;
    in.flow_ = Flow::Normal;
    in.loopDepth_ = 0;
    in.switchDepth_ = 0;
  }
  ~Entry() {
    in.frames_.resize(frames);
    in.steps_ = steps;
    in.started_ = started;
    in.waitTime_ = waitTime;
    in.entryId_ = id;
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
  noteOperator(name);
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

void Interp::checkTime() {
  if (entries_ == 0) return;
  auto used = std::chrono::steady_clock::now() - started_ - waitTime_;
  if (std::chrono::duration<double>(used).count() > limits.maxSeconds)
    error("Time limit of " + formatDouble(limits.maxSeconds) + " s exceeded", Kind::Limit);
}

void Interp::step(uint64_t n) {
  if (destroying_) throw std::logic_error("script engine destroyed while it is running");
  steps_ += n;
  if (steps_ > limits.maxSteps) error("Step limit of " + std::to_string(limits.maxSteps) + " exceeded", Kind::Limit);
  if (steps_ - stepsAtClockCheck_ >= 4096) {
    stepsAtClockCheck_ = steps_;
    checkTime();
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

// Data reachable from variables, globals and captures, and the syntax trees
// of the functions, of the text being run and of the text being parsed;
// temporaries of the expression being evaluated are not counted.
size_t Interp::liveBytes() {
  std::unordered_set<const void*> seen;
  std::vector<const Box*> todo;
  size_t total = pendingBytes_;
  auto pushProgram = [&](const std::shared_ptr<Program>& p) {
    if (p && seen.insert(p.get()).second) total += p->bytes();
  };
  auto push = [&](const BoxPtr& b) { if (b && seen.insert(b.get()).second) todo.push_back(b.get()); };
  auto pushScope = [&](const Scope& sc) { for (auto& [k, b] : sc.vars) push(b); };
  auto pushFunctions = [&](const FunctionSet& fs) {
    for (auto& o : fs.overloads) {
      if (!seen.insert(o.get()).second) continue;
      pushProgram(o->program);
      for (auto& [k, b] : o->captures) push(b);
    }
  };
  pushProgram(currentProgram_);
  for (auto& [k, b] : globals_) push(b);
  pushScope(topScope_);
  for (auto& f : frames_) for (auto& sc : f.scopes) pushScope(sc);
  for (auto& [k, fs] : functions_) pushFunctions(*fs);
  push(returnValue_);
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
// Entry points

namespace {
[[noreturn]] void rethrowUncaught(Interp& in, const ThrownValue& t) {
  std::string what = in.toString(t.value);
  throw ScriptError(Kind::Runtime, "Uncaught exception: " + what, t.file, t.line, t.col);
}
}  // namespace

BoxPtr Interp::evalText(const std::string& text) {
  auto prog = parseProgramFor(text, "__EVAL__");
  auto savedProgram = currentProgram_;
  std::string savedFile = file_;
  currentProgram_ = prog;
  file_ = prog->name;
  struct Restore { Interp* in; std::shared_ptr<Program> p; std::string f; ~Restore() { in->currentProgram_ = std::move(p); in->file_ = std::move(f); } } r{this, savedProgram, savedFile};
  return evalBlock(prog->root, false);
}

// The parse runs on the budget of the entry that asked for it: each token is
// a step, the clock is the entry's, and the tree so far is live data. A
// limit error points at the token where it struck.
struct Interp::ParseCharge : ParseMeter {
  Interp& in;
  explicit ParseCharge(Interp& i) : in(i) {}
  void charge(uint64_t steps, const Program& tree, int line, int col) override {
    in.line_ = line;
    in.col_ = col;
    if (tree.bytes() > in.pendingBytes_) noteAllocation(tree.bytes() - in.pendingBytes_);
    in.pendingBytes_ = tree.bytes();
    in.step(steps);
  }
};

std::shared_ptr<Program> Interp::parseProgramFor(const std::string& text, const std::string& name) {
  struct Restore {
    Interp& in; std::string file; int line, col;
    ~Restore() { in.file_ = std::move(file); in.line_ = line; in.col_ = col; in.pendingBytes_ = 0; }
  } restore{*this, file_, line_, col_};
  file_ = name;
  ParseCharge meter(*this);
  return parseProgram(text, name, limits, &meter);
}

Value Interp::evaluate(const std::string& text, const std::string& name) {
  Entry entry(*this);
  file_ = name;
  line_ = col_ = 1;
  try {
    auto prog = parseProgramFor(text, name);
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
