// The per-kind limit on lines that a peer's messages cause.
#include <gtest/gtest.h>

#include "common/log_throttle.h"
#include "tests/utils/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

struct Rig {
  Time now{};
  tw::test::LogCapture capture;
  tw::log::Throttle throttle{3, [this] { return now; }};
  void line(const char* kind, int n) {
    TW_LOG_LIMITED(throttle, wxLOG_Error, kind, wxString::Format("%s %d", kind, n));
  }
  std::vector<std::string> texts() {
    wxLog::FlushActive();
    std::vector<std::string> t;
    for (const auto& r : capture.records) t.push_back(r.text);
    return t;
  }
};

TEST(LogThrottle, LimitsEachKindPerSecondAndCountsWhatItLeftOut) {
  Rig rig;
  for (int i = 1; i <= 5; ++i) rig.line("a", i);
  rig.line("b", 1);  // another kind has a budget of its own
  EXPECT_EQ((std::vector<std::string>{"a 1", "a 2", "a 3", "b 1"}), rig.texts());

  // Within the same second nothing more of "a" goes out.
  rig.now += 999ms;
  rig.line("a", 6);
  EXPECT_EQ(4u, rig.texts().size());

  // The next second opens with the count, then the line itself.
  rig.now += 1ms;
  rig.line("a", 7);
  auto t = rig.texts();
  ASSERT_EQ(6u, t.size());
  EXPECT_EQ("Left out 3 more lines like: a 6", t[4]);
  EXPECT_EQ("a 7", t[5]);

  // A flush reports what is still held, once; a quiet kind reports nothing.
  for (int i = 8; i <= 10; ++i) rig.line("a", i);
  rig.throttle.flush();
  rig.throttle.flush();
  t = rig.texts();
  ASSERT_EQ(9u, t.size());
  EXPECT_EQ("Left out 1 more lines like: a 10", t.back());
}

TEST(LogThrottle, ASingleFaultIsWrittenWholeWithWhereItCameFrom) {
  Rig rig;
  const std::string longText(5000, 'x');
  TW_LOG_LIMITED(rig.throttle, wxLOG_Warning, "once", wxString(longText));
  wxLog::FlushActive();
  ASSERT_EQ(1u, rig.capture.records.size());
  const auto& r = rig.capture.records[0];
  EXPECT_EQ(longText, r.text);
  EXPECT_EQ(wxLOG_Warning, r.level);
  EXPECT_NE(std::string::npos, r.file.find("log_throttle_test.cpp"));
  EXPECT_EQ("TestBody", r.function);
}

TEST(LogThrottle, ClosingReportsTheCountsLeft) {
  tw::test::LogCapture capture;
  {
    tw::log::Throttle throttle(1);
    for (int i = 0; i < 4; ++i) TW_LOG_LIMITED(throttle, wxLOG_Message, "k", "same");
  }
  wxLog::FlushActive();
  ASSERT_EQ(2u, capture.records.size());
  EXPECT_EQ("Left out 3 more lines like: same", capture.records[1].text);
  EXPECT_EQ(wxLOG_Message, capture.records[1].level);
}

TEST(LogThrottle, AWindowUntilFlushBoundsLinesAndBytes) {
  tw::test::LogCapture capture;
  Time now{};
  tw::log::Throttle throttle({4, 10, false}, [&] { return now; });
  auto line = [&](const std::string& text) { TW_LOG_LIMITED(throttle, wxLOG_Message, "run", wxString(text)); };
  auto texts = [&] {
    wxLog::FlushActive();
    std::vector<std::string> t;
    for (const auto& r : capture.records) t.push_back(r.text);
    return t;
  };
  line(std::string(12, 'a'));  // the first line of a window goes out whatever its size
  line("b");                   // the bytes are spent
  EXPECT_EQ((std::vector<std::string>{std::string(12, 'a')}), texts());
  now += 10s;  // no time opens this window again
  line("c");
  EXPECT_EQ(1u, texts().size());
  throttle.flush();
  for (const char* t : {"d", "e", "f", "g", "h"}) line(t);  // five lines of four allowed
  throttle.flush();
  EXPECT_EQ((std::vector<std::string>{std::string(12, 'a'), "Left out 2 more lines like: c", "d", "e", "f", "g",
                                      "Left out 1 more lines like: h"}),
            texts());
}

}  // namespace
