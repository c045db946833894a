// The script engine: runs administration scripts written in ChaiScript.
#pragma once

#include "script/value.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace tw::script {

struct Limits {
  size_t maxSourceBytes = 16u << 20;
  int maxNesting = 256;            // brackets, blocks and calls in the source
  int maxCallDepth = 1000;         // across re-entry
  size_t stackBytes = 4u << 20;    // used since the outermost entry
  uint64_t maxSteps = 100000000;   // per entry
  double maxSeconds = 10.0;        // per entry, host time counted, waits for the user not
  size_t maxStringBytes = 32u << 20;
  size_t maxElements = 1000000;    // per container
  int maxContainerNesting = 64;
  size_t maxLiveBytes = 256u << 20;
};

class ScriptError : public std::runtime_error {
 public:
  enum class Kind { Syntax, Runtime, Host, Limit };
  ScriptError(Kind kind, std::string message, std::string name, int line, int column,
              std::vector<std::string> chain = {});
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& scriptName() const { return name_; }
  int line() const { return line_; }
  int column() const { return column_; }
  const std::vector<std::string>& callChain() const { return chain_; }

 private:
  Kind kind_;
  std::string message_, name_;
  int line_, column_;
  std::vector<std::string> chain_;
};

const char* kindName(ScriptError::Kind k);

class Engine;
class Interp;

// A script function handed to the host; call it through its engine.
class Function {
 public:
  Function() = default;
  explicit Function(Value v) : value_(std::move(v)) {}
  const Value& value() const { return value_; }
  explicit operator bool() const { return value_.type == Type::Function; }

 private:
  Value value_;
};

namespace detail {

// What one host parameter accepts.
struct ParamSpec {
  enum class Cat { Any, Number, Bool, String, Host, NullableHost, Function, Vector, Map, Pair };
  Cat cat = Cat::Any;
  Type number = Type::Int;  // for Number; Undef: any number kind
  std::type_index host = std::type_index(typeid(void));
};

struct HostOverload {
  std::vector<ParamSpec> params;
  // Arguments arrive already converted to the parameters' kinds; host objects
  // already cast to the parameter's type.
  std::function<Value(std::vector<Value>&)> invoke;
};

// Conversion of one argument. A class type not listed below is a registered
// host type taken by value or reference.
template <class T> struct Arg {
  static ParamSpec paramSpec() { return {ParamSpec::Cat::Host, Type::Int, std::type_index(typeid(T))}; }
  static T& get(const Value& v) { return *static_cast<T*>(v.obj->ptr); }
};
template <> struct Arg<int32_t> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Number, Type::Int}; } static int32_t get(const Value& v) { return v.num.i; } };
template <> struct Arg<uint32_t> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Number, Type::UInt}; } static uint32_t get(const Value& v) { return v.num.u; } };
template <> struct Arg<int64_t> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Number, Type::Long}; } static int64_t get(const Value& v) { return v.num.l; } };
template <> struct Arg<uint64_t> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Number, Type::ULong}; } static uint64_t get(const Value& v) { return v.num.ul; } };
template <> struct Arg<double> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Number, Type::Double}; } static double get(const Value& v) { return v.num.d; } };
template <> struct Arg<char> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Number, Type::Char}; } static char get(const Value& v) { return v.num.c; } };
template <> struct Arg<bool> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Bool}; } static bool get(const Value& v) { return v.num.b; } };
template <> struct Arg<std::string> { static ParamSpec paramSpec() { return {ParamSpec::Cat::String}; } static const std::string& get(const Value& v) { return v.str; } };
template <> struct Arg<Value> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Any}; } static const Value& get(const Value& v) { return v; } };
template <> struct Arg<Function> { static ParamSpec paramSpec() { return {ParamSpec::Cat::Function}; } static Function get(const Value& v) { return Function(v); } };
template <class T> struct Arg<T*> {
  static ParamSpec paramSpec() { return {ParamSpec::Cat::Host, Type::Int, std::type_index(typeid(T))}; }
  static T* get(const Value& v) { return static_cast<T*>(v.obj->ptr); }
};
template <class T> struct Arg<Nullable<T>> {
  static ParamSpec paramSpec() { return {ParamSpec::Cat::NullableHost, Type::Int, std::type_index(typeid(T))}; }
  static Nullable<T> get(const Value& v) { return Nullable<T>{v.obj ? static_cast<T*>(v.obj->ptr) : nullptr}; }
};
template <class T> struct Arg<T&> : Arg<T> {};
template <class T> struct Arg<const T> : Arg<T> {};
template <class T> struct Arg<const T&> : Arg<T> {};
template <class T> struct Arg<const T*> : Arg<T*> {};
template <> struct Arg<const std::string&> : Arg<std::string> {};
template <> struct Arg<const Value&> : Arg<Value> {};

