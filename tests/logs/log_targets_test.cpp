/*
 * Checks where log records end up: in a text file, as events on the bus, or in a system event log.
 * Most tests hand a record straight to one target through a small subclass, which bypasses the
 * toolkit's level filter and thread hand-off. The others log through the macros with a target or a
 * capture installed. File and event-log results can be read right after the call, but whatever
 * travels over the bus or comes from another thread arrives only when the main thread pumps
 * events, so those tests wait for it. A target that was made active must be replaced before it is
 * deleted.
 */
#include <gtest/gtest.h>
#include <wx/filename.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/Log.h"
#include "common/bus_values.h"
#include "common/controller.h"
#include "common/custom_log.h"
#include "platform/eventlog.h"
#include "tests/support/bus_collector.h"
#include "tests/support/pump.h"
#include "tests/utils/log_capture.h"

namespace {

using tw::test::BusCollector;
using tw::test::pumpPending;
using tw::test::pumpUntil;

// Lets a test hand records to a target the way the toolkit does.
template <class Target>
class Probe : public Target {
 public:
  using Target::Target;
  // DoLogRecord is not public in the toolkit's log class, so a subclass has to make the call. The
  // this-> is needed because the base class is a template parameter.
  void record(wxLogLevel level, const wxString& text) { this->DoLogRecord(level, text, wxLogRecordInfo()); }
};

// A fresh directory for each test, removed with all its contents. Declare it before the log
// target, so that the target is destroyed and its file closed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/twlogXXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Binary mode keeps the "\r\n" endings as they are on disk. A file that cannot be opened gives an
// empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::regex kStarted("\\d\\d:\\d\\d:\\d\\d INFO  :Log Started\r\n");

}  // namespace

TEST(FileCustomLog, LineFormatAndLevelLabels) {
  TempDir dir;
  const std::string path = dir.file("twui.log");
  {
    Probe<tw::FileCustomLog> log(path);
    ASSERT_TRUE(log.isOpen());
    // 0, 1 and 2 have labels of their own, and the levels from 3 up all count as INFO. Labels are
    // padded to the same width so that the texts line up.
    struct Case {
      wxLogLevel level;
      const char* label;
    } cases[] = {{0, "FATAL :"}, {1, "ERROR :"}, {2, "WARN  :"}, {3, "INFO  :"}, {4, "INFO  :"},
                 {5, "INFO  :"}, {6, "INFO  :"}, {7, "INFO  :"}, {8, "INFO  :"}};
    std::string expected;
    for (const auto& c : cases) {
      log.record(c.level, "Connected");
      expected += std::string(" ") + c.label + "Connected\r\n";
    }
    // Percent signs must come out unchanged, which shows that the text is not used as a format
    // string.
    log.record(wxLOG_Message, "%s %d %n");
    // A line break inside the text stays a bare "\n", and just the end of the record gets "\r\n".
    log.record(wxLOG_Message, wxString::FromUTF8("two\nlines, Grüße"));

    // The file is flushed after every record: read it while the target lives.
    const std::string text = readAll(path);
    // The time differs from run to run, so it is cut away and the label kept. The start line is
    // then matched once more with its time.
    const std::regex line("\\d\\d:\\d\\d:\\d\\d( [A-Z ]{5} :)");
    const std::string withoutTimes = std::regex_replace(text, line, "$1");
    EXPECT_EQ(withoutTimes, " INFO  :Log Started\r\n" + expected + " INFO  :%s %d %n\r\n" +
                                " INFO  :two\nlines, Grüße\r\n");
    EXPECT_TRUE(std::regex_search(text, std::regex("^\\d\\d:\\d\\d:\\d\\d INFO  :Log Started\r\n")));
  }
  // A second target appends.
  { tw::FileCustomLog again(path); }
  const std::string after = readAll(path);
  // One start line, nine levels and two extra records make 12, and the second target's start line
  // makes 13. A target that truncated the file would leave 1.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\r'), 13);
}

TEST(FileCustomLog, WorkerThreadRecordsLandAfterAPump) {
  TempDir dir;
  const std::string path = dir.file("worker.log");
  auto* log = new tw::FileCustomLog(path);
  wxLog* previous = wxLog::SetActiveTarget(log);
  // The toolkit holds back records from other threads until the main thread handles them, so the
  // line is not in the file right after join().
  std::thread([] { TW_LOG_WARN("from a worker"); }).join();
  EXPECT_TRUE(pumpUntil([&] { return readAll(path).find("WARN  :from a worker\r\n") != std::string::npos; }));
  // The old target goes back first, since the toolkit would otherwise keep a pointer to the
  // deleted one.
  wxLog::SetActiveTarget(previous);
  delete log;
}

