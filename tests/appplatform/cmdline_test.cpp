/*
 * Checks how a command line is split into arguments by the Windows quoting rules, and that
 * quoteArgument produces text which splits back into the one argument it was given.
 */
#include <gtest/gtest.h>

#include "platform/cmdline.h"

using tw::platform::quoteArgument;
using tw::platform::splitArguments;
using tw::platform::splitCommandLine;
using Args = std::vector<std::string>;

// Backslashes are special only before a quote: two and a quote give one backslash and open
// quoting, three give a backslash and a literal quote. The program name has its own rule, where a
// backslash does not escape the closing quote.
TEST(CommandLineSplit, WindowsRules) {
  struct Case {
    const char* line;
    Args expected;
  } cases[] = {
      {R"("C:\a b\x.exe" /T:"d" /C /Q)", {R"(C:\a b\x.exe)", "/T:d", "/C", "/Q"}},
      {R"("C:\dir\" rest)", {R"(C:\dir\)", "rest"}},
      {R"(p a\\b)", {"p", R"(a\\b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "" x)", {"p", "", "x"}},
      {"p\ta\t\tb", {"p", "a", "b"}},
      {"p a b   ", {"p", "a", "b"}},
      {"prog", {"prog"}},
      {"", {}},
      {R"(p "a b)", {"p", "a b"}},
      {R"(pro"g x)", {R"(pro"g)", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.expected) << c.line;
}

TEST(CommandLineSplit, ParametersHaveNoProgramRule) {
  EXPECT_EQ(splitArguments(R"(-i -c "/tmp/a b.ini")"), (Args{"-i", "-c", "/tmp/a b.ini"}));
  // As a parameter the escaped quote is literal, so quoting runs on to the end.
  EXPECT_EQ(splitArguments(R"("x\" y)"), (Args{R"(x" y)"}));
  EXPECT_EQ(splitArguments("  "), Args{});
}

TEST(CommandLineSplit, QuoteRoundTrips) {
  for (std::string s : {"", "plain", "a b", R"(a"b)", R"(dir\ )", R"(a\\"b)", "tab\there"}) {
    EXPECT_EQ(splitArguments(quoteArgument(s)), Args{s}) << s;
  }
}
