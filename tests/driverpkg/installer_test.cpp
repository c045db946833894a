// Installing, upgrading and extracting the carried driver packages: the
// reports of every step, the programs run, and what is left on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_installer.h"
#include "platform/process.h"

using namespace tw;
using namespace tw::platform;

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/twpkgtestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp = pattern;
    fresh();
    ctx.tempDir = tmp;
    ctx.report = [this](const wxString& t) { reports.push_back(std::string(t.utf8_str())); };
    ctx.show = [this](const wxString& t) { shown.push_back(std::string(t.utf8_str())); };
  }
  void TearDown() override {
    ::chmod(tmp.c_str(), 0700);
    removeFolder(tmp);
  }
  // A folder whose path is `length` characters long: a short folder inside
  // it can still be made, but no file with a longer name.
  std::string deepFolder(size_t length) {
    std::string d = tmp;
    while (d.size() < length) {
      size_t n = std::min<size_t>(200, length - d.size() - 1);
      if (n == 0) n = 1;
      d += "/" + std::string(n, 'd');
      if (::mkdir(d.c_str(), 0700) != 0) return "";
    }
    return d;
  }
  // The working folder named by the "Creating temporary directory" line.
  std::string createdFolder() const {
    const std::string key = "Creating temporary directory ";
    for (const auto& r : reports)
      if (r.find(key) != std::string::npos) return r.substr(r.find(key) + key.size());
    return "";
  }

  std::string tmp;
  void fresh() {
    launcher = std::make_unique<FakeProcessLauncher>();
    ctx.launcher = launcher.get();
  }

  std::unique_ptr<FakeProcessLauncher> launcher;
  RealProcessLauncher real;
  DriverPackageContext ctx;
  std::vector<std::string> reports, shown;
};

const std::string P = "Tarnwell Client driver install -> ";

TEST_F(Packages, InstallReportsEveryStepAndRemovesItsFolder) {
  for (bool usb3 : {true, false}) {
    SCOPED_TRACE(usb3);
    reports.clear();
    fresh();
    ctx.usb3 = usb3;
    installDrivers(ctx);
    const std::string d = createdFolder();
    ASSERT_EQ(d.rfind(tmp + "/twdrivers", 0), 0u) << d;
    std::vector<std::string> expected = {
        "Tarnwell Client -> Driver Installation",
        P + "Creating temporary directory " + d,
        P + "Extracting drivers",
        P + "\"" + d + "/twdrivers.exe\" /T:\"" + d + "\" /C /Q",
        P + "exit code 0",
        P + "certutil -addstore -f \"TrustedPublisher\" \"" + d + "/certificate.cer\"",
        P + "exit code 0",
        P + "\"" + d + "/dpinsts.exe\" /q /c",
        P + "exit code 0",
        P + "\"" + d + "/twenum.exe\"" + (usb3 ? " -3" : ""),
        P + "exit code 0",
        P + "Success"};
    EXPECT_EQ(reports, expected);
    auto calls = launcher->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].program, "certutil -addstore -f \"TrustedPublisher\" \"" + d + "/certificate.cer\"");
    EXPECT_FALSE(exists(d));
  }
}

TEST_F(Packages, InstallStopsAtTheFirstFailingProgram) {
  for (size_t failing = 0; failing < 4; ++failing) {
    for (bool startFails : {true, false}) {
      SCOPED_TRACE(std::to_string(failing) + (startFails ? " start" : " exit 3"));
      reports.clear();
      fresh();
      for (size_t i = 0; i < failing; ++i) launcher->script({});
      ProcessResult bad;
      if (startFails)
        bad.error = ERROR_FILE_NOT_FOUND;
      else
        bad.exitCode = 3;
      launcher->script(bad);
      installDrivers(ctx);
      EXPECT_EQ(launcher->calls().size(), failing + 1);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), P + "Error");
      if (!startFails) {
        EXPECT_EQ(reports[reports.size() - 2], P + "exit code 3");
      }
      for (const auto& r : reports) EXPECT_NE(r, P + "Success");
      EXPECT_FALSE(exists(createdFolder()));
    }
  }
}

TEST_F(Packages, InstallWritesOwnerOnlyFilesAndKeepsForeignStaleFolders) {
  // A stale folder of ours is reported and removed.
  const std::string stale = tmp + "/twdrivers";
  ASSERT_EQ(::mkdir(stale.c_str(), 0777), 0);
  std::ofstream(stale + "/old") << "x";
  // Look at the files while the first program "runs".
  unsigned folderMode = 0, packageMode = 0, certificateMode = 0;
  struct Peeking : FakeProcessLauncher {
    std::function<void()> atCertutil;
    ProcessResult runAndWait(const std::string& c, const std::string& w,
                             const LaunchOptions& o) override {
      if (c.rfind("certutil", 0) == 0 && atCertutil) atCertutil();
      return FakeProcessLauncher::runAndWait(c, w, o);
    }
  } peeking;
  ctx.launcher = &peeking;
  peeking.atCertutil = [&] {
    const std::string d = createdFolder();
    folderMode = modeOf(d);
    packageMode = modeOf(d + "/twdrivers.exe");
    certificateMode = modeOf(d + "/certificate.cer");
  };
  installDrivers(ctx);
  EXPECT_EQ(reports[1], P + "Removing stale directory " + stale);
  EXPECT_FALSE(exists(stale));
  EXPECT_EQ(folderMode, 0700u);
  EXPECT_EQ(packageMode, 0700u);
  EXPECT_EQ(certificateMode, 0600u);

  // A link in its place is neither followed nor removed.
  const std::string target = tmp + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::ofstream(target + "/keep") << "x";
  ASSERT_EQ(::symlink(target.c_str(), stale.c_str()), 0);
  reports.clear();
  installDrivers(ctx);
  for (const auto& r : reports) EXPECT_EQ(r.find("Removing stale"), std::string::npos) << r;
  EXPECT_TRUE(exists(stale));
  EXPECT_TRUE(exists(target + "/keep"));
}

