// Scripts that try to hang or exhaust the client end with a limit error that
// no catch or finally can swallow; the engine then works normally.
#include "script/engine.h"

#include <gtest/gtest.h>

namespace tw::script {
namespace {

TEST(ScriptLimits, RunawayScriptsEndWithLimitErrors) {
  Limits l;
  l.maxSteps = 1000000;  // keeps the endless loop short under sanitizers
  l.maxElements = 100000;
  struct Case { const char* name; std::string body; const char* message; };
  std::string parens(1000, '(');
  parens += "1" + std::string(1000, ')');
  const Case cases[] = {
      {"endless loop", "while (true) {}", "Step limit"},
      {"endless recursion", "def f(n) { f(n + 1) }\nf(0)", ""},
      {"deep parentheses", "eval(\"" + parens + "\")", "nesting"},
      {"doubling string", "var s = \"ab\"\nwhile (true) { s += s }", "String larger"},
      {"endless push_back", "var v = []\nwhile (true) { v.push_back(1) }", "Container larger"},
      {"self nesting", "var v = []\nwhile (true) { v = [v] }", "nesting"},
      {"live data", "var s = \"x\"\nwhile (s.size() < 1000000) { s += s }\nvar v = []\nwhile (true) { v.push_back(s) }", "Live data"},
  };
  Engine e(l);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "global finallyRan = false\nglobal caught = false\ntry {\n" + c.body +
                         "\n} catch (e) { caught = true } finally { finallyRan = true }";
    try {
      e.evaluate(script, c.name);
      ADD_FAILURE() << "no error";
    } catch (const ScriptError& err) {
      EXPECT_EQ(err.kind(), ScriptError::Kind::Limit) << err.what();
      EXPECT_NE(err.message().find(c.message), std::string::npos) << err.what();
      EXPECT_GT(err.line(), 0);
    }
    EXPECT_FALSE(e.evaluate("caught", "after").asBool());
    EXPECT_FALSE(e.evaluate("finallyRan", "after").asBool());
    EXPECT_EQ(e.evaluate("[1, 2].size()", "after").asInt(), 2);
  }
}

TEST(ScriptLimits, SourceSizeAndSyntaxNesting) {
  Limits l;
  l.maxSourceBytes = 100;
  Engine e(l);
  EXPECT_THROW(e.evaluate(std::string(200, ' '), "big"), ScriptError);
  Engine d;
  std::string nested(300, '[');
  nested += std::string(300, ']');
  try {
    d.evaluate(nested, "nest");
    FAIL();
  } catch (const ScriptError& err) {
    EXPECT_EQ(err.kind(), ScriptError::Kind::Limit);
  }
  // Long flat chains are not nesting.
  std::string chain = "var x = 0";
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  chain += "\nif (false) { }";
  for (int i = 0; i < 2000; ++i) chain += " else if (false) { }";
  chain += "\nx";
  EXPECT_EQ(d.evaluate(chain, "flat").asInt(), 5000);
}

TEST(ScriptLimits, TimeLimitExcludesNothingButHostTime) {
  Limits l;
  l.maxSeconds = 0.2;
  Engine e(l);
  auto t0 = std::chrono::steady_clock::now();
  try {
    e.evaluate("while (true) { }", "slow");
    FAIL();
  } catch (const ScriptError& err) {
    EXPECT_EQ(err.kind(), ScriptError::Kind::Limit);
    EXPECT_NE(err.message().find("Time limit"), std::string::npos) << err.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(ScriptLimits, CaptureCyclesAreFreedWithTheEngine) {
  // LeakSanitizer checks this in the sanitizer build.
  Engine e;
  e.evaluate("var f = 0\nf = fun[f](n) { if (n == 0) { 0 } else { f(n - 1) } }\nf(3)", "cycle");
  e.evaluate("def g() { var h = 0; h = fun[h]() { h }; h }\nglobal kept = g()", "cycle2");
}

TEST(ScriptLimits, LongClosureChainsAreFreedWithoutDeepRecursion) {
  Engine e;
  e.evaluate("var f = fun() { 0 }\n"
             "for (var i = 0; i < 20000; ++i) { var prev = f; f = fun[prev]() { prev() } }\n"
             "f = 0", "chain");
  e.evaluate("var g = fun() { 0 }\n"
             "for (var i = 0; i < 20000; ++i) { var prev = g; g = fun[prev]() { prev() } }", "chain2");
}

}  // namespace
}  // namespace tw::script
