/*
 * Declares the client's options, turns a parsed command line into CommandLineOptions and decides
 * from the arguments how the process starts. The entry code stores the decoded arguments once, and
 * initCmdLine hands them to a parser together with the option table. storeCmdLine then reads the
 * result, and needs a parse that succeeded. classifyCommandLine and languageChoiceOnly go through
 * the same two steps silently ahead of the real parse, while chooseRole looks at the raw arguments
 * without a parser.
 */
#include "app/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <string>
#include <vector>

#include <wx/cmdline.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include "app/config_store.h"
#include "platform/paths.h"

namespace tw {

namespace {

// Compared exactly, case included; another spelling is taken as a file name.
const char* const kEventLog = "OSEventLog";

wxString absolute(const wxString& path) {
  return wxString::FromUTF8(platform::makeAbsolute(std::string(path.utf8_str())).c_str());
}

}  // namespace

// A null entry becomes an empty string, so the positions and the count stay those of argv.
wxArrayString argumentsFromArgv(int argc, char** argv) {
  wxArrayString out;
  for (int i = 0; i < argc; ++i) out.Add(wxString::FromUTF8(argv[i] ? argv[i] : ""));
  return out;
}

namespace {
// A static inside the function is built at first use, so it is ready even for a caller that runs
// during static initialisation.
wxArrayString& storedArguments() {
  static wxArrayString args;
  return args;
}
}  // namespace

// There is no lock here: the arguments are to be set before other threads read them.
void setProcessArguments(const wxArrayString& args) { storedArguments() = args; }
const wxArrayString& processArguments() { return storedArguments(); }

// With an empty list the parser keeps the command line it already has and receives just the table.
void initCmdLine(wxCmdLineParser& parser, const wxArrayString& argsWithProgram) {
  if (!argsWithProgram.empty()) {
    // The parser wants writable character pointers. All copies are made before the first pointer
    // is taken, because a growing vector moves its strings and would leave earlier pointers
    // dangling.
    std::vector<std::wstring> copies;
    for (const auto& a : argsWithProgram) copies.push_back(a.ToStdWstring());
    std::vector<wxChar*> argv;
    for (auto& c : copies) argv.push_back(&c[0]);
    argv.push_back(nullptr);
    parser.SetCmdLine(static_cast<int>(copies.size()), argv.data());
  }
  parser.SetLogo(wxString::Format("%s %s, %s", "Tarnwell Client", "5.1.4",
                                  "Use USB devices over a network"));
  // No flag is set, so each option may be left out.
  const int none = 0;
  parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE);
  parser.AddOption("c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, none);
  parser.AddSwitch("a", "admin", "administrator mode", none);
  parser.AddOption("t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING, none);
  parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", none);
  parser.AddOption("q", "language", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]",
                   wxCMD_LINE_VAL_STRING, none);
  parser.AddSwitch("e", "autofind-off", "Start with auto-find off", none);
  parser.AddSwitch("g", "start-minimized", "Start the client minimized", none);
  parser.AddOption("r", "redirect",
                   wxString("When used with ") + "arguments t/d/x/i/u" +
                       ", redirect output to file instead of console",
                   wxCMD_LINE_VAL_STRING, none);
  parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=Event Log)", wxCMD_LINE_VAL_STRING, none);
  parser.AddSwitch("m", wxEmptyString, wxEmptyString, none);
  parser.AddSwitch("d", "install-drivers", "install drivers", none);
  parser.AddSwitch("x", "extract-drivers", "extract drivers", none);
  parser.AddSwitch("i", "install-service", "Install client as a service (autofind on by default)", none);
  parser.AddSwitch("b", "install-service-na", "Install client as service (autofind off by default)", none);
  parser.AddSwitch("3", wxEmptyString, wxEmptyString, none);
  parser.AddSwitch("u", "uninstall-service", "Uninstall service", none);
  parser.AddSwitch("y", "uninstall-drivers", "Uninstall drivers", none);
  parser.AddSwitch("w", wxEmptyString, wxEmptyString, none);
  parser.AddSwitch("n", wxEmptyString, wxEmptyString, none);
  parser.SetSwitchChars("-");
}

