#pragma once
// Splits one command-line text into arguments the way the Windows
// command-line-to-arguments call does, so launcher calls that take a single
// command text (hooks, relaunches, installer steps) see the same arguments
// here as there.
#include <string>
#include <vector>

namespace tw::platform {

// The whole command line: the first element is the program name, which ends
// at the next quote when it starts with one (backslashes are literal there),
// else at the first blank or tab.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// Parameters only (no program-name rule): blanks and tabs outside quotes
// separate arguments; 2n backslashes before a quote give n backslashes and the
// quote toggles quoting; 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; "" is an empty argument.
std::vector<std::string> splitArguments(const std::string& params);

// Quotes one argument so that splitArguments gives it back unchanged; with
// always, in double quotes even when it needs none.
std::string quoteArgument(const std::string& arg, bool always = false);

}  // namespace tw::platform
