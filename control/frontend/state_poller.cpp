/*
 * Polls the service on a thread of its own and turns the differences between two successive
 * reports into bus events. Each round waits one interval, sends the request, sorts out error
 * replies and hands a real report to applyServiceState(), which compares it with the kept document
 * and text and then replaces both. Events reach the bus through BusGuard, not straight from the
 * poll thread. The stop flag is shared with the controlling thread under stopMutex_; the kept
 * report belongs to the poll thread and has no lock.
 */
#include "control/frontend/state_poller.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <tinyxml2.h>
#include <wx/defs.h>

#include "common/bus.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "common/connection_event.h"
#include "common/device_event.h"
#include "common/xml_attr.h"

namespace tw {

namespace {

// What the service sends when its report outgrows one pipe reply (about 160
// devices): the report is fine, only too large to carry.
const char* const kReplyTooLong = "ERROR: reply too long";

// Warning icon, OK button.
constexpr int32_t kMessageBoxWarning = wxOK | wxICON_WARNING;

// A missing attribute reads as empty, since a std::string must not be built from a null pointer.
std::string attr(const tinyxml2::XMLElement& el, const char* name) {
  const char* v = el.Attribute(name);
  return v ? v : "";
}

std::string connectionKey(const tinyxml2::XMLElement& el) { return attr(el, "connectionId"); }

// A device address is told apart by its connection. The dash keeps pairs distinct: connection 1
// with address 23 gives "1-23", connection 12 with address 3 gives "12-3".
std::string deviceKey(const tinyxml2::XMLElement& el) {
  return attr(el, "connectionId") + "-" + attr(el, "address");
}

// Every "connection" and "device" child of the root's "server" children, in
// document order.
template <class Fn>
void forEachItem(const tinyxml2::XMLDocument& doc, Fn fn) {
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root) return;
  for (auto* server = root->FirstChildElement("server"); server; server = server->NextSiblingElement("server"))
    for (auto* item = server->FirstChildElement(); item; item = item->NextSiblingElement()) fn(*item);
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The closure holds its own copy of the value, so the caller's event may go out of scope before it
// runs.
template <class T>
void post(int id, const T& value) {
  BusGuard::instance().post([id, value] { busPost(id, value); });
}

}  // namespace

StatePoller::StatePoller(Deps deps) : deps_(std::move(deps)) {}

StatePoller::~StatePoller() { stop(); }

void StatePoller::start() {
  // A loop that ended by itself leaves the thread joinable, so start() does nothing until stop()
  // has joined it. Assigning over a joinable std::thread would end the process.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { pollServiceThreadRoutine(); });
}

void StatePoller::stop() {
  {
    // Set under the mutex, so the change cannot fall between the waiter's test of the flag and its
    // sleep, where the wake would be lost.
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = true;
  }
  stopWake_.notify_all();
  // Waits for a request in progress. Must not run on the poll thread, so not from onLoss either: a
  // thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void StatePoller::pollServiceThreadRoutine() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stopMutex_);
      if (stopWake_.wait_for(lock, deps_.interval, [this] { return stop_; })) return;
    }
    if (!pollOnce()) return;
  }
}

bool StatePoller::pollOnce() {
  std::string reply, error;
  if (!deps_.send("GET CLIENT STATE", reply, error)) {
    if (deps_.onLoss) deps_.onLoss(wxString::Format("Polling service failed (%s)", wxString::FromUTF8(error.c_str())));
    return false;
  }
  // Tested before the general "ERROR" prefix, which this reply has too and which would end the
  // loop.
  if (reply.compare(0, std::char_traits<char>::length(kReplyTooLong), kReplyTooLong) == 0) {
    // The window keeps showing the last report; the next one that fits is
    // compared with it.
    if (!tooLargeNoticed_) {
      tooLargeNoticed_ = true;
      post(BUS_SHOW_MESSAGE,
           MessageBoxEvent(wxString::Format("The service state is too large to show here; the window keeps its "
                                            "last view (%s)",
                                            wxString::FromUTF8(reply.c_str())),
                           kMessageBoxWarning));
    }
    return true;
  }
  if (reply.compare(0, 5, "ERROR") == 0) {
    // Shutting down, access denied: the service will not report any more.
    if (deps_.onLoss) deps_.onLoss(wxString::Format("Polling service failed (%s)", wxString::FromUTF8(reply.c_str())));
    return false;
  }
  return applyServiceState(reply);
}

bool StatePoller::applyServiceState(const std::string& reply) {
  auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc->Parse(reply.c_str(), reply.size()) != tinyxml2::XML_SUCCESS || !doc->RootElement()) {
    previous_.reset();
    previousText_.clear();
    if (deps_.onLoss) deps_.onLoss(wxString::Format("Parsing polling xml failed (%s)", wxString::FromUTF8(reply.c_str())));
    return false;
  }
  // Keys are collected for unchanged items as well, because the second pass takes a missing key
  // for a device or connection that has gone.
  std::vector<std::string> connections, devices;
  forEachItem(*doc, [&](const tinyxml2::XMLElement& el) {
    const bool isConnection = std::strcmp(el.Name(), "connection") == 0;
    const bool isDevice = std::strcmp(el.Name(), "device") == 0;
    if (!isConnection && !isDevice) return;
    (isConnection ? connections : devices).push_back(isConnection ? connectionKey(el) : deviceKey(el));
    const std::string printed(xml::printElement(el).utf8_str());
    // An item counts as unchanged when its printed form occurs in the last report's text, so one
    // differing byte posts it again. With no last report the text is empty and each item is
    // posted.
    if (previousText_.find(printed) != std::string::npos) return;
    if (isConnection)
      post(BUS_CONNECTION_CHANGED, ConnectionEvent(el));
    else
      post(BUS_DEVICE_CHANGED, DeviceEvent(el));
  });
  if (previous_) {
    forEachItem(*previous_, [&](const tinyxml2::XMLElement& el) {
      if (std::strcmp(el.Name(), "connection") == 0 && !contains(connections, connectionKey(el))) {
        // The new report has nothing for this item, so the event is built from the old element and
        // its state overwritten.
        ConnectionEvent gone(el);
        gone.state = ConnectionEvent::kClosed;
        post(BUS_CONNECTION_CHANGED, gone);
      } else if (std::strcmp(el.Name(), "device") == 0 && !contains(devices, deviceKey(el))) {
        DeviceEvent gone(el);
        gone.state = 0;
        post(BUS_DEVICE_CHANGED, gone);
      }
    });
  }
  // Replaced together and only after both passes, which still read the old ones.
  previous_ = std::move(doc);
  previousText_ = reply;
  return true;
}

}  // namespace tw