template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T> Value toValue(T&& x) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) return std::forward<T>(x);
  else if constexpr (std::is_same_v<D, bool>) return Value::boolean(x);
  else if constexpr (std::is_same_v<D, char>) return Value::chr(x);
  else if constexpr (std::is_same_v<D, int32_t> || std::is_same_v<D, int16_t> || std::is_same_v<D, int8_t>) return Value::i32(x);
  else if constexpr (std::is_same_v<D, uint32_t> || std::is_same_v<D, uint16_t> || std::is_same_v<D, uint8_t>) return Value::u32(x);
  else if constexpr (std::is_same_v<D, int64_t> || std::is_same_v<D, long long>) return Value::i64(static_cast<int64_t>(x));
  else if constexpr (std::is_same_v<D, uint64_t> || std::is_same_v<D, unsigned long long>) return Value::u64(static_cast<uint64_t>(x));
  else if constexpr (std::is_floating_point_v<D>) return Value::dbl(static_cast<double>(x));
  else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, const char*>) return Value::string(std::string(x));
  else if constexpr (std::is_same_v<D, Function>) return x.value();
  else if constexpr (std::is_pointer_v<D>) return Value::host<std::remove_cv_t<std::remove_pointer_t<D>>>(const_cast<std::remove_cv_t<std::remove_pointer_t<D>>*>(x));
  else if constexpr (IsShared<D>::value) return Value::owned(x);
  else if constexpr (std::is_class_v<D>) return Value::owned(std::make_shared<D>(std::forward<T>(x)));
  else static_assert(sizeof(D) == 0, "unsupported result type");
}

template <class R, class... A, class F, size_t... I>
HostOverload makeOverload(F f, std::index_sequence<I...>) {
  HostOverload o;
  o.params = {Arg<A>::paramSpec()...};
  o.invoke = [f](std::vector<Value>& args) -> Value {
    (void)args;
    if constexpr (std::is_void_v<R>) {
      f(Arg<A>::get(args[I])...);
      return Value();
    } else {
      return toValue(f(Arg<A>::get(args[I])...));
    }
  };
  return o;
}

template <class R, class... A, class F> HostOverload overloadOf(F f) {
  return makeOverload<R, A...>(std::move(f), std::index_sequence_for<A...>{});
}

template <class F> struct Sig : Sig<decltype(&F::operator())> {};
template <class R, class... A> struct Sig<R (*)(A...)> {
  template <class F> static HostOverload make(F f) { return overloadOf<R, A...>(f); }
};
template <class R, class C, class... A> struct Sig<R (C::*)(A...) const> {
  template <class F> static HostOverload make(F f) { return overloadOf<R, A...>(f); }
};
template <class R, class C, class... A> struct Sig<R (C::*)(A...)> {
  template <class F> static HostOverload make(F f) { return overloadOf<R, A...>(f); }
};

template <class M> struct MemberSig;
template <class R, class C, class... A> struct MemberSig<R (C::*)(A...)> {
  template <class M> static HostOverload make(M m) {
    return overloadOf<R, C*, A...>([m](C* self, A... a) -> R { return (self->*m)(std::forward<A>(a)...); });
  }
};
template <class R, class C, class... A> struct MemberSig<R (C::*)(A...) const> {
  template <class M> static HostOverload make(M m) {
    return overloadOf<R, C*, A...>([m](C* self, A... a) -> R { return (self->*m)(std::forward<A>(a)...); });
  }
};

