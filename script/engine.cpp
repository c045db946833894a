#include "script/engine.h"

#include "script/interp.h"

namespace tw::script {

ScriptError::ScriptError(Kind kind, std::string message, std::string name, int line, int column,
                         std::vector<std::string> chain)
    : std::runtime_error(message + " at " + name + ":" + std::to_string(line) + ":" + std::to_string(column)),
      kind_(kind), message_(std::move(message)), name_(std::move(name)), line_(line), column_(column),
      chain_(std::move(chain)) {}

const char* kindName(ScriptError::Kind k) {
  switch (k) {
    case ScriptError::Kind::Syntax: return "syntax";
    case ScriptError::Kind::Runtime: return "runtime";
    case ScriptError::Kind::Host: return "host";
    case ScriptError::Kind::Limit: return "limit";
  }
  return "?";
}

Engine::Engine(Limits limits) : impl_(std::make_unique<Interp>(*this, limits)) {}

Engine::~Engine() {
  if (impl_->entries_ > 0) {
    // Destroyed from inside one of its own calls: the running evaluation still
    // uses the interpreter, so it is left alive and ends with a logic_error at
    // its next step.
    impl_->destroying_ = true;
    (void)impl_.release();
  }
}

void Engine::declareType(std::type_index t, const std::string& name) { impl_->declareType(t, name); }

void Engine::declareBase(std::type_index base, std::type_index derived, void* (*up)(void*),
                         void* (*down)(void*)) {
  impl_->declareBase(base, derived, up, down);
}

void Engine::addOverload(const std::string& name, detail::HostOverload o) { impl_->addHost(name, std::move(o)); }

void Engine::addConversionImpl(detail::ParamSpec from, detail::ParamSpec to,
                               std::function<Value(const Value&)> f) {
  impl_->conversions.push_back({from, to, std::move(f)});
}

void Engine::setGlobal(const std::string& name, Value v) { impl_->setGlobal(name, std::move(v)); }
void Engine::setOutput(Output out) { impl_->output = std::move(out); }

Value Engine::evaluate(const std::string& text, const std::string& name) {
  return impl_->evaluate(text, name);
}

std::optional<Value> Engine::findFunction(const std::string& identifier) {
  return impl_->findFunction(identifier);
}

Value Engine::call(const Value& function, std::vector<Value> args) {
  return impl_->call(function, std::move(args));
}

Value Engine::call(const std::string& identifier, std::vector<Value> args) {
  auto f = impl_->findFunction(identifier);
  if (!f) throw ScriptError(ScriptError::Kind::Runtime, "Can not find function: " + identifier, "__CALL__", 1, 1);
  return impl_->call(*f, std::move(args));
}

std::vector<std::vector<std::string>> Engine::overloads(const std::string& name) const {
  return impl_->overloadSignatures(name);
}

Engine::UserWait::UserWait(Engine& engine)
    : interp_(*engine.impl_), started_(std::chrono::steady_clock::now()) {}

// Added to the entry that is current again: a re-entry during the wait has
// restored its own figures by now.
Engine::UserWait::~UserWait() { interp_.waitTime_ += std::chrono::steady_clock::now() - started_; }

void Engine::checkTime() { impl_->checkTime(); }
uint64_t Engine::entryId() const { return impl_->entryId_; }

const Limits& Engine::limits() const { return impl_->limits; }
std::string Engine::typeName(const Value& v) const { return impl_->typeName(v); }
std::string Engine::toString(const Value& v) const { return impl_->toString(v); }

}  // namespace tw::script
