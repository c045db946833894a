#include "platform/cmdline.h"

namespace tw::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void appendArguments(const std::string& s, size_t i, std::vector<std::string>& out) {
  const size_t n = s.size();
  while (true) {
    while (i < n && isBlank(s[i])) ++i;
    if (i >= n) return;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(s[i]))) {
      if (s[i] == '\\') {
        size_t count = 0;
        while (i < n && s[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && s[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote for the toggle below.
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (s[i] == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(s[i]);
      ++i;
    }
    out.push_back(std::move(arg));
  }
}

}  // namespace

std::vector<std::string> splitArguments(const std::string& params) {
  std::vector<std::string> out;
  appendArguments(params, 0, out);
  return out;
}

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
  std::vector<std::string> out;
  const size_t n = commandLine.size();
  size_t i = 0;
  if (n == 0) return out;
  std::string program;
  if (commandLine[0] == '"') {
    size_t end = commandLine.find('"', 1);
    if (end == std::string::npos) {
      program = commandLine.substr(1);
      i = n;
    } else {
      program = commandLine.substr(1, end - 1);
      i = end + 1;
    }
  } else {
    while (i < n && !isBlank(commandLine[i])) ++i;
    program = commandLine.substr(0, i);
  }
  out.push_back(std::move(program));
  appendArguments(commandLine, i, out);
  return out;
}

std::string quoteArgument(const std::string& arg, bool always) {
  if (!always && !arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string q = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      q.append(backslashes * 2 + 1, '\\');
    } else {
      q.append(backslashes, '\\');
    }
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, '\\');
  q.push_back('"');
  return q;
}

}  // namespace tw::platform
