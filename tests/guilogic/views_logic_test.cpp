// The tray animation, the log viewer's lines and the latency graph's model and
// picture, without a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "gui/logic/latency_model.h"
#include "gui/logic/log_lines.h"
#include "gui/logic/tray_animation.h"
#include "tests/support/time_zone.h"

namespace tw {
namespace {

// ---- tray animation --------------------------------------------------------

// The frames of one animation, from start until the timer stops.
std::vector<int> run(int maxTicks = 100) {
  std::vector<int> frames;
  for (int i = 0; i < maxTicks; ++i) {
    TrayAnimation::Tick t = TrayAnimation::tick();
    EXPECT_STREQ(t.toolTip, "Tarnwell Client");
    frames.push_back(t.frame);
    if (t.stop) break;
  }
  return frames;
}

TEST(TrayAnimation, FirstRunIsLongLaterRunsShortEachEndsOnFrameZero) {
  TrayAnimation::reset();
  std::vector<int> first = run();
  ASSERT_EQ(first.size(), 30u);
  // Counter 1 to 29, then 0.
  for (size_t i = 0; i + 1 < first.size(); ++i) EXPECT_EQ(first[i], static_cast<int>((i + 1) % 4)) << i;
  EXPECT_EQ(first.back(), 0);
  EXPECT_EQ(run(), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(run(), (std::vector<int>{1, 2, 3, 0}));
}

TEST(TrayAnimation, ARestartGoesOnFromTheCounter) {
  TrayAnimation::reset();
  run();
  // Two ticks, then the window closes again: the animation goes on.
  EXPECT_EQ(TrayAnimation::tick().frame, 1);
  EXPECT_EQ(TrayAnimation::tick().frame, 2);
  EXPECT_EQ(run(), (std::vector<int>{3, 0}));
  // A restart during the first run keeps its length too.
  TrayAnimation::reset();
  for (int i = 0; i < 10; ++i) TrayAnimation::tick();
  EXPECT_EQ(run().size(), 20u);
}

// ---- log lines -------------------------------------------------------------

TEST(LogLines, LevelsAndLocalTime) {
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* tz;
    uint32_t level;
    const char* line;
  } cases[] = {
      {"UTC0", 0, "2023-11-14 22:13:20 FATAL :text\n"},
      {"UTC0", 1, "2023-11-14 22:13:20 ERROR :text\n"},
      {"UTC0", 2, "2023-11-14 22:13:20 WARN  :text\n"},
      {"UTC0", 3, "2023-11-14 22:13:20 INFO  :text\n"},
      {"UTC0", 4, "2023-11-14 22:13:20 INFO  :text\n"},
      {"JST-9", 0, "2023-11-15 07:13:20 FATAL :text\n"},
      {"JST-9", 2, "2023-11-15 07:13:20 WARN  :text\n"},
      {"JST-9", 4, "2023-11-15 07:13:20 INFO  :text\n"},
  };
  for (const Case& c : cases) {
    test::TimeZone zone(c.tz);
    EXPECT_EQ(formatLogLine(c.level, t, "text"), c.line) << c.tz << " " << c.level;
  }
  test::TimeZone zone("UTC0");
  // Leading zeros everywhere; the text follows the label directly.
  EXPECT_EQ(formatLogLine(3, 1709283907, "a  b"), "2024-03-01 09:05:07 INFO  :a  b\n");
}

// Replays the flushes on a string, as the text control would take them.
struct FakeControl {
  wxString text;
  void apply(const LogLineWindow::Flush& f) {
    text.erase(0, f.removeChars);
    text += f.text;
  }
  size_t lines() const { return static_cast<size_t>(text.Freq('\n')); }
};

TEST(LogLines, TheLimitDropsTheOldestInBlocks) {
  LogLineWindow window;  // 10,000 lines, blocks of 1,000
  FakeControl control;
  for (int i = 1; i <= 10000; ++i) window.add(wxString::Format("line %d\n", i));
  control.apply(window.flush());
  EXPECT_EQ(control.lines(), 10000u);
  EXPECT_TRUE(control.text.StartsWith("line 1\n"));

  window.add("line 10001\n");
  LogLineWindow::Flush f = window.flush();
  EXPECT_EQ(f.removeLines, 1000u);
  control.apply(f);
  EXPECT_EQ(control.lines(), 9001u);
  EXPECT_EQ(window.lines(), 9001u);
  EXPECT_TRUE(control.text.StartsWith("line 1001\n"));
  EXPECT_TRUE(control.text.EndsWith("line 10001\n"));
}

TEST(LogLines, AFloodBetweenFlushesKeepsTheNewestAndTheCount) {
  // Small limits show the arithmetic: at most 10 lines, cut by 3.
  LogLineWindow window(10, 3);
  FakeControl control;
  int next = 1;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) window.add(wxString::Format("%d\n", next++));
  };
  struct Step {
    int add;
    size_t lines;
    const char* first;
  } steps[] = {{4, 4, "1\n"}, {6, 10, "1\n"}, {1, 8, "4\n"}, {50, 10, "52\n"}, {0, 10, "52\n"}, {2, 9, "55\n"}};
  for (const Step& s : steps) {
    add(s.add);
    control.apply(window.flush());
    EXPECT_EQ(control.lines(), s.lines) << next;
    EXPECT_EQ(window.lines(), s.lines);
    EXPECT_TRUE(control.text.StartsWith(s.first)) << control.text;
    EXPECT_TRUE(control.text.EndsWith(wxString::Format("\n%d\n", next - 1))) << control.text;
  }
  window.clear();
  control.text.clear();
  add(1);
  control.apply(window.flush());
  EXPECT_EQ(control.text, wxString::Format("%d\n", next - 1));
}