template <class F> HostOverload deduce(F f) {
  if constexpr (std::is_member_function_pointer_v<F>) {
    return MemberSig<F>::make(f);
  } else {
    return Sig<F>::make(std::move(f));
  }
}

template <class B, class D> void* upcast(void* p) {
  return static_cast<B*>(static_cast<D*>(p));
}
template <class B, class D> void* downcast(void* p) {
  if constexpr (std::is_polymorphic_v<B>) {
    return dynamic_cast<D*>(static_cast<B*>(p));
  } else {
    (void)p;
    return nullptr;
  }
}

}  // namespace detail

class Engine {
 public:
  using Output = std::function<void(const std::string&)>;

  explicit Engine(Limits limits = Limits());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  template <class T> void addType(const std::string& name) {
    declareType(std::type_index(typeid(T)), name);
  }
  // Derived objects pass where Base is wanted; the reverse, when Base is
  // polymorphic, after a checked cast.
  template <class Base, class Derived> void addBase() {
    static_assert(std::is_base_of_v<Base, Derived>, "not a base");
    declareBase(std::type_index(typeid(Base)), std::type_index(typeid(Derived)),
                &detail::upcast<Base, Derived>,
                std::is_polymorphic_v<Base> ? &detail::downcast<Base, Derived> : nullptr);
  }
  // Adds an overload of name; the signature is deduced from f.
  template <class F> void addFunction(const std::string& name, F f) {
    addOverload(name, detail::deduce(std::move(f)));
  }
  // Used only when nothing matches without conversions.
  template <class From, class To, class F> void addConversion(F f) {
    detail::ParamSpec from = detail::Arg<From>::paramSpec();
    detail::ParamSpec to = detail::Arg<To>::paramSpec();
    addConversionImpl(from, to, [f](const Value& v) -> Value {
      return detail::toValue(f(detail::Arg<From>::get(v)));
    });
  }

  void setGlobal(const std::string& name, Value v);
  void setOutput(Output out);
  Value evaluate(const std::string& text, const std::string& name = "__EVAL__");
  // The function set bound to an identifier; other texts are refused and
  // nothing is evaluated.
  std::optional<Value> findFunction(const std::string& identifier);
  Value call(const Value& function, std::vector<Value> args);
  Value call(const std::string& identifier, std::vector<Value> args);
  // Parameter type names of each overload of a name, in registration order:
  // lets a host check its registrations.
  std::vector<std::vector<std::string>> overloads(const std::string& name) const;
  const Limits& limits() const;
  std::string typeName(const Value& v) const;
  std::string toString(const Value& v) const;

  // A host function holds one while it waits for the user (a modal dialog):
  // that time does not count against the entry's time budget, all other time
  // spent in host functions does.
  class UserWait {
   public:
    explicit UserWait(Engine& engine);
    ~UserWait();
    UserWait(const UserWait&) = delete;
    UserWait& operator=(const UserWait&) = delete;

   private:
    Interp& interp_;
    std::chrono::steady_clock::time_point started_;
  };
  // Raises the running entry's time limit error when its budget is spent: for
  // a host function that waits for something in slices.
  void checkTime();
  // The entry running now (outermost or re-entrant), unique for the engine's
  // life; 0 when none runs. Lets the host keep what it allows per entry.
  uint64_t entryId() const;

  Interp& interp() { return *impl_; }

 private:
  void declareType(std::type_index t, const std::string& name);
  void declareBase(std::type_index base, std::type_index derived, void* (*up)(void*),
                   void* (*down)(void*));
  void addOverload(const std::string& name, detail::HostOverload o);
  void addConversionImpl(detail::ParamSpec from, detail::ParamSpec to,
                         std::function<Value(const Value&)> f);

  std::unique_ptr<Interp> impl_;
};

}  // namespace tw::script
