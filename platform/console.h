#pragma once
// Text output of command-line actions.
#include <string>

namespace tw::platform {

// The UTF-8 text and "\n" to standard output; to standard error when that fails.
void writeToConsole(const std::string& text);
// The best output of a process without a window: standard error.
void writeBestOutput(const std::string& text);

}  // namespace tw::platform
