#pragma once
// The rules of the two dialogs that keep lists of addresses: the reverse
// clients of one server and the manual hubs. Each step says what to post and
// how the shown list changes; the dialogs only carry it out.
#include <cstdint>
#include <optional>
#include <vector>

#include <wx/string.h>

#include "common/bus_values.h"
#include "common/payloads.h"

namespace tw {

// A removed line split at its last ":" into host and the leading number of
// the rest (0 when there is none); a line without ":" is all host.
void splitRemovedLine(const wxString& line, wxString& host, int32_t& port);

// ---- reverse clients --------------------------------------------------------

constexpr const char* kReverseClientPrompt = "client_ip";

class ReverseClientsModel {
 public:
  ReverseClientsModel(const wxString& serverSerial, bool secure) : serial_(serverSerial), secure_(secure) {}
  const wxString& serial() const { return serial_; }
  // The lines of an answer, when it is this server's (same serial, exactly);
  // nothing for another server's answer.
  std::optional<std::vector<wxString>> answer(const ListReverseClientsAckPayload& ack) const;
  // What OK in the entry box gives: the add request and the line to show;
  // nothing for Cancel, the untouched prompt text or a blank entry.
  struct Add {
    ReversePayload request;
    wxString line;
  };
  std::optional<Add> add(const std::optional<wxString>& typed) const;
  ReversePayload remove(const wxString& line) const;

 private:
  wxString serial_;
  bool secure_;
};

// ---- manual hubs ------------------------------------------------------------

constexpr int32_t kDefaultHubPort = 7575;
wxString hubPromptText();  // "server.local:7575"

struct HubStep {
  // The bus posts in order: (id, payload) with a HostPortPayload,
  // StringPayload or MessageBoxEvent.
  struct Post {
    int id = 0;
    HostPortPayload hostPort;
    StringPayload text;
    MessageBoxEvent message;
  };
  std::vector<Post> posts;
  std::vector<wxString> append;  // lines to add to the list
  std::vector<wxString> remove;  // lines to take out (the first equal one each)
};

// OK or Cancel (nothing) in the add box, against the lines shown now.
HubStep addHub(const std::optional<wxString>& typed, const std::vector<wxString>& shown);
// Remove with the selected lines (none: the message).
HubStep removeHubs(const std::vector<wxString>& selected);
// The text of the add box: the question in the current language.
wxString hubAddQuestion();

}  // namespace tw
