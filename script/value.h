// Values of the script language as the host sees them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace tw::script {

enum class Type : uint8_t {
  Undef, Bool, Int, UInt, Long, ULong, Double, Char,
  String, Vector, Map, Pair, Function, Host
};

struct Box;
using BoxPtr = std::shared_ptr<Box>;
using VectorData = std::vector<BoxPtr>;
using MapData = std::map<std::string, BoxPtr>;
struct FunctionSet;

// One host object as the script sees it. Copies of a value share the cell, so
// invalidating it reaches every variable that holds the object.
struct HostCell {
  void* ptr = nullptr;
  std::type_index type;
  std::shared_ptr<void> owner;  // keeps owned objects alive
  bool invalid = false;
  HostCell(void* p, std::type_index t, std::shared_ptr<void> o)
      : ptr(p), type(t), owner(std::move(o)) {}
};

class Value {
 public:
  Type type = Type::Undef;
  union Num {
    bool b;
    int32_t i;
    uint32_t u;
    int64_t l;
    uint64_t ul;
    double d;
    char c;
  } num{};
  std::string str;
  std::shared_ptr<VectorData> vec;  // Vector, and Pair (two boxes)
  std::shared_ptr<MapData> map;
  std::shared_ptr<FunctionSet> fn;
  std::shared_ptr<HostCell> obj;

  Value() = default;
  static Value undef() { return Value(); }
  static Value boolean(bool b) { Value v; v.type = Type::Bool; v.num.b = b; return v; }
  static Value i32(int32_t x) { Value v; v.type = Type::Int; v.num.i = x; return v; }
  static Value u32(uint32_t x) { Value v; v.type = Type::UInt; v.num.u = x; return v; }
  static Value i64(int64_t x) { Value v; v.type = Type::Long; v.num.l = x; return v; }
  static Value u64(uint64_t x) { Value v; v.type = Type::ULong; v.num.ul = x; return v; }
  static Value dbl(double x) { Value v; v.type = Type::Double; v.num.d = x; return v; }
  static Value chr(char x) { Value v; v.type = Type::Char; v.num.c = x; return v; }
  static Value string(std::string s) { Value v; v.type = Type::String; v.str = std::move(s); return v; }
  static Value vector(std::vector<Value> items = {});
  static Value makeMap() { Value v; v.type = Type::Map; v.map = std::make_shared<MapData>(); return v; }

  // A borrowed host object: the host keeps it alive (or invalidates it).
  template <class T> static Value host(T* p) {
    Value v; v.type = Type::Host;
    v.obj = std::make_shared<HostCell>(const_cast<void*>(static_cast<const void*>(p)),
                                        std::type_index(typeid(T)), nullptr);
    return v;
  }
  template <class T> static Value owned(std::shared_ptr<T> p) {
    Value v; v.type = Type::Host;
    void* raw = const_cast<void*>(static_cast<const void*>(p.get()));
    v.obj = std::make_shared<HostCell>(raw, std::type_index(typeid(T)), std::move(p));
    return v;
  }
  template <class T> static Value null() { return host<T>(static_cast<T*>(nullptr)); }

  bool isNumber() const { return type >= Type::Int && type <= Type::Char; }
  bool isNull() const { return type == Type::Host && (!obj || !obj->ptr); }
  // Narrow access for hosts and tests; numbers convert as C++ would.
  int64_t asInt() const;
  double asDouble() const;
  const std::string& asString() const { return str; }
  bool asBool() const { return type == Type::Bool && num.b; }
};

struct Box {
  Value v;
  Box() = default;
  explicit Box(Value x) : v(std::move(x)) {}
};

// Marks an object the host has deleted: later use by a script raises.
inline void invalidate(const Value& v) {
  if (v.type == Type::Host && v.obj) v.obj->invalid = true;
}

// A parameter type that also takes null.
template <class T> struct Nullable {
  T* ptr = nullptr;
  T* get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
};

}  // namespace tw::script
