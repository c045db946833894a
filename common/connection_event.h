#pragma once
// The client's record of one server connection: who the server is, how it is
// reached and how far the connection has come (element "connection" of the
// pipe's client-state report).
#include <array>
#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace tw {

class ConnectionEvent : public wxObject {
 public:
  // States as the connection sets them; readers test == kClosed for a closed
  // connection and the bit kLinkUp for a live link.
  static constexpr int32_t kInitial = -2;  // never posted
  static constexpr int32_t kLinkUp = 1;
  static constexpr int32_t kHelloDone = 2;  // added to kLinkUp: 3
  static constexpr int32_t kConnecting = 4;
  static constexpr int32_t kClosed = 8;

  wxString serverName;
  wxString interfaceName;
  wxString hostname;
  wxString host;
  wxString serverSerial;
  uint8_t serverMajor = 0;
  uint8_t serverMinor = 0;
  uint8_t serverRevision = 0;
  bool remoteAdmin = false;
  int32_t port = 0;
  bool error = false;
  bool secure = false;
  uint16_t connectionId = 0;
  int32_t state = 0;
  // Seconds since 1970-01-01 00:00:00 of the local clock; 0 before the link
  // came up, -1 when read from an unreadable text.
  int64_t connectedTime = 0;
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 16> transportId{};
  bool skyReachAvailable = false;
  bool skyReachEnabled = false;
  std::array<uint8_t, 16> skyReachId{};
  std::array<uint8_t, 4> skyReachPin{};

  ConnectionEvent() = default;
  ConnectionEvent(const wxString& serverName, const wxString& interfaceName,
                  const wxString& hostname, const wxString& host, const wxString& serverSerial,
                  uint8_t serverMajor, uint8_t serverMinor, uint8_t serverRevision,
                  bool remoteAdmin, int32_t port, bool error, bool secure,
                  uint16_t connectionId, int32_t state, int64_t connectedTime,
                  const std::array<uint8_t, 16>& uuid, const std::array<uint8_t, 16>& transportId,
                  bool skyReachAvailable, bool skyReachEnabled,
                  const std::array<uint8_t, 16>& skyReachId,
                  const std::array<uint8_t, 4>& skyReachPin);
  // Never fails: missing or unreadable attributes keep their defaults, and an
  // unreadable "connectedTime" gives -1.
  explicit ConnectionEvent(const tinyxml2::XMLElement& el);

  // A new element "connection" of doc; the caller places it.
  tinyxml2::XMLElement* toXml(tinyxml2::XMLDocument& doc) const;

  bool isClosed() const { return state == kClosed; }
  bool isLinkUp() const { return (state & kLinkUp) != 0; }
};

}  // namespace tw