// Found leaves the value untouched when an option is absent, so the shared variable is read only
// after a successful Found.
CommandLineOptions storeCmdLine(const wxCmdLineParser& parser) {
  CommandLineOptions o;
  wxString value;
  if (parser.Found("q", &value)) o.languageOption = value.Upper();
  // Made absolute at once: a service registered from this command line must
  // find the same files whatever its working directory is.
  if (parser.Found("c", &value)) o.configPath = ConfigStore::normalisePath(value);
  o.controlGiven = parser.Found("t", &value);
  if (o.controlGiven) o.controlCommand = value;
  if (parser.Found("r", &value)) o.redirectPath = value;
  o.adminMode = parser.Found("a");
  o.preferIPv6 = parser.Found("p");
  if (parser.Found("e")) o.autoFindDefaultOption = false;
  o.installDrivers = parser.Found("d");
  o.extractDrivers = parser.Found("x");
  o.uninstallDrivers = parser.Found("y");
  o.installService = parser.Found("i");
  o.restartService = parser.Found("w");
  o.installAutoFindOff = parser.Found("b");
  // Code that tests for a service installation then needs to look at one flag for both variants.
  if (o.installAutoFindOff) o.installService = true;
  o.uninstallService = parser.Found("u");
  o.startMinimizedOption = parser.Found("g");
  o.runAsService = parser.Found("n");
  // An explicit log option wins over the service default. Started in /srv, "-n -l a.log" gives
  // "/srv/a.log", while "-n" alone gives the event log. An empty value stays empty, as making it
  // absolute would turn it into a folder.
  if (parser.Found("l", &value)) {
    o.logOption = (value == kEventLog || value.empty()) ? value : absolute(value);
  } else if (o.runAsService) {
    o.logOption = kEventLog;
  }
  o.traceMessagesOption = parser.Found("m");
  return o;
}

namespace {
// The first look at the command line says nothing: the real parse reports.
class SilentOutput : public wxMessageOutput {
 public:
  void Output(const wxString&) override {}
};
}  // namespace

namespace {
// The first look at the command line: false for help or a parse error.
bool parseSilently(const wxArrayString& argsWithProgram, wxCmdLineParser& parser) {
  // Silences log messages until the function returns. Usage and error texts take the separate
  // message output, which is replaced below.
  wxLogNull quiet;
  SilentOutput silent;
  wxMessageOutput* previous = wxMessageOutput::Set(&silent);
  initCmdLine(parser, argsWithProgram);
  int parsed = parser.Parse(false);
  // The earlier output must be back before the silent one goes out of scope, or the toolkit would
  // keep a dangling pointer.
  wxMessageOutput::Set(previous);
  // Parse gives 0 for success, -1 when help was asked for and a positive number for an error.
  return parsed == 0;
}
}  // namespace

// Help and errors count as console starts, so that the real parse can report them on the terminal.
// "-g" alone may still become a desktop start; adding "-i" makes it a console one.
StartKind classifyCommandLine(const wxArrayString& argsWithProgram) {
  wxCmdLineParser parser;
  if (!parseSilently(argsWithProgram, parser)) return StartKind::Console;
  CommandLineOptions o = storeCmdLine(parser);
  if (o.runAsService || o.installDrivers || o.extractDrivers || o.uninstallDrivers ||
      o.installService || o.uninstallService || o.restartService || o.controlGiven)
    return StartKind::Console;
  return StartKind::MayBecomeDesktop;
}

// The output is written on success alone. "-q de-de" gives "DE-DE"; "-q de-de -g" gives false,
// because the second option needs a normal start.
bool languageChoiceOnly(const wxArrayString& argsWithProgram, wxString& language) {
  wxCmdLineParser parser;
  if (!parseSilently(argsWithProgram, parser) || !parser.Found("q")) return false;
  // Every other option, given alone, changes what a start does.
  for (const wxCmdLineArg& arg : parser.GetArguments())
    if (arg.GetShortName() != "q") return false;
  language = storeCmdLine(parser).languageOption;
  return true;
}

// The service switch is looked for first, so it decides whatever else is given. Index 0 is the
// program name and is skipped.
ProcessRole chooseRole(const wxArrayString& argsWithProgram, const RoleProbe& probe) {
  for (size_t i = 1; i < argsWithProgram.size(); ++i)
    if (argsWithProgram[i] == "-n") return ProcessRole::Service;
  if (argsWithProgram.size() > 1) return ProcessRole::Application;
  if (!probe.isServiceRunning(probe.ctx)) return ProcessRole::Application;
  // Asked last, because it takes the guard: a process that is not going to be the front-end must
  // not hold it.
  if (!probe.takeFrontEndGuard(probe.ctx)) return ProcessRole::EndAtOnce;
  return ProcessRole::ServiceFrontEnd;
}

// With an effective user of 0, a sudo id of "1000" gives true, while "0", an empty text or "abc"
// gives false. One id that qualifies is enough.
bool elevatedForAnotherUser(unsigned long euid, const char* pkexecUid, const char* sudoUid) {
  if (euid != 0) return false;
  for (const char* uid : {pkexecUid, sudoUid}) {
    if (!uid || !*uid) continue;
    char* end = nullptr;
    // strtoul reports an overflow through errno and does not clear it, so an old error would make
    // a good number look bad.
    errno = 0;
    // strtoul also accepts leading blanks and signs and would turn "-1" into a huge number, hence
    // the test that the first character is a digit.
    unsigned long value = std::strtoul(uid, &end, 10);
    // Only a plain number names a user; anything else names nobody.
    if (errno == 0 && *end == '\0' && std::isdigit(static_cast<unsigned char>(*uid)) && value != 0) return true;
  }
  return false;
}

}  // namespace tw