// ---- latency graph ---------------------------------------------------------

TEST(LatencyGraph, AxisMaximum) {
  struct Case {
    float largest;
    uint32_t axis;
  } cases[] = {{0, 0}, {0.5f, 10}, {9.99f, 10}, {10, 20}, {12.5f, 20}, {123.4f, 130}, {1000, 1010}};
  for (const Case& c : cases) EXPECT_EQ(latencyAxisMaximum(c.largest), c.axis) << c.largest;
}

// Six pixels per character, twelve high.
TextSize measure(const wxString& text) { return {static_cast<int>(text.length()) * 6, 12}; }

const LatencyTexts kTexts{"Latency (Low & Consistent is best)", "Now", "%d sec ago"};

std::vector<DrawOp> ofKind(const std::vector<DrawOp>& ops, DrawOp::Kind kind) {
  std::vector<DrawOp> out;
  for (const DrawOp& op : ops)
    if (op.kind == kind) out.push_back(op);
  return out;
}

std::vector<wxString> texts(const std::vector<DrawOp>& ops) {
  std::vector<wxString> out;
  for (const DrawOp& op : ofKind(ops, DrawOp::kText)) out.push_back(op.text);
  return out;
}

// The lines drawn after the last colour change, i.e. a series' segments.
std::vector<DrawOp> segmentsOf(const std::vector<DrawOp>& ops, const wxString& colour) {
  std::vector<DrawOp> out;
  bool in = false;
  for (const DrawOp& op : ops) {
    if (op.kind == DrawOp::kPen) in = op.colourName == colour;
    if (in && op.kind == DrawOp::kLine) out.push_back(op);
  }
  return out;
}

TEST(LatencyGraph, WithoutConnectionsFrameTitleAndGridOnly) {
  LatencySeries none;
  auto ops = paintLatency(500, 300, none, 3, kTexts, measure);
  EXPECT_EQ(ops.front().kind, DrawOp::kClear);
  EXPECT_EQ(texts(ops), (std::vector<wxString>{kTexts.title}));
  auto frame = ofKind(ops, DrawOp::kRectangle);
  ASSERT_EQ(frame.size(), 1u);
  EXPECT_EQ(frame[0].x, 40);
  EXPECT_EQ(frame[0].y, 22);
  EXPECT_EQ(frame[0].x2, 451);  // w - 49, no legend
  EXPECT_EQ(frame[0].y2, 239);  // h - th - 49
  auto lines = ofKind(ops, DrawOp::kLine);
  ASSERT_EQ(lines.size(), 38u);  // nine across, 29 down
  EXPECT_EQ(lines[0].y, 45);     // int(22 + 238 / 10)
  EXPECT_EQ(lines[0].x2, 489);
  EXPECT_EQ(lines[9].x, 55);  // 40 + 450 / 30
  EXPECT_EQ(lines[9].y, 23);
  EXPECT_EQ(lines[9].y2, 259);
  EXPECT_EQ(ofKind(ops, DrawOp::kText)[0].x, (500 - 34 * 6) / 2);
}

