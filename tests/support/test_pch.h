// The headers nearly every test parses; compiled once and reused by each
// test program (tw_test_build_settings in cmake/TwTargets.cmake).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// A test program built without wx has no wx include path; it still gets this
// header forced in when its options do not match the precompiled one.
#if __has_include(<wx/app.h>)
#include <wx/app.h>
#include <wx/log.h>
#include <wx/string.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
