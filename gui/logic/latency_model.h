#pragma once
// The latency graph without a window: the series of each connection, the
// colours new series take, the axis and the whole picture as a list of
// drawing steps. The panel runs the steps on its device context, so what is
// drawn can be checked without a display.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <wx/string.h>

namespace tw {

constexpr int kLatencySamples = 30;

struct LatencyEntry {
  wxString name;
  wxString colourName;
  // Oldest first; 0 means no sample.
  std::array<float, kLatencySamples> samples{};
  uint16_t connectionId = 0;
};

// The colour names new series take, in order, and the one counter that every
// graph of the process advances.
extern const char* const kLatencyColourNames[20];
wxString nextLatencyColour();
void resetLatencyColours();  // tests only

class LatencySeries {
 public:
  // A sample of a connection; its first sample starts its series.
  void addSample(uint16_t connectionId, float latency, const wxString& connectionName);
  // True when the connection had a series.
  bool remove(uint16_t connectionId);
  float maxLatency() const;
  const std::map<uint16_t, LatencyEntry>& entries() const { return entries_; }

 private:
  std::map<uint16_t, LatencyEntry> entries_;
};

// The axis top for the largest sample: whole tens above it, 0 for no sample.
uint32_t latencyAxisMaximum(float largest);

// One step of the picture.
struct DrawOp {
  enum Kind { kClear, kPen, kTextColour, kText, kLine, kRectangle };
  Kind kind = kClear;
  // kPen, kTextColour: a colour name of the toolkit's database, or, when
  // empty, the red, green and blue values.
  wxString colourName;
  uint8_t red = 0, green = 0, blue = 0;
  int x = 0, y = 0, x2 = 0, y2 = 0;  // kRectangle: x2, y2 are width and height
  wxString text;
};

struct TextSize {
  int width = 0;
  int height = 0;
};
using MeasureText = std::function<TextSize(const wxString&)>;

struct LatencyTexts {
  wxString title;     // "Latency (Low & Consistent is best)"
  wxString now;       // "Now"
  wxString secondsAgo;  // "%d sec ago"
};

wxString legendText(const LatencyEntry& entry);
int legendWidth(const LatencySeries& series, const MeasureText& measure);

std::vector<DrawOp> paintLatency(int w, int h, const LatencySeries& series, uint32_t interval,
                                 const LatencyTexts& texts, const MeasureText& measure);

}  // namespace tw
