// Scripts that try to hang or exhaust the client end with a limit error that
// no catch or finally can swallow; the engine then works normally.
#include "script/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tw::script {
namespace {

TEST(ScriptLimits, RunawayScriptsEndWithLimitErrors) {
  Limits l;
  l.maxSteps = 1000000;  // keeps the endless loop short under sanitizers
  l.maxElements = 100000;
  // Each case ends by its own limit; on a loaded machine the live data one can
  // take longer than the default time limit, which has its own test.
  l.maxSeconds = 600;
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

// A large script whose body is never run: all its cost is in the parse.
std::string uncalledBody(int lines) {
  std::string s = "def never() {\n";
  for (int i = 0; i < lines; ++i) s += "x=1;\n";
  return s + "}\n";
}

TEST(ScriptLimits, ParsingCountsAgainstTheSameBudgets) {
  const std::string big = uncalledBody(20000);
  struct Case { const char* name; Limits limits; const char* message; };
  Limits steps, live, time;
  steps.maxSteps = 5000;
  live.maxLiveBytes = 256u << 10;
  time.maxSeconds = 1e-9;
  const Case cases[] = {{"steps", steps, "Step limit"}, {"live data", live, "Live data"},
                        {"time", time, "Time limit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.limits);
    try {
      e.evaluate(big, "big");
      ADD_FAILURE() << "no error";
    } catch (const ScriptError& err) {
      EXPECT_EQ(err.kind(), ScriptError::Kind::Limit) << err.what();
      EXPECT_NE(err.message().find(c.message), std::string::npos) << err.what();
      EXPECT_GT(err.line(), 1) << "the position of the parse, not of the script's start";
      EXPECT_EQ(err.scriptName(), "big");
    }
    EXPECT_EQ(e.evaluate("[1, 2].size()", "after").asInt(), 2);
  }
  // The text given to eval() is parsed under the caller's budget, and the
  // limit passes its catch.
  Engine e(steps);
  e.setGlobal("text", Value::string(big));
  try {
    e.evaluate("global caught = false\ntry { eval(text) } catch (err) { caught = true }", "viaEval");
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& err) {
    EXPECT_EQ(err.kind(), ScriptError::Kind::Limit) << err.what();
    EXPECT_EQ(err.scriptName(), "__EVAL__");
  }
  EXPECT_FALSE(e.evaluate("caught", "after").asBool());
  // Parsing and running share one budget: each half fits, both do not.
  auto stepError = [](const std::string& script) {
    Limits l;
    l.maxSteps = 7000;
    Engine s(l);
    s.setGlobal("text", Value::string(uncalledBody(1000)));
    try {
      s.evaluate(script, "shared");
    } catch (const ScriptError& err) {
      return err.message();
    }
    return std::string();
  };
  EXPECT_EQ(stepError("eval(text)"), "");
  EXPECT_EQ(stepError("for (var i = 0; i < 500; ++i) { }"), "");
  EXPECT_EQ(stepError("for (var i = 0; i < 500; ++i) { }\neval(text)"), "Step limit of 7000 exceeded");
  // Within the default budget the same script is fine.
  Engine roomy;
  roomy.evaluate(big, "big");
  EXPECT_TRUE(roomy.findFunction("never"));
}

TEST(ScriptLimits, TreesOfFinishedTextsAreNotKept) {
  // Each eval() text is freed once nothing defined in it remains, so a loop
  // of them stays within a small live-data budget.
  Limits l;
  l.maxLiveBytes = 512u << 10;
  Engine e(l);
  EXPECT_EQ(e.evaluate("var n = 0\nfor (var i = 0; i < 3000; ++i) { n += eval(\"var k = 2; k * 1\") }\nn",
                       "loop").asInt(), 6000);
  // A function defined by an eval keeps its text alive and runs later.
  e.evaluate("eval(\"def later(x) { x * 3 }\")", "def");
  EXPECT_EQ(e.call("later", {Value::i32(5)}).asInt(), 15);
}

TEST(ScriptLimits, TimeLimitEndsAnEndlessLoop) {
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

TEST(ScriptLimits, HostTimeCountsWaitsForTheUserDoNot) {
  Limits l;
  l.maxSeconds = 0.5;
  l.maxSteps = UINT64_MAX;  // only the clock can end these loops
  Engine e(l);
  int slowCalls = 0;
  e.addFunction("slow", [&] {
    ++slowCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  e.addFunction("ask", [&] {
    Engine::UserWait wait(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // Each round is a handful of steps: only the host's time can end it.
  try {
    e.evaluate("while (true) { slow() }", "slow");
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& err) {
    EXPECT_EQ(err.kind(), ScriptError::Kind::Limit);
    EXPECT_NE(err.message().find("Time limit"), std::string::npos) << err.what();
  }
  EXPECT_GE(slowCalls, 1);
  // Three times the budget spent waiting for the user is not the script's.
  EXPECT_EQ(e.evaluate("for (var i = 0; i < 15; ++i) { ask() }\n7", "asks").asInt(), 7);
  // A host function that waits in slices ends with the limit error.
  e.addFunction("waitForRoom", [&] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      e.checkTime();
    }
  });
  EXPECT_THROW(e.evaluate("try { waitForRoom() } catch (x) { }", "room"), ScriptError);
}

TEST(ScriptLimits, EachEntryHasItsOwnId) {
  Engine e;
  EXPECT_EQ(e.entryId(), 0u);
  std::vector<uint64_t> seen;
  e.addFunction("id", [&] { seen.push_back(e.entryId()); });
  e.addFunction("reenter", [&] { e.evaluate("id()", "inner"); });
  e.evaluate("id(); reenter(); id()", "outer");
  e.evaluate("id()", "next");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[0], 0u);
  EXPECT_NE(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]) << "the outer entry is current again after a re-entry";
  EXPECT_NE(seen[3], seen[0]);
  EXPECT_NE(seen[3], seen[1]);
  EXPECT_EQ(e.entryId(), 0u);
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
