#include "gui/logic/latency_model.h"

#include <algorithm>
#include <atomic>

namespace tw {

const char* const kLatencyColourNames[20] = {
    "AQUAMARINE",     "BLACK",      "BLUE",       "BLUE VIOLET",      "BROWN",
    "CADET BLUE",     "CORAL",      "CORNFLOWER BLUE", "CYAN",      "DARK GREY",
    "DARK GREEN",     "DARK OLIVE GREEN", "DARK ORCHID", "DARK SLATE BLUE", "DARK SLATE GREY",
    "DARK TURQUOISE", "DIM GREY",   "FIREBRICK",  "FOREST GREEN",     "TAN"};

namespace {
// One counter for the whole process: a series opened in a later statistics
// window takes the colour after the last one handed out.
std::atomic<unsigned> g_nextColour{0};
}  // namespace

wxString nextLatencyColour() {
  unsigned at = g_nextColour.fetch_add(1) % 20;
  return kLatencyColourNames[at];
}

void resetLatencyColours() { g_nextColour = 0; }

void LatencySeries::addSample(uint16_t connectionId, float latency, const wxString& connectionName) {
  auto it = entries_.find(connectionId);
  if (it == entries_.end()) {
    LatencyEntry entry;
    entry.name = connectionName;
    entry.colourName = nextLatencyColour();
    entry.connectionId = connectionId;
    it = entries_.emplace(connectionId, entry).first;
  }
  auto& s = it->second.samples;
  std::rotate(s.begin(), s.begin() + 1, s.end());
  s.back() = latency;
}

bool LatencySeries::remove(uint16_t connectionId) { return entries_.erase(connectionId) > 0; }

float LatencySeries::maxLatency() const {
  float m = 0;
  for (const auto& [id, entry] : entries_)
    for (float v : entry.samples) m = std::max(m, v);
  return m;
}

uint32_t latencyAxisMaximum(float largest) {
  if (!(largest > 0)) return 0;
  const auto whole = static_cast<uint32_t>(largest);
  return whole - whole % 10 + 10;
}

wxString legendText(const LatencyEntry& entry) {
  return wxString::Format("%s (%u)", entry.name, static_cast<unsigned>(entry.connectionId));
}

int legendWidth(const LatencySeries& series, const MeasureText& measure) {
  int widest = 0;
  for (const auto& [id, entry] : series.entries()) widest = std::max(widest, measure(legendText(entry)).width);
  return widest;
}

namespace {
DrawOp colourOp(DrawOp::Kind kind, uint8_t r, uint8_t g, uint8_t b) {
  DrawOp op;
  op.kind = kind;
  op.red = r;
  op.green = g;
  op.blue = b;
  return op;
}
DrawOp namedColourOp(DrawOp::Kind kind, const wxString& name) {
  DrawOp op;
  op.kind = kind;
  op.colourName = name;
  return op;
}
DrawOp textOp(int x, int y, const wxString& text) {
  DrawOp op;
  op.kind = DrawOp::kText;
  op.x = x;
  op.y = y;
  op.text = text;
  return op;
}
DrawOp lineOp(int x1, int y1, int x2, int y2) {
  DrawOp op;
  op.kind = DrawOp::kLine;
  op.x = x1;
  op.y = y1;
  op.x2 = x2;
  op.y2 = y2;
  return op;
}
}  // namespace

std::vector<DrawOp> paintLatency(int w, int h, const LatencySeries& series, uint32_t interval,
                                 const LatencyTexts& texts, const MeasureText& measure) {
  std::vector<DrawOp> ops;
  ops.push_back(DrawOp{});  // clear
  const int lw = legendWidth(series, measure);
  const TextSize title = measure(texts.title);
  const int th = title.height;

  ops.push_back(colourOp(DrawOp::kPen, 0, 0, 0));
  ops.push_back(colourOp(DrawOp::kTextColour, 0, 0, 0));
  ops.push_back(textOp((w - title.width) / 2, 5, texts.title));

  const int top = th + 10;
  DrawOp frame;
  frame.kind = DrawOp::kRectangle;
  frame.x = 40;
  frame.y = top;
  frame.x2 = w - 49 - lw;
  frame.y2 = h - th - 49;
  ops.push_back(frame);
  const int plotW = w - 50 - lw;
  const int plotH = h - th - 50;

  const uint32_t axis = latencyAxisMaximum(series.maxLatency());
  ops.push_back(colourOp(DrawOp::kPen, 240, 240, 240));
  ops.push_back(colourOp(DrawOp::kTextColour, 200, 200, 200));
  for (int i = 1; i <= 9; ++i) {
    const int y = static_cast<int>(top + i * static_cast<double>(plotH) / 10);
    ops.push_back(lineOp(41, y, w - 11 - lw, y));
    if (axis != 0) {
      const wxString label = wxString::Format("%u", static_cast<unsigned>(axis - i * axis / 10.0));
      const TextSize size = measure(label);
      ops.push_back(textOp(35 - size.width, y - size.height / 2, label));
    }
  }
  for (int k = 1; k <= 29; ++k) {
    const int x = static_cast<int>(40 + k * static_cast<double>(plotW) / 30);
    ops.push_back(lineOp(x, th + 11, x, h - 41));
  }
  if (axis == 0) return ops;

  ops.push_back(colourOp(DrawOp::kPen, 0, 0, 0));
  ops.push_back(colourOp(DrawOp::kTextColour, 0, 0, 0));
  ops.push_back(textOp(5, static_cast<int>(h - 40 - th / 2.0), "0ms"));
  ops.push_back(lineOp(35, h - 40, 40, h - 40));
  ops.push_back(lineOp(40, h - 40, 40, h - 35));
  ops.push_back(textOp(5, static_cast<int>(top - th / 2.0), wxString::Format("%ums", static_cast<unsigned>(axis))));
  ops.push_back(lineOp(35, top, 40, top));

  const int x29 = static_cast<int>(29 * static_cast<double>(plotW) / 30 + 40);
  ops.push_back(textOp(x29 - measure(texts.now).width / 2, h - 35, texts.now));
  ops.push_back(lineOp(x29, h - 40, x29, h - 35));
  ops.push_back(textOp(40, h - 35, wxString::Format(texts.secondsAgo, static_cast<int>(interval * 30))));
  ops.push_back(colourOp(DrawOp::kTextColour, 200, 200, 200));
  const wxString half = wxString::Format(texts.secondsAgo, static_cast<int>(interval * 30 * 0.5));
  ops.push_back(textOp(static_cast<int>(40 + plotW / 2.0 - measure(half).width / 2.0), h - 35, half));

  int n = 0;
  for (const auto& [id, entry] : series.entries()) {
    ops.push_back(namedColourOp(DrawOp::kPen, entry.colourName));
    ops.push_back(namedColourOp(DrawOp::kTextColour, entry.colourName));
    ops.push_back(textOp(w - 5 - lw, top + n * th, legendText(entry)));
    auto at = [&](int j) {
      return std::pair<int, int>{static_cast<int>(j * static_cast<double>(plotW) / 30 + 40),
                                 h - 40 - static_cast<int>(entry.samples[j] / axis * plotH)};
    };
    for (int j = 0; j + 1 < kLatencySamples; ++j) {
      if (entry.samples[j] == 0 || entry.samples[j + 1] == 0) continue;
      auto [x1, y1] = at(j);
      auto [x2, y2] = at(j + 1);
      ops.push_back(lineOp(x1, y1, x2, y2));
    }
    ++n;
  }
  return ops;
}

}  // namespace tw