TEST(FileCustomLog, ReopenThroughTheBusLeavesOnlyANewStartLine) {
  TempDir dir;
  const std::string path = dir.file("reopen.log");
  Probe<tw::FileCustomLog> log(path);
  log.record(wxLOG_Error, "old line");
  // Makes sure the old line was really there, or its absence after the reopen would prove nothing.
  ASSERT_NE(readAll(path).find("old line"), std::string::npos);
  tw::busPost(tw::BUS_REOPEN_LOG);
  ASSERT_TRUE(pumpUntil([&] { return readAll(path).find("old line") == std::string::npos; }));
  // regex_match covers the whole file, so one start line and nothing else may be left.
  EXPECT_TRUE(std::regex_match(readAll(path), kStarted));
  log.record(wxLOG_Error, "new line");
  EXPECT_NE(readAll(path).find("ERROR :new line\r\n"), std::string::npos);
}

TEST(FileCustomLog, UnopenablePathPostsOneMessageAndDropsRecords) {
  TempDir dir;
  // The parent folders do not exist, so opening fails with ENOENT, the 2 at the end of the
  // message.
  const std::string path = dir.file("missing/folder/twui.log");
  // Bound before the target is built, because the failed open happens in the constructor.
  BusCollector<tw::MessageBoxEvent> boxes(tw::BUS_SHOW_MESSAGE);
  Probe<tw::FileCustomLog> log(path);
  EXPECT_FALSE(log.isOpen());
  log.record(wxLOG_Error, "dropped");
  pumpUntil([&] { return boxes.size() >= 1; }, 2000);
  // The wait above ends at the first message. This pump lets a second one arrive, so the count of
  // 1 also shows that the dropped record did not post another.
  pumpPending();
  ASSERT_EQ(boxes.size(), 1u);
  ASSERT_TRUE(boxes.at(0).payload);
  const std::string text = boxes.at(0).payload->text.utf8_string();
  EXPECT_NE(text.find(path), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "(2)") << text;
  EXPECT_EQ(boxes.at(0).payload->style, 516);
  EXPECT_FALSE(wxFileName::Exists(path));
}

TEST(FileCustomLog, FileIsClosedAcrossExec) {
  TempDir dir;
  const std::string path = dir.file("cloexec.log");
  tw::FileCustomLog log(path);
  // The newest descriptor belongs to the log: find it and check its flag.
  bool found = false;
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096] = {};
    // readlink does not terminate the string, so its length n is used. It fails for numbers that
    // are not open, and those are skipped.
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || path != std::string(target, n)) continue;
    found = true;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Without this the test would also pass if the loop had never met the log's descriptor.
  EXPECT_TRUE(found);
}

TEST(MemoryCustomLog, EachRecordIsOneBusEventAndReopenOnlyClears) {
  BusCollector<tw::LogItemEvent> items(tw::BUS_LOG_ITEM);
  BusCollector<> cleared(tw::BUS_LOG_CLEARED);
  Probe<tw::MemoryCustomLog> log;
  log.record(wxLOG_Warning, "%s first");
  log.record(wxLOG_Error, "second");
  // Exactly two events, the first being the warning, so this target sends no start line of its
  // own.
  ASSERT_TRUE(pumpUntil([&] { return items.size() == 2; }));
  EXPECT_EQ(items.at(0).payload->level, uint32_t(wxLOG_Warning));
  EXPECT_EQ(items.at(0).payload->message, "%s first");
  EXPECT_EQ(items.at(1).payload->level, uint32_t(wxLOG_Error));
  EXPECT_EQ(cleared.size(), 0u);

  tw::busPost(tw::BUS_REOPEN_LOG);
  ASSERT_TRUE(pumpUntil([&] { return cleared.size() == 1; }));
  pumpPending();
  // Reopening announces the clearing but adds no record, so the count is still 2 after everything
  // pending has been handled.
  EXPECT_EQ(items.size(), 2u);
}

TEST(WindowsEventLog, LevelsCutsAndFailedRegistrations) {
  tw::platform::FakeEventLog fake;
  Probe<tw::WindowsEventLog> log(fake);
  log.record(wxLOG_Error, "broken %s");
  log.record(wxLOG_Warning, "warned");
  log.record(wxLOG_Message, "said");
  ASSERT_EQ(fake.records.size(), 3u);
  EXPECT_EQ(fake.records[0].source, "Tarnwell Client USB Sharing");
  EXPECT_EQ(fake.records[0].type, tw::platform::EventType::Error);
  EXPECT_EQ(fake.records[0].text, "broken %s");
  // A warning is reported as Information, and of the three levels tried here only the error gets
  // the Error type.
  EXPECT_EQ(fake.records[1].type, tw::platform::EventType::Information);
  EXPECT_EQ(fake.records[2].type, tw::platform::EventType::Information);
  // The source is registered and released again for each record and not held open in between.
  EXPECT_EQ(fake.registered, 3);
  EXPECT_EQ(fake.deregistered, 3);

  // Makes the next registration fail. "lost" is dropped without a retry and "kept" goes through,
  // so the number of registrations rises from 3 to 4.
  fake.failRegistrations = 1;
  log.record(wxLOG_Error, "lost");
  log.record(wxLOG_Error, "kept");
  ASSERT_EQ(fake.records.size(), 4u);
  EXPECT_EQ(fake.records[3].text, "kept");

  // Has no effect on this target: no new record and no new registration.
  log.reopen();
  EXPECT_EQ(fake.records.size(), 4u);
  EXPECT_EQ(fake.registered, 4);
}