TEST(LatencyGraph, FirstSampleGivesTheAxisAndNoLine) {
  resetLatencyColours();
  LatencySeries series;
  series.addSample(1, 12.5f, "Hub");
  auto ops = paintLatency(500, 300, series, 3, kTexts, measure);
  std::vector<wxString> expected{kTexts.title, "18", "16", "14", "12", "10", "8", "6", "4", "2",
                                 "0ms", "20ms", "Now", "90 sec ago", "45 sec ago", "Hub (1)"};
  EXPECT_EQ(texts(ops), expected);
  auto labels = ofKind(ops, DrawOp::kText);
  EXPECT_EQ(labels[1].x, 35 - 12);  // right edge at 35
  EXPECT_EQ(labels[1].y, 45 - 6);   // middle on the line
  EXPECT_EQ(labels[10].y, 254);     // 300 - 40 - 6
  EXPECT_EQ(labels[15].x, 500 - 5 - 42);
  EXPECT_TRUE(segmentsOf(ops, "AQUAMARINE").empty());

  series.addSample(1, 15, "ignored: the first name stays");
  ops = paintLatency(500, 300, series, 3, kTexts, measure);
  auto segments = segmentsOf(ops, "AQUAMARINE");
  ASSERT_EQ(segments.size(), 1u);
  // plotW = 500 - 50 - 42 = 408, plotH = 238, axis 20.
  EXPECT_EQ(segments[0].x, 420);
  EXPECT_EQ(segments[0].y, 112);
  EXPECT_EQ(segments[0].x2, 434);
  EXPECT_EQ(segments[0].y2, 82);
  EXPECT_EQ(texts(ops).back(), "Hub (1)");
}

TEST(LatencyGraph, AZeroSampleBreaksTheLine) {
  resetLatencyColours();
  LatencySeries series;
  for (float v : {5.f, 6.f, 0.f, 7.f, 8.f, 9.f}) series.addSample(4, v, "Hub");
  auto ops = paintLatency(500, 300, series, 3, kTexts, measure);
  auto segments = segmentsOf(ops, "AQUAMARINE");
  ASSERT_EQ(segments.size(), 3u);  // 5-6, 7-8, 8-9
  EXPECT_GT(segments[1].x, segments[0].x2);  // a gap where the 0 lies
  EXPECT_EQ(series.entries().at(4).samples.back(), 9.f);
  EXPECT_EQ(series.entries().at(4).samples[23], 0.f);
}

TEST(LatencyGraph, ColoursAndLegendAcrossSeries) {
  resetLatencyColours();
  LatencySeries series;
  for (uint16_t id = 1; id <= 20; ++id) series.addSample(id, 1, "H");
  EXPECT_EQ(series.entries().at(1).colourName, "AQUAMARINE");
  EXPECT_EQ(series.entries().at(20).colourName, "TAN");
  // The 21st series of the process, in another graph, starts the list again.
  LatencySeries other;
  other.addSample(7, 1, "Demo Hub");
  EXPECT_EQ(other.entries().at(7).colourName, "AQUAMARINE");
  // A connection that closes loses its series; connected again it is new.
  EXPECT_TRUE(other.remove(7));
  EXPECT_FALSE(other.remove(7));
  other.addSample(7, 2, "Demo Hub");
  EXPECT_EQ(other.entries().at(7).colourName, "BLACK");
  EXPECT_EQ(other.entries().at(7).samples[28], 0.f);

  // The legend is as wide as its widest text; series in id order.
  other.addSample(12, 40.5f, "B");
  EXPECT_EQ(legendWidth(other, measure), 12 * 6);  // "Demo Hub (7)"
  EXPECT_EQ(other.maxLatency(), 40.5f);
  auto ops = paintLatency(600, 400, other, 5, kTexts, measure);
  EXPECT_EQ(ofKind(ops, DrawOp::kRectangle)[0].x2, 600 - 49 - 72);
  std::vector<wxString> all = texts(ops);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "Demo Hub (7)");
  EXPECT_EQ(all.back(), "B (12)");
  EXPECT_EQ(latencyAxisMaximum(other.maxLatency()), 50u);
}

}  // namespace
}  // namespace tw
