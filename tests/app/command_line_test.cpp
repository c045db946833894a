#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/cmdline.h>

#include "app/command_line.h"

using namespace tw;

namespace {

wxArrayString args(std::initializer_list<const char*> list) {
  wxArrayString a;
  a.Add("twui");
  for (const char* s : list) a.Add(wxString::FromUTF8(s));
  return a;
}

bool parse(const wxArrayString& a, CommandLineOptions& out) {
  wxCmdLineParser p;
  initCmdLine(p, a);
  if (p.Parse(false) != 0) return false;
  out = storeCmdLine(p);
  return true;
}

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

TEST(CommandLine, StoresOptions) {
  CommandLineOptions o;
  ASSERT_TRUE(parse(args({"-q", "fr-fr", "-a", "-p", "-e", "-g", "-m", "-3"}), o));
  EXPECT_EQ(o.languageOption, "FR-FR");
  EXPECT_TRUE(o.adminMode && o.preferIPv6 && o.startMinimizedOption && o.traceMessagesOption);
  EXPECT_FALSE(o.autoFindDefaultOption);
  EXPECT_TRUE(o.logOption.empty());

  ASSERT_TRUE(parse(args({"-n"}), o));
  EXPECT_TRUE(o.runAsService);
  EXPECT_EQ(o.logOption, "OSEventLog");

  ASSERT_TRUE(parse(args({"-n", "--log=OSEventLog", "-c", "rel.ini"}), o));
  EXPECT_EQ(o.logOption, "OSEventLog");
  EXPECT_EQ(o.configPath, wxString::FromUTF8((cwd() + "/rel.ini").c_str()));

  ASSERT_TRUE(parse(args({"-c", "./a/../rel.ini", "-l", "rel.log", "-t", "LIST", "-r", "out.txt"}), o));
  EXPECT_EQ(o.configPath, wxString::FromUTF8((cwd() + "/rel.ini").c_str()));
  EXPECT_EQ(o.logOption, wxString::FromUTF8((cwd() + "/rel.log").c_str()));
  EXPECT_EQ(o.controlCommand, "LIST");
  EXPECT_EQ(o.redirectPath, "out.txt");

  ASSERT_TRUE(parse(args({"-b"}), o));
  EXPECT_TRUE(o.installService && o.installAutoFindOff);
  ASSERT_TRUE(parse(args({"-t", "Grüße ä"}), o));
  EXPECT_EQ(o.controlCommand, wxString::FromUTF8("Grüße ä"));
  // An empty text is still a command to send.
  ASSERT_TRUE(parse(args({"-t", ""}), o));
  EXPECT_TRUE(o.controlGiven);
  EXPECT_EQ(o.controlCommand, "");
  ASSERT_TRUE(parse(args({"-a"}), o));
  EXPECT_FALSE(o.controlGiven);
  EXPECT_FALSE(parse(args({"--bogus"}), o));
  EXPECT_FALSE(parse(args({"stray"}), o));
  EXPECT_FALSE(parse(args({"-h"}), o));
}

TEST(CommandLine, ClassifiesWhatCanNeverOpenAWindow) {
  struct {
    std::initializer_list<const char*> a;
    StartKind kind;
  } cases[] = {
      {{}, StartKind::MayBecomeDesktop},
      {{"-g"}, StartKind::MayBecomeDesktop},
      {{"-c", "x.ini", "-a"}, StartKind::MayBecomeDesktop},
      {{"-n"}, StartKind::Console},
      {{"-h"}, StartKind::Console},
      {{"--bogus"}, StartKind::Console},
      {{"-t", "HELP"}, StartKind::Console},
      {{"-t", ""}, StartKind::Console},
      {{"-d"}, StartKind::Console},
      {{"-x"}, StartKind::Console},
      {{"-y"}, StartKind::Console},
      {{"-i"}, StartKind::Console},
      {{"-b"}, StartKind::Console},
      {{"-u"}, StartKind::Console},
      {{"-w"}, StartKind::Console},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyCommandLine(args(c.a)), c.kind) << args(c.a).size();
}

TEST(CommandLine, LanguageChoiceAloneReadsTheCodeAsEveryStart) {
  struct {
    std::initializer_list<const char*> a;
    const char* language;  // nullptr: not a language choice alone
  } cases[] = {
      {{"-q", "de-de"}, "DE-DE"},   {{"--language", "ru-RU"}, "RU-RU"}, {{"-q", "xx"}, "XX"},
      {{"-q", "de-de", "-n"}, nullptr}, {{"-q", "de-de", "-t", "LIST"}, nullptr}, {{"-q"}, nullptr},
      {{}, nullptr},                {{"-g"}, nullptr},
  };
  for (const auto& c : cases) {
    wxString language;
    EXPECT_EQ(languageChoiceOnly(args(c.a), language), c.language != nullptr) << args(c.a).size();
    if (c.language) {
      EXPECT_EQ(language, c.language);
    }
  }
}

namespace {
struct Probe {
  bool service;
  bool guardFree;
  int asked = 0;
  static bool isService(void* c) {
    auto* p = static_cast<Probe*>(c);
    ++p->asked;
    return p->service;
  }
  static bool guard(void* c) { return static_cast<Probe*>(c)->guardFree; }
};
}  // namespace

TEST(CommandLine, ChooseRoleTable) {
  struct {
    std::initializer_list<const char*> a;
    bool service, guardFree;
    ProcessRole role;
    int asked;
  } cases[] = {
      {{"-n"}, true, true, ProcessRole::Service, 0},
      {{"-c", "x", "-n"}, false, true, ProcessRole::Service, 0},
      {{"-N"}, true, true, ProcessRole::Application, 0},
      {{"-g"}, true, true, ProcessRole::Application, 0},
      {{}, true, true, ProcessRole::ServiceFrontEnd, 1},
      {{}, true, false, ProcessRole::EndAtOnce, 1},
      {{}, false, true, ProcessRole::Application, 1},
  };
  for (const auto& c : cases) {
    Probe p{c.service, c.guardFree};
    RoleProbe probe{&Probe::isService, &Probe::guard, &p};
    EXPECT_EQ(chooseRole(args(c.a), probe), c.role);
    EXPECT_EQ(p.asked, c.asked);
  }
}

TEST(CommandLine, ElevatedForAnotherUserTable) {
  struct {
    unsigned long euid;
    const char* pkexec;
    const char* sudo;
    bool expected;
  } rows[] = {
      {0, nullptr, nullptr, false},  // root itself
      {0, "1000", nullptr, true},    {0, nullptr, "1000", true},  {0, "0", "0", false},
      {0, "", "1000", true},         {0, "0", "1001", true},      {0, "abc", nullptr, false},
      {0, "1000x", nullptr, false},  {0, "-5", nullptr, false},   {1000, "1000", "1000", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tw::elevatedForAnotherUser(r.euid, r.pkexec, r.sudo), r.expected)
        << r.euid << " " << (r.pkexec ? r.pkexec : "-") << " " << (r.sudo ? r.sudo : "-");
}
