// Log file target throughput against writing the same lines by hand with
// fwrite + fflush per line, and translate lookups per second. Prints figures;
// asserts nothing.
//   log_bench [records]    (default 200000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "common/custom_log.h"
#include "resources/language.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The target, fed the way the toolkit feeds it on the main thread.
class BenchFileLog : public tw::FileCustomLog {
 public:
  using tw::FileCustomLog::FileCustomLog;
  void record(const wxString& text) { DoLogRecord(wxLOG_Message, text, info_); }

 private:
  wxLogRecordInfo info_;
};

const wxString kText = "Device 0403:6001 bound on connection 3 (hub.example:7575)";

double targetRate(const std::string& path, long records) {
  ::unlink(path.c_str());
  BenchFileLog log(path);
  const auto start = Clock::now();
  for (long i = 0; i < records; ++i) log.record(kText);
  return records / seconds(start);
}

double handRate(const std::string& path, long records) {
  ::unlink(path.c_str());
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (!file) return 0;
  const std::string text = kText.utf8_string();
  const auto start = Clock::now();
  for (long i = 0; i < records; ++i) {
    char stamp[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    const std::string line = std::string(stamp) + " INFO  :" + text + "\r\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  }
  const double rate = records / seconds(start);
  std::fclose(file);
  return rate;
}

int run(long records) {
  char dir[] = "/tmp/twlogbenchXXXXXX";
  if (!mkdtemp(dir)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = std::string(dir) + "/bench.log";
  // Warm up, then take the better of two rounds of each.
  targetRate(path, records / 10);
  handRate(path, records / 10);
  double target = 0, hand = 0;
  for (int round = 0; round < 2; ++round) {
    target = std::max(target, targetRate(path, records));
    hand = std::max(hand, handRate(path, records));
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
  std::printf("FileCustomLog records/s:            %12.0f\n", target);
  std::printf("fwrite+fflush lines/s:              %12.0f\n", hand);
  std::printf("ratio (target >= 0.50):             %12.2f\n", hand > 0 ? target / hand : 0.0);

  const char* keys[] = {"AUTO_FIND_HUBS_MENU_ITEM", "TREE_ROOT_LABEL", "INSUFFICIENT_PERMISSIONS_MSG", "NO_SUCH_KEY"};
  for (const char* code : {"EN-US", "ES-AR"}) {
    tw::setLanguage(code);
    long calls = 0;
    std::size_t total = 0;
    const auto start = Clock::now();
    while (seconds(start) < 0.5) {
      for (const char* key : keys) total += tw::translate(key).length();
      calls += 4;
    }
    std::printf("translate calls/s (%s):          %12.0f  (%zu chars)\n", code, calls / seconds(start), total);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long records = argc > 1 ? std::atol(argv[1]) : 200000;
  if (records <= 0) records = 200000;
  wxAppConsole::SetInstance(new wxAppConsole);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "could not initialise wxWidgets\n");
    return 1;
  }
  const int rc = run(records);
  wxEntryCleanup();
  return rc;
}
