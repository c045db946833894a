#pragma once
// Small timing helpers shared by the link benchmarks: each figure is measured
// for a bounded time and printed beside its same-run baseline.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace tw::bench {

using Clock = std::chrono::steady_clock;

// The rate of the slow link the WAN figures run over (100 Mbit/s each way).
constexpr double kWanBytesPerSecond = 100e6 / 8;

// MB/s of op (which handles `bytesPerOp` bytes) called repeatedly for about
// ms milliseconds, at least minOps times.
inline double windowRate(const std::function<void()>& op, double bytesPerOp, int ms, int minOps) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(ms);
  long ops = 0;
  while (ops < minOps || Clock::now() < deadline) {
    op();
    ++ops;
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return bytesPerOp * double(ops) / s / 1e6;
}

// Runs op in three windows of about ms/3 milliseconds each after a warm-up
// call and returns the best window's MB/s: the machine may be shared, and the
// best window is the one least disturbed.
inline double throughput(const std::function<void()>& op, double bytesPerOp, int ms = 150, int minOps = 3) {
  op();  // warm-up
  double best = 0;
  for (int w = 0; w < 3; ++w) best = std::max(best, windowRate(op, bytesPerOp, ms / 3, minOps));
  return best;
}

// The mean MB/s of op over about ms milliseconds after one warm-up call: the
// baseline of a figure that is itself a mean over a run of similar length
// (a best window would flatter the baseline against such a figure).
inline double meanThroughput(const std::function<void()>& op, double bytesPerOp, int ms) {
  op();
  return windowRate(op, bytesPerOp, ms, 3);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The two ends of a benchmark (the client and the server it talks to) each
// run on cores of their own, so that neither end's threads wait for the
// other's core and every run sees the same placement. pinEnd pins the calling
// thread, and with it every thread it starts afterwards (they inherit its
// mask), to the cores of that end; create an end's objects after pinning for
// it. An end is one core, or `width` cores where it runs several busy threads
// (the connection path's client: sender, transmit, receive, handler and
// driver reader) and the machine has 2 x width cores to give. By default the
// cores are the highest-numbered ones the process may run on, end 0 taking
// the first `width` of them; TW_BENCH_CPUS="a,b[,c,d]" names them (bench/run
// --cpus), and "none" pins nothing. Where fewer than two cores are allowed
// nothing is pinned and pinEnd returns false.
inline const std::vector<int>& benchCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    if (const char* env = std::getenv("TW_BENCH_CPUS")) {
      if (std::strcmp(env, "none") == 0) return out;  // nothing pinned: for comparing
      for (const char* p = env; *p;) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        if (v >= 0 && v < CPU_SETSIZE) out.push_back(int(v));
        p = *end ? end + 1 : end;
      }
      if (out.size() >= 2) return out;
      out.clear();
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = CPU_SETSIZE - 1; c >= 0 && out.size() < 4; --c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
  }();
  return cpus;
}

// The mask the process started with, taken before any pinning.
inline const cpu_set_t& startMask() {
  static const cpu_set_t mask = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
      for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    return set;
  }();
  return mask;
}

inline bool pinEnd(int end, int width = 1) {
  startMask();
  const auto& cpus = benchCpus();
  if (cpus.size() < 2) return false;
  if (width < 1 || cpus.size() < 2 * size_t(width)) width = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < width; ++i) CPU_SET(cpus[(size_t(end % 2) * size_t(width) + size_t(i)) % cpus.size()], &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The calling thread may run anywhere again (as at the start).
inline void unpin() { pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &startMask()); }

// A figure and its baseline measured alternately: figure, baseline, figure,
// baseline ..., after `warmups` untimed pairs, so that both see the same
// machine and a change in load shows in both. Each call returns one
// measurement (a rate, a time: whatever the two have in common).
struct Alternated {
  std::vector<double> figure, baseline;
  double figureMedian() const { return median(figure); }
  double baselineMedian() const { return median(baseline); }
  // Every pair's figure / baseline, in order.
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < figure.size() && i < baseline.size(); ++i)
      r.push_back(baseline[i] != 0 ? figure[i] / baseline[i] : 0);
    return r;
  }
};

inline Alternated alternate(int rounds, const std::function<double()>& figure, const std::function<double()>& baseline,
                            int warmups = 1) {
  Alternated a;
  for (int i = 0; i < warmups; ++i) {
    figure();
    baseline();
  }
  for (int i = 0; i < std::max(1, rounds); ++i) {
    a.figure.push_back(figure());
    a.baseline.push_back(baseline());
  }
  return a;
}