TEST_F(Packages, InstallWithoutAFolderReportsTheError) {
  ctx.tempDir = deepFolder(4084);
  ASSERT_EQ(ctx.tempDir.size(), 4084u);
  installDrivers(ctx);
  EXPECT_EQ(reports.back(), "Tarnwell Client driver install --> Error");
  EXPECT_TRUE(launcher->calls().empty());
}

TEST_F(Packages, ExtractLeavesTheProgramsForTheUser) {
  ctx.launcher = &real;
  for (bool usb3 : {true, false}) {
    reports.clear();
    ctx.usb3 = usb3;
    extractDrivers(ctx);
    ASSERT_EQ(reports.size(), 1u);
    const std::string key = "Drivers were successfully extracted to ";
    ASSERT_EQ(reports[0].rfind(key, 0), 0u) << reports[0];
    const std::string d = reports[0].substr(key.size());
    EXPECT_EQ(d.rfind(tmp + "/tw", 0), 0u);
    EXPECT_EQ(modeOf(d), 0700u);
    EXPECT_EQ(modeOf(d + "/dpinsts.exe"), 0700u);
    EXPECT_EQ(modeOf(d + "/twenum.exe"), 0700u);
    EXPECT_FALSE(exists(d + "/twdrivers.exe"));
  }
}

TEST_F(Packages, ExtractFailures) {
  ProcessResult exit1;
  exit1.exitCode = 1;
  launcher->script(exit1);
  extractDrivers(ctx);
  ASSERT_EQ(reports.size(), 1u);
  const std::string key = "Drivers were partially extracted to ";
  ASSERT_EQ(reports[0].rfind(key, 0), 0u);
  const std::string d = reports[0].substr(key.size(), reports[0].find('\n') - key.size());
  EXPECT_EQ(reports[0], key + d + "\nYou need to run twdrivers.exe /T:\"" + d +
                            "\" /C /Q to complete the process.");
  EXPECT_TRUE(exists(d + "/twdrivers.exe"));

  reports.clear();
  ctx.tempDir = tmp + "/missing";
  extractDrivers(ctx);
  EXPECT_EQ(reports, std::vector<std::string>{"Failed to create " + tmp +
                                              "/missing/twXXXXXX to extract drivers"});
}

TEST_F(Packages, UpgradeRunsThePackageItself) {
  ProcessResult exit1;
  exit1.exitCode = 1;
  launcher->script({});
  launcher->script(exit1);
  EXPECT_TRUE(installOrUpgradeDrivers(ctx, false, true));
  EXPECT_FALSE(installOrUpgradeDrivers(ctx, false, false));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "The Tarnwell Client drivers will be upgraded.\n\nPlease check the taskbar "
                        "during this process, the upgrade may need your authorization.");
  EXPECT_EQ(reports[1], "The Tarnwell Client drivers will be installed.\n\nPlease check the "
                        "taskbar during this process, the installation may need your "
                        "authorization.");
  auto calls = launcher->calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string& c = calls[0].program;
  ASSERT_EQ(c.rfind("\"" + tmp + "/tw", 0), 0u) << c;
  EXPECT_EQ(c.substr(c.size() - 18), "/twdrivers.exe\" /Q");
  EXPECT_FALSE(exists(c.substr(1, c.size() - 19)));

  // As the service it installs by itself.
  reports.clear();
  fresh();
  EXPECT_TRUE(installOrUpgradeDrivers(ctx, true, false));
  EXPECT_EQ(launcher->calls().size(), 4u);
  EXPECT_EQ(reports.back(), P + "Success");
  EXPECT_TRUE(shown.empty());
}

TEST_F(Packages, EnumeratorRunsInItsFolderAndReportsFailures) {
  launcher->script({});
  runEnumerator(ctx);
  auto calls = launcher->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, "shellOpen");
  EXPECT_EQ(calls[1].program, calls[1].workDir + "/twenum.exe");
  EXPECT_EQ(calls[1].params, "-3");
  EXPECT_TRUE(calls[1].wait);
  EXPECT_EQ(calls[0].program, "\"" + calls[1].workDir + "/twdrivers.exe\" /T:\"" +
                                  calls[1].workDir + "\" /C /Q");
  EXPECT_FALSE(exists(calls[1].workDir));
  EXPECT_TRUE(shown.empty());

  ProcessResult notStarted;
  notStarted.error = ERROR_FILE_NOT_FOUND;
  launcher->script({});
  launcher->script(notStarted);
  runEnumerator(ctx);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Running enumerator (1) failed, error 0x00000002 (", 0), 0u) << shown[0];

  // The folder can be made but the package not written into it.
  shown.clear();
  fresh();
  ctx.tempDir = deepFolder(4084);
  runEnumerator(ctx);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Running enumerator (2) failed, error 0x", 0), 0u) << shown[0];
  EXPECT_TRUE(launcher->calls().empty());

  // The same for the extraction and the upgrade.
  reports.clear();
  extractDrivers(ctx);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Drivers failed to be extracted, error ", 0), 0u) << reports[0];
  shown.clear();
  EXPECT_FALSE(installOrUpgradeDrivers(ctx, false, true));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].find(" extracting Tarnwell Client drivers for installation"),
            shown[0].size() - 52) << shown[0];
  EXPECT_TRUE(launcher->calls().empty());
}

}  // namespace
