/*
 * Carries out settings and connection queries by sending comma-separated text requests through one
 * replaceable send function and interpreting the replies. Requests about a setting go through ask,
 * which checks the key and then calls exchange; connection queries call exchange directly, having
 * no key to check. No value is cached here, so each read that passes the key check costs one
 * exchange. Failures are reduced to false, 0 or an empty text, and only direct callers of exchange
 * see the error text.
 */
#include "control/frontend/pipe_application.h"

#include <wx/log.h>

#include "common/pipe_values.h"
#include "platform/ipc.h"

namespace tw {

PipeSend systemPipeSend() {
  return [](const std::string& request, std::string& reply, std::string& error) {
    return platform::sendRequest(request, reply, error);
  };
}

// An empty send, the default argument, is replaced here, so exchange can call send_ without
// testing it.
PipeApplication::PipeApplication(PipeSend send) : send_(send ? std::move(send) : systemPipeSend()) {
  isServiceFrontEnd = true;
  autoFindDefault = true;
}

bool PipeApplication::exchange(const wxString& request, wxString& reply, wxString& error) const {
  std::string r, e;
  bool ok = send_(std::string(request.utf8_str()), r, e);
  // Both texts are overwritten even when the exchange fails, so a caller must not expect its
  // earlier reply to survive.
  reply = wxString::FromUTF8(r.c_str());
  error = wxString::FromUTF8(e.c_str());
  return ok;
}

bool PipeApplication::ask(const wxString& key, const wxString& request, wxString& reply) const {
  // Refused before anything is sent: a key such as "a,b" would shift each field after it.
  if (key.Find(',') != wxNOT_FOUND) {
    wxLogError("Setting \"%s\" not sent to the service: a key cannot hold a comma", key);
    return false;
  }
  wxString error;
  return exchange(request, reply, error);
}

namespace {

wxString flag(bool value) { return value ? "1" : "0"; }

// The whole reply is one decimal number (an optional sign, then digits).
bool wholeNumber(const wxString& text) {
  size_t i = (text.StartsWith("-") || text.StartsWith("+")) ? 1 : 0;
  // Rejects an empty reply as well as a lone sign, where the loop below would find nothing to
  // object to.
  if (i >= text.length()) return false;
  for (; i < text.length(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

// The service answers a write it could not make with an ERROR text, so only
// its "OK" means the value is stored.
bool PipeApplication::configWriteString(const wxString& key, const wxString& value) {
  wxString reply;
  // The reply is compared only after a successful exchange; a failed one is false whatever text it
  // left.
  return ask(key, "CONFIG_WRITE_STRING," + key + "," + value, reply) && reply == "OK";
}

bool PipeApplication::configWriteBool(const wxString& key, bool value) {
  wxString reply;
  return ask(key, "CONFIG_WRITE_BOOL," + key + "," + flag(value), reply) && reply == "OK";
}

bool PipeApplication::configWriteInt(const wxString& key, int value, bool flush) {
  wxString reply;
  // flush travels as the last field, "1" or "0", leaving the service to act on it.
  return ask(key, wxString::Format("CONFIG_WRITE_INT,%s,%d,%s", key, value, flag(flush)), reply) &&
         reply == "OK";
}

bool PipeApplication::configReadString(const wxString& key, wxString& out) {
  wxString reply;
  // out changes only after a successful exchange, so the caller's earlier value survives a
  // failure.
  if (!ask(key, "CONFIG_READ_STRING," + key, reply)) return false;
  out = reply;
  return true;
}

bool PipeApplication::configReadString(const wxString& key, wxString& out, const wxString& def) {
  wxString reply;
  if (!ask(key, "CONFIG_READ_STRING," + key + "," + def, reply)) return false;
  out = reply;
  return true;
}

wxString PipeApplication::configReadString(const wxString& key, const wxString& def) {
  wxString reply;
  // def is sent for the service to apply; if the exchange fails, the result is empty and not def.
  return ask(key, "CONFIG_READ_STRING," + key + "," + def, reply) ? reply : wxString();
}

bool PipeApplication::configReadLong(const wxString& key, long& out, long def) {
  wxString reply;
  if (!ask(key, wxString::Format("CONFIG_READ_LONG,%s,%ld", key, def), reply)) return false;
  // out is set even when the reply is not a whole number; the return value tells the caller
  // whether to use it.
  out = pipeNumber(reply);
  return wholeNumber(reply);
}

long PipeApplication::configReadLong(const wxString& key, long def) {
  wxString reply;
  return ask(key, wxString::Format("CONFIG_READ_LONG,%s,%ld", key, def), reply) ? pipeNumber(reply) : 0;
}

int PipeApplication::configReadInt(const wxString& key, int def) {
  wxString reply;
  return ask(key, wxString::Format("CONFIG_READ_INT,%s,%d", key, def), reply) ? pipeNumber(reply) : 0;
}

bool PipeApplication::configReadBool(const wxString& key, bool def) {
  wxString reply;
  // A failed exchange reads as false, even when def is true.
  return ask(key, "CONFIG_READ_BOOL," + key + "," + flag(def), reply) && pipeBool(reply);
}

wxString PipeApplication::getConnectionIpAsString(int connectionId) {
  wxString reply, error;
  // The id is cut to its low 16 bits before printing: -1 is sent as 65535 and 65541 as 5.
  return exchange(wxString::Format("GET_CONNECTION_IP_AS_STRING,%u", static_cast<unsigned>(static_cast<uint16_t>(connectionId))),
                  reply, error)
             ? reply
             : wxString();
}

wxString PipeApplication::getSSLPeerInfoString(int connectionId) {
  wxString reply, error;
  // The id is narrowed as in getConnectionIpAsString, so both requests name the same connection
  // for the same argument.
  return exchange(wxString::Format("GET_SSL_PEER_INFO_STRING,%u", static_cast<unsigned>(static_cast<uint16_t>(connectionId))), reply,
                  error)
             ? reply
             : wxString();
}

}  // namespace tw