inline void fillData(uint8_t* p, size_t n, const std::string& kind, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  static const char words[] = "usb device hub port transfer endpoint interface config status ";
  for (size_t i = 0; i < n; ++i) {
    if (kind == "random") p[i] = uint8_t(rng());
    else if (kind == "text") p[i] = uint8_t(words[(i * 7 + i / 13) % (sizeof words - 1)]);
    else p[i] = 0;
  }
}

inline void printRatio(const std::string& name, double value, const std::string& unit, const std::string& baselineName,
                       double baseline, double goal /* <0: report only */, bool higherIsBetter = true) {
  double ratio = baseline > 0 ? value / baseline : 0;
  std::string verdict = "report only";
  if (goal >= 0) verdict = (higherIsBetter ? ratio >= goal : ratio <= goal) ? "goal met" : "not met";
  std::printf("%-46s %10.1f %-5s | %-28s %10.1f %-5s | ratio %5.2f (goal %s) %s\n", name.c_str(), value,
              unit.c_str(), baselineName.c_str(), baseline, unit.c_str(), ratio,
              goal >= 0 ? (std::to_string(goal).substr(0, 4)).c_str() : "-", verdict.c_str());
  std::fflush(stdout);
}

// With "--json" on the command line a benchmark prints one JSON object of
// named figures for bench/run (which judges them) instead of its text lines;
// "--quick" asks for one short pass. Both are taken out of argv.
struct Args {
  bool json = false, quick = false;
  Args(int& argc, char** argv) {
    int out = 1;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0) json = true;
      else if (std::strcmp(argv[i], "--quick") == 0) quick = true;
      else argv[out++] = argv[i];
    }
    argc = out;
    argv[argc] = nullptr;
  }
};

// Figures by stable name, printed as {"bench": ..., "figures": {name: {"value": v, "unit": u}}}.
class JsonReport {
 public:
  void add(const std::string& name, double value, const std::string& unit) { figures_[name] = {value, unit}; }
  // The medians of an alternated figure and of its baseline.
  void add(const std::string& name, const std::string& baselineName, const Alternated& a, const std::string& unit) {
    add(name, a.figureMedian(), unit);
    add(baselineName, a.baselineMedian(), unit);
  }
  void print(const std::string& bench) const {
    std::printf("{\"bench\": \"%s\", \"figures\": {", bench.c_str());
    const char* sep = "";
    for (const auto& [name, f] : figures_) {
      // JSON has no NaN or infinity: a figure that could not be measured is null.
      char value[32] = "null";
      if (std::isfinite(f.first)) std::snprintf(value, sizeof value, "%.6g", f.first);
      std::printf("%s\n  \"%s\": {\"value\": %s, \"unit\": \"%s\"}", sep, name.c_str(), value, f.second.c_str());
      sep = ",";
    }
    std::printf("\n}}\n");
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::pair<double, std::string>> figures_;
};

// One case over the slow link: round trips of small messages and the rate of
// `bulkBytes`-byte ones, each with `inFlight` outstanding, beside what the
// link allows: in flight / RTT, and in flight x size / RTT capped by its rate.
struct WanFigure {
  double perSecond = 0, medianMs = 0;
};

inline void reportWan(JsonReport* r, const std::string& name, int rttMs, int inFlight, const WanFigure& small,
                      const WanFigure& bulk, double bulkBytes) {
  const double limitReq = inFlight * 1000.0 / rttMs;
  const double bulkMBs = bulk.perSecond * bulkBytes / 1e6;
  const double limitMBs = std::min(inFlight * bulkBytes / (rttMs / 1000.0), kWanBytesPerSecond) / 1e6;
  if (r) {
    r->add(name + ": round trips", small.perSecond, "/s");
    r->add(name + ": round trip limit", limitReq, "/s");
    r->add(name + ": round trip median", small.medianMs * 1000, "us");
    r->add(name + ": 64 KiB bulk", bulkMBs, "MB/s");
    r->add(name + ": 64 KiB bulk limit", limitMBs, "MB/s");
    return;
  }
  std::printf("%-40s round trips %7.1f /s (limit %7.1f), median %6.1f ms | 64 KiB bulk %6.2f MB/s (limit %6.2f) "
              "| report only\n",
              name.c_str(), small.perSecond, limitReq, small.medianMs, bulkMBs, limitMBs);
}

}  // namespace tw::bench
