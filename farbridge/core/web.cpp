// Signed requests to the web service and the status link's credentials.
#include <curl/curl.h>
#include <tinyxml2.h>

#include "farbridge/core/cui_core.h"
#include "farbridge/core/texts.h"
#include "farbridge/core/util.h"

namespace farbridge {

namespace {

std::string Escape(const std::string& value) {
  // libcurl allocates the result, so it has to go back through curl_free, which accepts null.
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

// Fills the "%s" placeholders of format in order.
std::string Fill(const char* format, const std::vector<std::string>& values) {
  std::string out, f = format;
  size_t pos = 0, k = 0;
  while (true) {
    // The search goes on in the format, not in the inserted text, so a value holding "%s" is not
    // filled again. Surplus placeholders stay: "a=%s&b=%s" with the single value "1" gives
    // "a=1&b=%s".
    size_t at = f.find("%s", pos);
    if (at == std::string::npos || k >= values.size()) break;
    out.append(f, pos, at - pos);
    out += values[k++];
    pos = at + 2;
  }
  out.append(f, pos, std::string::npos);
  return out;
}

// Decides whether SyncDeviceList may overwrite the stored list: the reply must be complete, 2xx,
// within the size limit and XML with a root element.
bool IsDeviceList(const HttpsReply& reply) {
  if (!reply.completed || reply.status < 200 || reply.status > 299) return false;
  if (reply.body.size() > kMaxReplyBytes) return false;
  tinyxml2::XMLDocument doc;
  return doc.Parse(reply.body.data(), reply.body.size()) == tinyxml2::XML_SUCCESS && doc.RootElement();
}

}  // namespace

// User and token are made from the same nonce and must change together. The digest has no nonce,
// so it stays the same while key, secret and machine text do. With an empty appId the old
// credentials stay, but the account is still published.
void CuiCore::PrepareLoginCredentials() {
  if (!appId.empty()) {
    std::string nonce = deps_.guids->NewGuidText();
    loginToken = Md5Hex(appKey + nonce + appSecret);
    loginUser = appId + "|" + nonce;
    loginDigest = Md5Raw(appKey + appSecret + deps_.machine->Get());
  }
  PublishLinkAccount();
}

void CuiCore::PublishLinkAccount() {
  LinkAccount a;
  a.appId = appId;
  a.user = loginUser;
  a.token = loginToken;
  a.digest = loginDigest;
  a.host = pingSrvrAddr;
  a.port = pingSrvrPort;
  // The copy is built before locking, so the lock is held only for the move.
  std::lock_guard<std::mutex> lock(accountLock_);
  account_ = std::move(a);
}

// The first three placeholders of format must be appid, nonce and token, in that order; extra
// fills the rest. Each request gets a new nonce. Every value is percent-encoded, so an "&" in a
// device name cannot start another parameter.
std::string CuiCore::SignedPath(const char* format, const std::vector<std::string>& extra) {
  std::string nonce = deps_.guids->NewGuidText();
  std::string token = Md5Hex(appKey + nonce + appSecret);
  std::vector<std::string> values = {Escape(appId), Escape(nonce), Escape(token)};
  for (const auto& v : extra) values.push_back(Escape(v));
  return Fill(format, values);
}

HttpsReply CuiCore::Exchange(const std::string& path) {
  HttpsReply reply = deps_.https->Get(webSrvrAddr, webSrvrPort, path);
  // An oversized reply is dropped whole and replaced by a blank one.
  if (reply.body.size() > kMaxReplyBytes) reply = HttpsReply{};
  return reply;
}

bool CuiCore::ExchangeSucceeded(const std::string& path) {
  HttpsReply reply = Exchange(path);
  return reply.completed && reply.body.find("success") != std::string::npos;
}

// Shows the hint itself, so callers just return; this catches -1, which stands for no selection.
bool CuiCore::CheckIndex(int i) {
  if (i >= 0 && i < count) return true;
  deps_.view->messageBox(texts::kNoDeviceSelected, texts::kTitleHint);
  return false;
}

void CuiCore::SyncDeviceList() {
  HttpsReply reply = Exchange(SignedPath("/api/get_pt_devices_v2.php?appid=%s&nonce=%s&token=%s", {}));
  // Only a device list replaces the stored one; an error page or a cut reply
  // must not cost the user the list they have.
  bool stored = IsDeviceList(reply) && ReplaceFile("./devices.xml", reply.body, 0666);
  LoadDevices();
  if (stored)
    deps_.view->messageBox(texts::kSyncDone, texts::kTitleSyncDone);
  else if (!reply.completed)
    deps_.view->messageBox(texts::kNetworkTimeout, texts::kTitleHint);
  else
    deps_.view->messageBox(texts::kSyncFailed, texts::kTitleError);
}

void CuiCore::RebootDevice(int i) {
  if (!CheckIndex(i)) return;
  std::string uuid = devices[static_cast<size_t>(i)].uuid;
  if (ExchangeSucceeded(
          SignedPath("/api/reboot_pt_device.php?appid=%s&nonce=%s&token=%s&uuid=%s&reboot=1", {uuid})))
    deps_.view->messageBox(texts::kRebootSent, texts::kTitleHint);
  else
    deps_.view->messageBox(texts::kNetworkTimeout, texts::kTitleHint);
}

// The web service is asked first, and the local entry changes only after it reports success. The
// lock covers just the two assignments, not the request, the redraw or the save.
void CuiCore::SetDeviceInfo(int i, const std::string& name, const std::string& desc) {
  if (!CheckIndex(i)) return;
  std::string uuid = devices[static_cast<size_t>(i)].uuid;
  if (!ExchangeSucceeded(SignedPath(
          "/api/set_pt_device.php?appid=%s&nonce=%s&token=%s&uuid=%s&name=%s&desc=%s", {uuid, name, desc}))) {
    deps_.view->messageBox(texts::kNetworkTimeout, texts::kTitleHint);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(listLock);
    devices[static_cast<size_t>(i)].name = name;
    devices[static_cast<size_t>(i)].desc = desc;
  }
  UpdateDeviceListItem(i);
  SaveDevices();
}

// Same order as SetDeviceInfo. The entry keeps the host, while the view gets the region name
// looked up from it.
void CuiCore::SetDeviceServer(int i, const std::string& host) {
  if (!CheckIndex(i)) return;
  std::string uuid = devices[static_cast<size_t>(i)].uuid;
  if (!ExchangeSucceeded(
          SignedPath("/api/set_pt_srvr.php?appid=%s&nonce=%s&token=%s&uuid=%s&srvr=%s", {uuid, host}))) {
    deps_.view->messageBox(texts::kNetworkTimeout, texts::kTitleHint);
    return;
  }
  deps_.view->messageBox(texts::kServerChanged, texts::kTitleHint);
  {
    std::lock_guard<std::mutex> lock(listLock);
    devices[static_cast<size_t>(i)].srvr = host;
  }
  deps_.view->setServer(regions.RegionNameFromHost(host));
  UpdateDeviceListItem(i);
  SaveDevices();
}

}  // namespace farbridge
