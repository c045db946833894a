#pragma once
// The statistics window and its graph: one line of the last latency samples
// of every connected server, collected only while the window is open.
#include <cstdint>

#include <wx/dialog.h>
#include <wx/panel.h>

#include "common/bus.h"
#include "gui/logic/latency_model.h"

class wxDC;

namespace tw {

class LatencyGraph : public wxPanel {
 public:
  LatencyGraph(uint32_t interval, wxWindow* parent);
  ~LatencyGraph() override;

  // Removes the bus handlers; the window that holds the graph calls it as it
  // closes, so no sample reaches a graph on its way out.
  void unbindBus();

  const LatencySeries& series() const { return series_; }
  float maxLatency() const { return series_.maxLatency(); }
  int legendWidth(wxDC& dc) const;
  // Draws the whole picture of w by h on dc.
  void paintOn(wxDC& dc, int w, int h) const;

 private:
  void handleLatency(BusEvent& evt);
  void handleConnectionChanged(BusEvent& evt);
  void onPaint(wxPaintEvent& evt);

  uint32_t interval_;
  LatencySeries series_;
  bool bound_ = false;
};

class StatisticsViewer : public wxDialog {
 public:
  StatisticsViewer(wxWindow* parent, uint32_t interval);
  LatencyGraph* graph() const { return graph_; }

 private:
  LatencyGraph* graph_;
};

}  // namespace tw
