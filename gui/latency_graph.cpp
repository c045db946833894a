/*
 * Plots connection latencies and hosts the plot in a resizable dialog. Samples from the bus go
 * into a series, and painting turns that series into drawing operations, which are replayed in
 * order on a device context. Text is measured on that same context, so the layout matches the font
 * in use.
 */
#include "gui/latency_graph.h"

#include <wx/dcbuffer.h>
#include <wx/gdicmn.h>
#include <wx/sizer.h>

#include "common/connection_event.h"
#include "common/payloads.h"
#include "resources/language.h"

namespace tw {

LatencyGraph::LatencyGraph(uint32_t interval, wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      interval_(interval) {
  // wxAutoBufferedPaintDC requires this style; it also stops the system from erasing the
  // background before each paint.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &LatencyGraph::onPaint, this);
  busBind(BUS_CONNECTION_LATENCY, this, &LatencyGraph::handleLatency);
  busBind(BUS_CONNECTION_CHANGED, this, &LatencyGraph::handleConnectionChanged);
  bound_ = true;
}

LatencyGraph::~LatencyGraph() { unbindBus(); }

void LatencyGraph::unbindBus() {
  // Makes a repeated call harmless, as the destructor calls this again after an explicit unbind.
  if (!bound_) return;
  bound_ = false;
  busUnbind(BUS_CONNECTION_LATENCY, this, &LatencyGraph::handleLatency);
  busUnbind(BUS_CONNECTION_CHANGED, this, &LatencyGraph::handleConnectionChanged);
}

void LatencyGraph::handleLatency(BusEvent& evt) {
  passOn(evt);
  auto sample = payloadAs<ConnectionLatencyStatisticPayload>(evt);
  if (!sample) return;
  series_.addSample(sample->connectionId, sample->latency, sample->connectionName);
  Refresh(true);
}

void LatencyGraph::handleConnectionChanged(BusEvent& evt) {
  passOn(evt);
  auto change = payloadAs<ConnectionEvent>(evt);
  // Only the lowest bit counts: state 3 keeps the connection's samples, state 2 or 0 removes them.
  if (!change || (change->state & 1) != 0) return;
  if (series_.remove(change->connectionId)) Refresh(true);
}

namespace {
// The returned function holds dc by reference, so it must not outlive it.
MeasureText measureOn(wxDC& dc) {
  return [&dc](const wxString& text) {
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(text, &w, &h);
    return TextSize{w, h};
  };
}

// An empty name selects the red, green and blue values; a name the colour database lacks yields an
// invalid colour.
wxColour colourOf(const DrawOp& op) {
  if (op.colourName.empty()) return wxColour(op.red, op.green, op.blue);
  return wxTheColourDatabase->Find(op.colourName);
}
}  // namespace

// The tw:: is needed, since the plain name would find this member instead of the free function.
int LatencyGraph::legendWidth(wxDC& dc) const { return tw::legendWidth(series_, measureOn(dc)); }

void LatencyGraph::paintOn(wxDC& dc, int w, int h) const {
  LatencyTexts texts{translate("LATENCY_GRAPH_TITLE"), translate("LATENCY_NOW"), translate("LATENCY_NSEC_AGO")};
  // Clear() fills with this brush, so it must be set before the operations run.
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  // Rectangles are only outlined, leaving what was drawn beneath them visible.
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  for (const DrawOp& op : paintLatency(w, h, series_, interval_, texts, measureOn(dc))) {
    switch (op.kind) {
      case DrawOp::kClear: dc.Clear(); break;
      case DrawOp::kPen: dc.SetPen(wxPen(colourOf(op), 1, wxPENSTYLE_SOLID)); break;
      case DrawOp::kTextColour: dc.SetTextForeground(colourOf(op)); break;
      case DrawOp::kText: dc.DrawText(op.text, op.x, op.y); break;
      case DrawOp::kLine: dc.DrawLine(op.x, op.y, op.x2, op.y2); break;
      // Here x2 and y2 are width and height, not an end point as for a line: 10, 20, 30, 40
      // reaches to about 40, 60.
      case DrawOp::kRectangle: dc.DrawRectangle(op.x, op.y, op.x2, op.y2); break;
    }
  }
}

void LatencyGraph::onPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  const wxSize size = GetClientSize();
  paintOn(dc, size.x, size.y);
}

StatisticsViewer::StatisticsViewer(wxWindow* parent, uint32_t interval)
    : wxDialog(parent, wxID_ANY, translate("STATISTICS_BUTTON_LABEL"), wxDefaultPosition, wxSize(500, 300),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER, "dialog") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // The dialog, as parent, deletes the graph.
  graph_ = new LatencyGraph(interval, this);
  sizer->Add(graph_, 1, wxEXPAND, 0);
  SetSizer(sizer);
  SetSize(500, 300);
  Layout();
}

}  // namespace tw
