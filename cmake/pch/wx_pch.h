// The headers most of the product's wx code parses; compiled once per build
// and reused by each library that uses wx (tw_library in
// cmake/TwTargets.cmake). Kept to what most sources include: every compile
// loads the whole of it, which costs a source that needs little of it more
// than it saves.
// Building with -DTW_PCH=OFF checks that every source still names what it uses.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
