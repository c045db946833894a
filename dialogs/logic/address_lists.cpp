/*
 * Turns what the user types or selects in the reverse client and hub lists into requests and list
 * changes, without touching a window. Adding builds a request together with the line to show;
 * removing takes such a line apart again, so both directions must keep the "host:port" form. The
 * hub functions return a HubStep holding the bus posts to send and the lines to append or remove,
 * and an empty step means nothing is to be done.
 */
#include "dialogs/logic/address_lists.h"

#include <algorithm>

#include "common/bus_ids.h"
#include "common/utils.h"
#include "common/xml_attr.h"
#include "lookup/hub_list.h"
#include "resources/language.h"

namespace tw {

namespace {
constexpr int32_t kPlainReversePort = 7573;
constexpr int32_t kTlsReversePort = 7572;
}  // namespace

// Splits at the last colon, so "a:b:7000" gives "a:b" and 7000. Without a colon the whole line is
// the host and the port is 0.
void splitRemovedLine(const wxString& line, wxString& host, int32_t& port) {
  const int colon = line.Find(':', true);
  host = colon == wxNOT_FOUND ? line : line.Left(colon);
  port = colon == wxNOT_FOUND ? 0 : xml::parseSigned32(line.Mid(colon + 1).utf8_str());
}

// No value means the answer is to be ignored, which differs from an empty vector: that one says
// this server has no entries.
std::optional<std::vector<wxString>> ReverseClientsModel::answer(const ListReverseClientsAckPayload& ack) const {
  // Another server's list (a pipe "LIST REVERSE" for it) is not this one's.
  if (ack.serverSerial != serial_) return std::nullopt;
  return splitTokens(ack.list, ',');
}

std::optional<ReverseClientsModel::Add> ReverseClientsModel::add(const std::optional<wxString>& typed) const {
  // A cancelled prompt and an untouched prompt text both count as no input.
  if (!typed || *typed == kReverseClientPrompt) return std::nullopt;
  wxString host;
  int32_t port = 0;
  // The last argument is the port for an address typed without one, and it depends on whether this
  // server's connection is secure.
  splitHostPort(*typed, host, port, secure_ ? kTlsReversePort : kPlainReversePort);
  if (host.empty()) return std::nullopt;
  Add add;
  add.request.serverSerial = serial_;
  add.request.clientHost = host;
  add.request.clientPort = static_cast<uint32_t>(port);
  // Built from the split values and not from the typed text, so the line shows the port actually
  // requested and remove can recover it.
  add.line = wxString::Format("%s:%d", host, port);
  return add;
}

ReversePayload ReverseClientsModel::remove(const wxString& line) const {
  ReversePayload request;
  request.serverSerial = serial_;
  int32_t port = 0;
  splitRemovedLine(line, request.clientHost, port);
  request.clientPort = static_cast<uint32_t>(port);
  return request;
}

wxString hubPromptText() { return wxString::Format("server.local:%u", static_cast<unsigned>(kDefaultHubPort)); }

wxString hubAddQuestion() { return translate("GET_HUB_TO_ADD") + translate("OR_AN_SKYREACH_ADDRESS"); }

namespace {
bool shows(const std::vector<wxString>& lines, const wxString& text) {
  // Exactly: the lookup keeps "MyHub:7000" and "myhub:7000" apart, and
  // rendezvous addresses are case-sensitive Base58.
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}
HubStep::Post message(const wxString& text) {
  HubStep::Post p;
  p.id = BUS_SHOW_MESSAGE;
  p.message = MessageBoxEvent(text, 516);
  return p;
}
}  // namespace

HubStep addHub(const std::optional<wxString>& typed, const std::vector<wxString>& shown) {
  HubStep step;
  if (!typed || *typed == hubPromptText()) return step;
  // Tested first, because a rendezvous address is passed on whole and must not go through the host
  // and port split.
  if (isRendezvousAddress(*typed)) {
    HubStep::Post p;
    p.id = BUS_RENDEZVOUS_HUB_ADD;
    p.text.string = *typed;
    step.posts.push_back(p);
    // The request is posted even when the line is already shown; only the second line is held
    // back.
    if (!shows(shown, *typed)) step.append.push_back(*typed);
    return step;
  }
  HubStep::Post p;
  p.id = BUS_MANUAL_HUB_ADD;
  splitHostPort(*typed, p.hostPort.host, p.hostPort.port, kDefaultHubPort);
  if (p.hostPort.host.empty()) return step;
  if (!isValidHubPort(p.hostPort.port)) {
    // The lookup would refuse it with only a log line; say so here.
    step.posts.push_back(message("The port must be 1 to 65535"));
    return step;
  }
  step.posts.push_back(p);
  // The comparison uses the finished entry, so a hub typed without its port matches a line that
  // shows the default one.
  const wxString line = hubEntry(p.hostPort.host, p.hostPort.port);
  if (!shows(shown, line)) step.append.push_back(line);
  return step;
}

HubStep removeHubs(const std::vector<wxString>& selected) {
  HubStep step;
  if (selected.empty()) {
    step.posts.push_back(message(translate("PLEASE_SELECT_BEFORE_DELETE")));
    return step;
  }
  for (const wxString& text : selected) {
    HubStep::Post p;
    if (isRendezvousAddress(text)) {
      p.id = BUS_RENDEZVOUS_HUB_REMOVE;
      p.text.string = text;
    } else {
      p.id = BUS_MANUAL_HUB_REMOVE;
      splitRemovedLine(text, p.hostPort.host, p.hostPort.port);
      // A text without ":" is read as its leading number for the port too.
      if (text.Find(':') == wxNOT_FOUND) p.hostPort.port = xml::parseSigned32(text.utf8_str());
    }
    step.posts.push_back(p);
    // The selected text goes back unchanged, so the caller can find exactly that row.
    step.remove.push_back(text);
  }
  return step;
}

}  // namespace tw