TEST(WindowsEventLog, TextsAreCutTo1023Utf16Units) {
  const wxString emoji = wxString::FromUTF8("\xF0\x9F\x98\x80");  // outside the BMP: two units
  // The limit counts UTF-16 units, while length() here counts the emoji as one character. After
  // 1022 letters its two units would end at 1024, so it is dropped whole and 1022 characters
  // remain. After 1021 letters they end at exactly 1023, so it stays and the length is again 1022.
  struct Case {
    wxString text;
    std::size_t chars;
  } cases[] = {
      {wxString(5000, 'x'), 1023},
      {wxString(1023, 'x'), 1023},
      {wxString(1022, 'a') + emoji + "b", 1022},  // the pair would straddle the cut
      {wxString(1021, 'a') + emoji + "b", 1022},  // the pair fits whole
      {wxString::FromUTF8("short"), 5},
  };
  for (const auto& c : cases) {
    const wxString cut = tw::WindowsEventLog::cutForEventLog(c.text);
    EXPECT_EQ(cut.length(), c.chars);
    EXPECT_TRUE(c.text.StartsWith(cut));
    // Half of a split pair would not survive the trip through UTF-8 and back.
    EXPECT_EQ(wxString::FromUTF8(cut.utf8_string()), cut) << "valid UTF-8";
  }
  tw::platform::FakeEventLog fake;
  Probe<tw::WindowsEventLog> log(fake);
  log.record(wxLOG_Message, wxString(5000, 'x'));
  ASSERT_EQ(fake.records.size(), 1u);
  EXPECT_EQ(fake.records[0].text, std::string(1023, 'x'));
}

TEST(LogMacros, RecordCarriesWhereItCameFromAndTheTextUnchanged) {
  tw::test::LogCapture capture;
  TW_LOG_ERROR("%s %d %n from a server");
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].level, wxLOG_Error);
  EXPECT_EQ(capture.records[0].text, "%s %d %n from a server");
  EXPECT_NE(capture.records[0].file.find("log_targets_test.cpp"), std::string::npos);
  // GoogleTest compiles the body of a test into a method called TestBody, so that is the function
  // the macro sees.
  EXPECT_NE(capture.records[0].function.find("TestBody"), std::string::npos);
  EXPECT_EQ(capture.records[0].component, "twui");
}

TEST(LogMacros, RecordIsStampedWithTheTimeItWasLogged) {
  // Through the memory target, as the log viewer gets it: the epoch would
  // show as 1970 in every line.
  BusCollector<tw::LogItemEvent> items(tw::BUS_LOG_ITEM);
  auto* memory = new tw::MemoryCustomLog();
  wxLog* previous = wxLog::SetActiveTarget(memory);
  // The clock is read on both sides of the call, so the stamp must lie between the two whatever
  // the speed of the machine.
  const wxLongLong_t before = wxGetUTCTimeMillis().GetValue();
  TW_LOG_WARN("stamped");
  const wxLongLong_t after = wxGetUTCTimeMillis().GetValue();
  wxLog::SetActiveTarget(previous);
  delete memory;
  // The target is already gone here. The event was queued before that and carries its own data, so
  // it still arrives.
  ASSERT_TRUE(pumpUntil([&] { return items.size() == 1; }));
  EXPECT_GE(items.at(0).payload->info.timestampMS, before);
  EXPECT_LE(items.at(0).payload->info.timestampMS, after);
}

namespace {
class TestController : public tw::Controller {
 public:
  using tw::Controller::Controller;
  void show() override { ++shown; }
  void shutdown() override { ++shutDown; }
  int shown = 0;
  int shutDown = 0;
};
}  // namespace

TEST(Controller, KeepsWhatItWasBuiltWith) {
  // Not a real object. The pointer is just stored and compared, so it must never be followed.
  auto* app = reinterpret_cast<tw::Application*>(0x1000);
  TestController c("OSEventLog", app, true);
  // Called through the base type, so the counters rise only if show() and shutdown() are virtual.
  tw::Controller& base = c;
  base.show();
  base.shutdown();
  EXPECT_EQ(c.shown, 1);
  EXPECT_EQ(c.shutDown, 1);
  EXPECT_EQ(base.logOption(), "OSEventLog");
  EXPECT_EQ(base.application(), app);
  EXPECT_TRUE(base.adminMode());
}

TEST(SyslogEventLog, RegistersReportsAndDeregisters) {
  tw::platform::SyslogEventLog syslogLog;
  const auto source = syslogLog.registerSource(tw::WindowsEventLog::kSourceName);
  // Zero means that there is no source, which is why the report with source 0 at the end must be
  // refused.
  ASSERT_NE(source, 0u);
  EXPECT_TRUE(syslogLog.report(source, tw::platform::EventType::Information, "log_targets_test: %s %n unchanged"));
  syslogLog.deregisterSource(source);
  EXPECT_FALSE(syslogLog.report(0, tw::platform::EventType::Error, "no source"));
}
