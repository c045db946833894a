#pragma once
// The settings interface of the front-end: every operation is one blocking
// exchange with the service's interpreter, callable from any thread.
#include <functional>
#include <string>

#include "common/Application.h"

namespace tw {

// One pipe exchange: true with the reply, or false with an "ERROR..." text.
using PipeSend = std::function<bool(const std::string& request, std::string& reply, std::string& error)>;

// platform::sendRequest: the user's own client first, then the service.
PipeSend systemPipeSend();

class PipeApplication : public Application {
 public:
  explicit PipeApplication(PipeSend send = {});

  // One exchange with texts converted to and from UTF-8.
  bool exchange(const wxString& request, wxString& reply, wxString& error) const;
  const PipeSend& sender() const { return send_; }

  bool configWriteString(const wxString& key, const wxString& value) override;
  bool configWriteBool(const wxString& key, bool value) override;
  bool configWriteInt(const wxString& key, int value, bool flush) override;
  bool configReadString(const wxString& key, wxString& out) override;
  bool configReadString(const wxString& key, wxString& out, const wxString& def) override;
  wxString configReadString(const wxString& key, const wxString& def) override;
  bool configReadLong(const wxString& key, long& out, long def) override;
  long configReadLong(const wxString& key, long def) override;
  int configReadInt(const wxString& key, int def) override;
  bool configReadBool(const wxString& key, bool def) override;
  wxString getConnectionIpAsString(int connectionId) override;
  wxString getSSLPeerInfoString(int connectionId) override;

 private:
  // The reply of a request about key, or false: the exchange failed, or the
  // key holds a comma, which the interpreter would take for the next field.
  bool ask(const wxString& key, const wxString& request, wxString& reply) const;

  PipeSend send_;
};

}  // namespace tw
