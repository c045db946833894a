#include "common/connection_event.h"

#include <tinyxml2.h>

#include "common/xml_attr.h"

namespace tw {

using namespace tw::xml;

ConnectionEvent::ConnectionEvent(
    const wxString& serverName_, const wxString& interfaceName_, const wxString& hostname_,
    const wxString& host_, const wxString& serverSerial_, uint8_t serverMajor_,
    uint8_t serverMinor_, uint8_t serverRevision_, bool remoteAdmin_, int32_t port_, bool error_,
    bool secure_, uint16_t connectionId_, int32_t state_, int64_t connectedTime_,
    const std::array<uint8_t, 16>& uuid_, const std::array<uint8_t, 16>& transportId_,
    bool skyReachAvailable_, bool skyReachEnabled_, const std::array<uint8_t, 16>& skyReachId_,
    const std::array<uint8_t, 4>& skyReachPin_)
    : serverName(serverName_),
      interfaceName(interfaceName_),
      hostname(hostname_),
      host(host_),
      serverSerial(serverSerial_),
      serverMajor(serverMajor_),
      serverMinor(serverMinor_),
      serverRevision(serverRevision_),
      remoteAdmin(remoteAdmin_),
      port(port_),
      error(error_),
      secure(secure_),
      connectionId(connectionId_),
      state(state_),
      connectedTime(connectedTime_),
      uuid(uuid_),
      transportId(transportId_),
      skyReachAvailable(skyReachAvailable_),
      skyReachEnabled(skyReachEnabled_),
      skyReachId(skyReachId_),
      skyReachPin(skyReachPin_) {}

ConnectionEvent::ConnectionEvent(const tinyxml2::XMLElement& el) {
  connectionId = intAttr<uint16_t>(el, "connectionId");
  secure = boolAttr(el, "secure");
  serverMajor = intAttr<uint8_t>(el, "serverMajor");
  serverMinor = intAttr<uint8_t>(el, "serverMinor");
  serverRevision = intAttr<uint8_t>(el, "serverRevision");
  remoteAdmin = boolAttr(el, "remoteAdmin");
  serverName = textAttr(el, "serverName");
  interfaceName = textAttr(el, "interfaceName");
  hostname = textAttr(el, "hostname");
  serverSerial = textAttr(el, "serverSerial");
  state = intAttr<int32_t>(el, "state");
  connectedTime = parseTime(el.Attribute("connectedTime"));
  host = textAttr(el, "host");
  port = intAttr<int32_t>(el, "port");
  error = boolAttr(el, "error");
  bytesAttr(el, "uuid", uuid);
  bytesAttr(el, "transportId", transportId);
  skyReachEnabled = boolAttr(el, "skyReachEnabled");
  skyReachAvailable = boolAttr(el, "skyReachAvailable");
  bytesAttr(el, "skyReachId", skyReachId);
  bytesAttr(el, "skyReachPin", skyReachPin);
}

tinyxml2::XMLElement* ConnectionEvent::toXml(tinyxml2::XMLDocument& doc) const {
  tinyxml2::XMLElement* el = doc.NewElement("connection");
  setUnsigned(*el, "connectionId", connectionId);
  setBool(*el, "secure", secure);
  setUnsigned(*el, "serverMajor", serverMajor);
  setUnsigned(*el, "serverMinor", serverMinor);
  setUnsigned(*el, "serverRevision", serverRevision);
  setBool(*el, "remoteAdmin", remoteAdmin);
  setText(*el, "serverName", serverName);
  setText(*el, "interfaceName", interfaceName);
  setText(*el, "hostname", hostname);
  setText(*el, "serverSerial", serverSerial);
  setSigned(*el, "state", state);
  el->SetAttribute("connectedTime", formatTime(connectedTime).c_str());
  setText(*el, "host", host);
  setSigned(*el, "port", port);
  setBool(*el, "error", error);
  setBytes(*el, "uuid", uuid);
  setBytes(*el, "transportId", transportId);
  setBool(*el, "skyReachEnabled", skyReachEnabled);
  setBool(*el, "skyReachAvailable", skyReachAvailable);
  setBytes(*el, "skyReachId", skyReachId);
  setBytes(*el, "skyReachPin", skyReachPin);
  return el;
}

}  // namespace tw
