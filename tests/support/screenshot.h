#pragma once
#include <string>

namespace tw::test {

// Saves the whole X screen as <screens dir>/<name>.png and returns the path
// (empty on failure). The screens dir is $TW_SCREENS_DIR, else ./screens.
std::string saveScreenshot(const std::string& name);

// Lets the toolkit paint: pumps the GUI event loop for about ms.
void settleGui(int ms = 300);

}  // namespace tw::test
