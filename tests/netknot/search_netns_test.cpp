// The search against a fake gateway across two veth pairs (with-netns.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "netknot/core/adapters.h"
#include "netknot/core/rows.h"
#include "netknot/core/search.h"
#include "tests/netknot/gateway_fixture.h"

using namespace netknot;
using Clock = std::chrono::steady_clock;

namespace {

struct Report {
  std::string localIp, name, ip, mac;
};

// Collects what a search tells; safe to read while the search runs.
class RecordingSink : public SearchSink {
 public:
  void setProgress(int pass) override {
    std::lock_guard<std::mutex> l(m_);
    progress_.push_back(pass);
  }
  void report(const std::string& localIp, const std::string& name, const std::string& ip,
              const std::string& mac) override {
    std::lock_guard<std::mutex> l(m_);
    reports_.push_back({localIp, name, ip, mac});
    rows_.AddOrUpdateDevice(localIp, name.c_str(), ip.c_str(), mac.c_str());
  }
  void finished() override {
    std::lock_guard<std::mutex> l(m_);
    ++finished_;
  }
  std::vector<int> progress() const { std::lock_guard<std::mutex> l(m_); return progress_; }
  std::vector<Report> reports() const { std::lock_guard<std::mutex> l(m_); return reports_; }
  std::vector<GatewayRow> rows() const { std::lock_guard<std::mutex> l(m_); return rows_.rows(); }
  int finishedCount() const { std::lock_guard<std::mutex> l(m_); return finished_; }

 private:
  mutable std::mutex m_;
  std::vector<int> progress_;
  std::vector<Report> reports_;
  GatewayRows rows_;
  int finished_ = 0;
};

const char* kRequestHex = "54231029000000000" "1ff000400000000" "00000000";

class SearchInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EnumAdapters(table_), 0);
    ASSERT_EQ(table_.entries.size(), 2u);
  }
  void startGateway(const std::vector<std::string>& options) {
    ASSERT_TRUE(gateway_.restart(options)) << gateway_.error();
  }
  double search(const std::vector<Adapter>& adapters, RecordingSink& sink) {
    auto start = Clock::now();
    SearchDevices(adapters, sink, stop_);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  AdapterTable table_;
  SearchStop stop_;
  test::FakeGateway gateway_;
};

}  // namespace

TEST_F(SearchInNamespaces, SystemAdaptersAreTheTwoVeths) {
  std::vector<std::string> expected = {"All Net Adapters", "nkh0[192.0.2.1]", "nkh1[198.51.100.1]"};
  EXPECT_EQ(table_.choices, expected);
}

TEST_F(SearchInNamespaces, OneAdapterSendsFourRequestsAndListsTheGatewayOnce) {
  startGateway({});
  RecordingSink sink;
  double took = search(AdapterSnapshot(table_, 1), sink);

  auto requests = gateway_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].length, 20);
    EXPECT_EQ(requests[i].hex, kRequestHex);
    EXPECT_EQ(requests[i].source, "192.0.2.1");
    EXPECT_EQ(requests[i].interface, "nkg0");
    if (i > 0) {
      double gap = requests[i].time - requests[i - 1].time;
      EXPECT_GT(gap, 0.9);
      EXPECT_LT(gap, 1.8);
    }
  }
  EXPECT_GE(took, 4.0);
  EXPECT_EQ(sink.progress(), (std::vector<int>{1, 2, 3, 4, 0}));
  EXPECT_EQ(sink.finishedCount(), 1);
  EXPECT_EQ(sink.reports().size(), 4u);
  for (const auto& r : sink.reports()) EXPECT_EQ(r.localIp, "192.0.2.1");
  auto rows = sink.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].number, "01");
  EXPECT_EQ(rows[0].name, "GW-1");
  EXPECT_EQ(rows[0].mac, "02:00:00:00:00:02");
  EXPECT_EQ(rows[0].ip, "192.0.2.2");
}

TEST_F(SearchInNamespaces, AllAdaptersSendFourRequestsEach) {
  startGateway({});
  RecordingSink sink;
  search(AdapterSnapshot(table_, 0), sink);
  std::map<std::string, int> perSource;
  for (const auto& r : gateway_.requests()) {
    ++perSource[r.source + " on " + r.interface];
    EXPECT_EQ(r.hex, kRequestHex);
  }
  EXPECT_EQ(perSource, (std::map<std::string, int>{{"192.0.2.1 on nkg0", 4},
                                                   {"198.51.100.1 on nkg1", 4}}));
  std::map<std::string, int> heardOn;
  for (const auto& r : sink.reports()) ++heardOn[r.localIp];
  EXPECT_EQ(heardOn, (std::map<std::string, int>{{"192.0.2.1", 4}, {"198.51.100.1", 4}}));
  EXPECT_EQ(sink.rows().size(), 1u);
  EXPECT_EQ(sink.finishedCount(), 1);
}

TEST_F(SearchInNamespaces, GatewayBehaviours) {
  struct Case {
    std::vector<std::string> options;
    size_t reports;
    std::string name, ip;
  } cases[] = {
      {{"--on-passes", "1,3"}, 2, "GW-1", "192.0.2.2"},
      {{"--ip-after", "3", "192.0.2.77"}, 4, "GW-1", "192.0.2.77"},
      {{"--twin"}, 8, "GW-1", "192.0.2.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    startGateway(c.options);
    RecordingSink sink;
    search(AdapterSnapshot(table_, 1), sink);
    EXPECT_EQ(sink.reports().size(), c.reports);
    auto rows = sink.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, c.name);
    EXPECT_EQ(rows[0].ip, c.ip);
    EXPECT_EQ(sink.finishedCount(), 1);
  }
}

TEST_F(SearchInNamespaces, AnAddressNotOnTheHostSendsNothing) {
  startGateway({});
  auto adapters = AdapterSnapshot(table_, 0);
  adapters.push_back(Adapter{"gone0", "gone0", "203.0.113.7"});
  RecordingSink sink;
  search(adapters, sink);
  // Not a single pass ran, so none of its waits either.
  EXPECT_TRUE(sink.progress().empty());
  EXPECT_EQ(sink.finishedCount(), 1);
  EXPECT_TRUE(sink.reports().empty());
  // A request in flight would have reached the gateway long before this.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(SearchInNamespaces, NoAdaptersStillRunsTheWaits) {
  RecordingSink sink;
  double took = search({}, sink);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.5);
  EXPECT_EQ(sink.progress(), (std::vector<int>{1, 2, 3, 4, 0}));
  EXPECT_EQ(sink.finishedCount(), 1);
}

TEST_F(SearchInNamespaces, StopEndsTheSearchInItsPass) {
  for (const auto& options : {std::vector<std::string>{}, {"--flood", "1000"}}) {
    SCOPED_TRACE(options.empty() ? "quiet pass" : "flooding gateway");
    startGateway(options);
    SearchStop stop;
    RecordingSink sink;
    std::thread worker([&] { SearchDevices(AdapterSnapshot(table_, 0), sink, stop); });
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (sink.reports().empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(sink.reports().empty());
    // The pass count is the proof that the stop cut the search short; how
    // long the join took is the machine's business.
    stop.request();
    worker.join();
    EXPECT_EQ(sink.finishedCount(), 1);
    EXPECT_EQ(sink.progress().back(), 0);
    EXPECT_EQ(sink.progress().front(), 1);
    EXPECT_LE(sink.progress().size(), 3u) << "stopped in pass 1";
  }
}
