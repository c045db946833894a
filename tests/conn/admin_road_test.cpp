// The administration road through a real connection and protocol handler to
// simhub's administration mode: the document after bus 65, requests on bus 67
// answered on bus 68, the password change on bus 71, and hostile answers.
#include <fstream>
#include <iterator>

#include "dialogs/admin_records.h"
#include "tests/conn/conn_fixture.h"

namespace tw {
namespace {

using admin::RemoteExecRecord;

std::string sampleDocument() {
  std::ifstream in(ADMIN_SAMPLE_PATH, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct AdminRoadTest : test::ConnFixture {
  void start(bool garbage = false) {
    simhub::Options o = test::hubOptions();
    o.admin = true;
    o.adminDocument = sampleDocument();
    ASSERT_GT(o.adminDocument.size(), 1000u);
    o.adminPassword = "s3cret";
    o.adminGarbage = garbage;
    hub = std::make_unique<simhub::SimHub>(o);
    ASSERT_EQ(hub->startError(), "");
    ASSERT_TRUE(ready(open(hub->port()), *hub));
  }
  void TearDown() override {
    ConnFixture::TearDown();
    hub.reset();
  }
  void request(const wxString& password, const RemoteExecRecord& r) {
    EncryptedRequest req;
    req.connectionId = 1;
    ASSERT_TRUE(admin::sealRemoteExecRequest(password, r, req.data));
    busPost(BUS_ADMIN_REQUEST, req);
  }
  // A line of simhub's log that starts so.
  bool logged(const std::string& line) {
    return test::pumpUntil([&] {
      for (const auto& e : hub->events())
        if (e.rfind(line, 0) == 0) return true;
      return false;
    }, 20000);
  }
  std::string who() const { return std::to_string(hub->port()) + " 1"; }
  // The responses of bus 68 that open under the password, in order.
  std::vector<RemoteExecRecord> opened(const wxString& password) const {
    std::vector<RemoteExecRecord> out;
    for (const auto& r : responses.records())
      if (auto rec = admin::openRemoteExecResponse(password, r.payload->data)) out.push_back(*rec);
    return out;
  }

  std::unique_ptr<simhub::SimHub> hub;
  test::BusCollector<StartServerAdminPayload> documents{BUS_START_SERVER_ADMIN};
  test::BusCollector<RemoteExecResponse> responses{BUS_REMOTE_EXEC_RESPONSE};
};

TEST_F(AdminRoadTest, DocumentRequestsAndPasswordChange) {
  start();
  busPostInt(BUS_REQUEST_SERVER_ADMIN, 1);
  ASSERT_TRUE(test::pumpUntil([&] { return documents.size() == 1; }, 20000));
  const StartServerAdminPayload& doc = *documents.at(0).payload;
  EXPECT_EQ(doc.connectionId, 1);
  EXPECT_EQ(doc.serverName, "simhub");
  std::vector<uint8_t> plain;
  ASSERT_TRUE(admin::adminDecipher("s3cret", doc.data, plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), sampleDocument());
  ASSERT_TRUE(admin::adminDecipher("wrong", doc.data, plain));
  EXPECT_FALSE(admin::looksDeciphered(plain));

  // Callback and context come back with each answer; a request without them
  // gets an answer without them.
  request("s3cret", {"get HubName", "showText", "hubName"});
  request("s3cret", {"set HubName Lab hub", "applied", "HubName"});
  request("s3cret", {"echo hi", "", ""});
  request("s3cret", {"get HubName", "showText", ""});
  ASSERT_TRUE(test::pumpUntil([&] { return responses.size() == 4; }, 20000));
  std::vector<RemoteExecRecord> got = opened("s3cret");
  ASSERT_EQ(got.size(), 4u);
  const RemoteExecRecord want[] = {
      {"Workshop hub", "showText", "hubName"}, {"OK", "applied", "HubName"}, {"hi", "", ""}, {"Lab hub", "showText", ""}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(got[i].callback, want[i].callback);
    EXPECT_EQ(got[i].context, want[i].context);
  }
  EXPECT_TRUE(logged("ADMIN REQUEST " + who() + " set HubName Lab hub"));
  EXPECT_EQ(hub->adminSetting("HubName"), "Lab hub");

  // The change travels under the old password; from then on only the new
  // one opens requests, answers and the document.
  EncryptedRequest change;
  change.connectionId = 1;
  ASSERT_TRUE(admin::sealPasswordChange("s3cret", "n\xc3\xa9w", change.data));
  busPost(BUS_ADMIN_PASSWORD_REQUEST, change);
  ASSERT_TRUE(logged("ADMIN PASSWORD " + who() + " changed"));
  request(wxString::FromUTF8("n\xc3\xa9w"), {"echo under the new key", "cb", ""});
  request("s3cret", {"echo under the old key", "cb", ""});
  EXPECT_TRUE(logged("ADMIN REQUEST " + who() + " echo under the new key"));
  EXPECT_TRUE(logged("ADMIN UNREADABLE " + who() + " 36 bytes"));
  ASSERT_TRUE(test::pumpUntil([&] { return responses.size() == 5; }, 20000));
  got = opened(wxString::FromUTF8("n\xc3\xa9w"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().first, "under the new key");
  busPostInt(BUS_REQUEST_SERVER_ADMIN, 1);
  ASSERT_TRUE(test::pumpUntil([&] { return documents.size() == 2; }, 20000));
  ASSERT_TRUE(admin::adminDecipher(wxString::FromUTF8("n\xc3\xa9w"), documents.at(1).payload->data, plain));
  EXPECT_TRUE(admin::looksDeciphered(plain));
  for (const auto& e : hub->events()) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
  for (const auto& e : hub->events()) EXPECT_EQ(e.find("n\xc3\xa9w"), std::string::npos) << e;
}

TEST_F(AdminRoadTest, LateAnswerDoesNotHoldLaterOnes) {
  start();
  request("s3cret", {"sleep 3000", "late", ""});
  request("s3cret", {"echo now", "early", ""});
  ASSERT_TRUE(test::pumpUntil([&] { return responses.size() == 2; }, 30000));
  std::vector<RemoteExecRecord> got = opened("s3cret");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "now");
  EXPECT_EQ(got[1].first, "slept 3000");
  EXPECT_EQ(got[1].callback, "late");
}

// Records whose lengths lie, and ten thousand answers at once: every lying one
// is refused by the record check, the true ones all arrive, the connection
// keeps serving, and nothing of it reaches the log.
TEST_F(AdminRoadTest, LyingRecordsAndFloodLeaveTheConnectionServing) {
  start(true);
  test::LogCapture log;
  request("s3cret", {"flood 10000", "count", "ctx"});
  const size_t lies = 5;
  ASSERT_TRUE(test::pumpUntil([&] { return responses.size() == 10000 + lies; }, 60000)) << responses.size();
  std::vector<RemoteExecRecord> got = opened("s3cret");
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got.front().first, "1");
  EXPECT_EQ(got.back().first, "10000");
  EXPECT_EQ(got.back().context, "ctx");
  request("s3cret", {"echo still here", "cb", ""});
  ASSERT_TRUE(test::pumpUntil([&] { return responses.size() == 10000 + 2 * lies + 1; }, 20000));
  EXPECT_EQ(opened("s3cret").back().first, "still here");
  EXPECT_EQ(lastEvent(1)->state, ConnectionEvent::kLinkUp + ConnectionEvent::kHelloDone);
  EXPECT_EQ(log.count("E "), 0) << log.all();
}

}  // namespace
}  // namespace tw
