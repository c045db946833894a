/*
 * Prints a fixed name and version line, then exits with 0.
 */
#include <cstdio>

int main() {
  std::printf("twui 5.1.4\n");
  return 0;
}
