// The evaluator behind Engine. Internal to the script library.
#pragma once

#include "script/ast.h"

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tw::script {

struct TypeInfo {
  std::string name;
  struct Base {
    TypeInfo* type;
    void* (*up)(void*);
    void* (*down)(void*);  // null when the base is not polymorphic
  };
  std::vector<Base> bases;
  std::vector<TypeInfo*> derived;
};

struct Overload {
  std::string name;
  std::vector<std::string> paramNames;
  std::vector<std::string> paramTypes;  // script: type name or ""
  // Script functions
  std::shared_ptr<Program> program;
  const Node* body = nullptr;
  const Node* guard = nullptr;
  std::map<std::string, BoxPtr> captures;
  // Host functions
  bool isHost = false;
  detail::HostOverload host;
  int rank = 0;  // host: depth of the first parameter's type, most derived first
  // Built-ins that need the evaluator (variadic ones take any count)
  std::function<BoxPtr(std::vector<BoxPtr>&)> builtin;
  bool variadic = false;
  bool lastResort = false;  // tried only when no other overload matches
  std::vector<detail::ParamSpec> builtinParams;

  Overload() = default;
  Overload(const Overload&) = delete;
  Overload& operator=(const Overload&) = delete;
  ~Overload();

  size_t arity() const { return isHost ? host.params.size() : builtin ? builtinParams.size() : paramNames.size(); }
};

struct FunctionSet {
  std::string name;
  std::vector<std::shared_ptr<Overload>> overloads;
};

// Thrown by throw(): carries any value.
struct ThrownValue {
  Value value;
  int line, col;
  std::string file;
};

// Levels of containers inside a value (0 for a scalar).
int containerDepth(const Value& v);

// Non-local exits of a statement.
enum class Flow { Normal, Break, Continue, Return };

class Interp {
 public:
  Interp(Engine& engine, Limits limits);
  ~Interp();

  Engine& engine;
  Limits limits;
  Engine::Output output;

  // Registration
  TypeInfo* typeOf(std::type_index t);
  void declareType(std::type_index t, const std::string& name);
  void declareBase(std::type_index base, std::type_index derived, void* (*up)(void*), void* (*down)(void*));
  void addHost(const std::string& name, detail::HostOverload o);
  void addBuiltin(const std::string& name, std::vector<detail::ParamSpec> params,
                  std::function<BoxPtr(std::vector<BoxPtr>&)> f, bool variadic = false);
  struct Conversion {
    detail::ParamSpec from, to;
    std::function<Value(const Value&)> f;
  };
  std::vector<Conversion> conversions;

  // Entry points (guarded: thread, depth, budget)
  Value evaluate(const std::string& text, const std::string& name);
  Value call(const Value& fn, std::vector<Value> args);
  std::optional<Value> findFunction(const std::string& id);
  void setGlobal(const std::string& name, Value v);

  // Helpers used by the standard library
  std::string typeName(const Value& v) const;
  std::vector<std::vector<std::string>> overloadSignatures(const std::string& name);
  std::string toString(const Value& v);
  Value copyValue(const Value& v, int depth = 0);
  // Each element of a Vector, a Map (as pairs sharing the values) or a string
  // (as chars); f returns false to stop. Other values are an error.
  void forEachElement(const Value& c, const std::function<bool(const BoxPtr&)>& f);
  BoxPtr callFunction(const Value& fn, std::vector<BoxPtr>& args);
  BoxPtr evalText(const std::string& text);
  [[noreturn]] void error(const std::string& msg, ScriptError::Kind k = ScriptError::Kind::Runtime);
  void step(uint64_t n = 1);
  // The entry's time limit, host time included, waits for the user not.
  void checkTime();
  void checkString(size_t n);
  void checkElements(size_t n);
  bool valuesEqual(const Value& a, const Value& b);
  bool valuesLess(const Value& a, const Value& b);
  BoxPtr binaryOp(Op op, const Value& a, const Value& b);
  Value arith(Op op, const Value& a, const Value& b);
  void assign(Box& target, const Value& v);
  Value functionValue(const std::string& name);
  bool functionExists(const std::string& name);

  static BoxPtr box(Value v) {
    noteAllocation(sizeof(Box) + v.str.size());
    return std::make_shared<Box>(std::move(v));
  }
  // Bytes of script data made on this thread since the last live-data walk.
  static void noteAllocation(size_t n) { allocatedSinceWalk() += n; }
  static size_t& allocatedSinceWalk() {
    static thread_local size_t n = 0;
    return n;
  }
  size_t liveBytes();
  // Counts what a built-in is building as live data until it is handed over.
  void notePending(size_t n) {
    noteAllocation(n);
    pendingBytes_ += n;
  }
  void clearPending() { pendingBytes_ = 0; }
  void writeJson(std::string& out, const Value& v, int depth);

 private:
  friend class Engine;
  struct Scope {
    std::unordered_map<std::string, BoxPtr> vars;
  };
  struct Frame {
    std::vector<Scope> scopes;
    bool top = false;  // top-level code: its outermost variables persist
    const Program* program = nullptr;
    std::string function;
  };
  struct Entry;  // one outermost or re-entrant call
  friend struct Entry;
  struct ParseCharge;

  BoxPtr eval(const Node* n);
  BoxPtr evalBlock(const Node* n, bool newScope);
  BoxPtr evalCall(const Node* n);
  BoxPtr evalDot(const Node* n);
  BoxPtr evalAssign(const Node* n);
  BoxPtr evalBinary(const Node* n);
  BoxPtr evalUnary(const Node* n);
  BoxPtr evalTry(const Node* n);
  BoxPtr evalSwitch(const Node* n);
  BoxPtr evalFor(const Node* n);
  BoxPtr evalRangeFor(const Node* n);
  BoxPtr evalLambda(const Node* n);
  void evalDef(const Node* n);
  BoxPtr lookup(const Node* n);
  BoxPtr* findVar(const std::string& name);
  void declare(const std::string& name, BoxPtr b, const Node* at);
  bool condition(const Node* n);
  BoxPtr dispatch(const FunctionSet& fs, std::vector<BoxPtr>& args);
  bool matches(const Overload& o, std::vector<BoxPtr>& args, bool convert, std::vector<Value>* out);
  bool matchHostParam(const detail::ParamSpec& p, const Value& v, bool convert, Value* out);
  bool matchScriptType(const std::string& type, const Value& v, bool convert);
  bool upcastPath(TypeInfo* from, TypeInfo* to, void*& p);
  bool downcastPath(TypeInfo* from, TypeInfo* to, void*& p);
  BoxPtr invoke(const Overload& o, std::vector<BoxPtr>& args, std::vector<Value>& converted);
  BoxPtr runScript(const Overload& o, std::vector<BoxPtr>& args);
  bool guardHolds(const Overload& o, std::vector<BoxPtr>& args);
  void setPos(const Node* n) { line_ = n->line; col_ = n->col; }
  void defineStdlib();
  void defineJson();
  Value convertNumber(const Value& v, Type to);
  bool binaryOpEq(const BoxPtr& a, const BoxPtr& b);
  // Operators that a script (or the host) defined by name: the operator
  // dispatches to them first, and to the built-in arithmetic otherwise.
  BoxPtr operate(Op op, const BoxPtr& a, const BoxPtr& b);
  BoxPtr userOperator(const std::string& name, std::vector<BoxPtr>& args);
  void noteOperator(const std::string& name);
  std::unordered_set<std::string> userOperators_;
  std::shared_ptr<Program> parseProgramFor(const std::string& text, const std::string& name);
  Scope& innermost();

  Scope topScope_;
  std::unordered_map<std::string, TypeInfo*> typeNames_;
  std::shared_ptr<Program> currentProgram_;
  std::vector<std::weak_ptr<Overload>> lambdas_;
  size_t lambdasPruned_ = 0;

  std::unordered_map<std::type_index, std::unique_ptr<TypeInfo>> types_;
  std::unordered_map<std::string, std::shared_ptr<FunctionSet>> functions_;
  std::unordered_map<std::string, BoxPtr> globals_;
  std::vector<Frame> frames_;
  // A syntax tree or value being built that no variable reaches yet.
  size_t pendingBytes_ = 0;
  Flow flow_ = Flow::Normal;
  BoxPtr returnValue_;
  int loopDepth_ = 0;
  int switchDepth_ = 0;
  int line_ = 0, col_ = 0;
  std::string file_;
  std::vector<std::string> chain_;

  // Budgets
  std::thread::id owner_;
  int entries_ = 0;
  int callDepth_ = 0;
  const char* stackBase_ = nullptr;
  uint64_t steps_ = 0;
  std::chrono::steady_clock::time_point started_;
  // Time the host spent waiting for the user in this entry (Engine::UserWait).
  std::chrono::steady_clock::duration waitTime_{};
  uint64_t entryId_ = 0, lastEntryId_ = 0;
  uint64_t stepsAtClockCheck_ = 0;
  size_t copiedBytes_ = 0;
  bool destroying_ = false;
};

}  // namespace tw::script
