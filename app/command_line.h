#pragma once
// The client's command-line options: the option table, what a parsed command
// line sets, and the silent first look that decides how the process starts.
#include <wx/arrstr.h>
#include <wx/string.h>

class wxCmdLineParser;

namespace tw {

struct CommandLineOptions {
  wxString languageOption;  // -q, upper-cased
  wxString configPath;      // -c, made absolute at once
  wxString controlCommand;  // -t
  bool controlGiven = false;  // -t given, with an empty text too
  wxString redirectPath;    // -r
  wxString logOption;       // -l, made absolute unless "OSEventLog"; -n alone: "OSEventLog"
  bool adminMode = false;           // -a
  bool preferIPv6 = false;          // -p
  bool autoFindDefaultOption = true;  // cleared by -e
  bool installDrivers = false;      // -d
  bool extractDrivers = false;      // -x
  bool uninstallDrivers = false;    // -y
  bool installService = false;      // -i or -b
  bool restartService = false;      // -w
  bool installAutoFindOff = false;  // -b
  bool uninstallService = false;    // -u
  bool startMinimizedOption = false;  // -g
  bool runAsService = false;        // -n
  bool traceMessagesOption = false; // -m
};

// The arguments, program name first, decoded as UTF-8.
wxArrayString argumentsFromArgv(int argc, char** argv);
// The process's own arguments, kept by the process entry for the toolkit's parser.
void setProcessArguments(const wxArrayString& args);
const wxArrayString& processArguments();

// Declares the logo, the option table and "-" as the only switch character,
// and hands the parser the given arguments (program name first).
void initCmdLine(wxCmdLineParser& parser, const wxArrayString& argsWithProgram);

// Reads a successfully parsed command line.
CommandLineOptions storeCmdLine(const wxCmdLineParser& parser);

// What the process start needs to know before it picks a toolkit base: a
// command line that can never open a window (-n, an action, -t, -h or a parse
// error) runs on the console base.
enum class StartKind { Console, MayBecomeDesktop };
StartKind classifyCommandLine(const wxArrayString& argsWithProgram);

// A command line that only chooses a language ("-q CODE", "--language CODE"):
// true with the code read as every start reads it (upper-cased).
bool languageChoiceOnly(const wxArrayString& argsWithProgram, wxString& language);

// The roles of one executable.
enum class ProcessRole {
  Service,          // "-n" among the arguments
  ServiceFrontEnd,  // no arguments and a client answered "IS SERVICE" with "TRUE"
  Application,      // the desktop client object, or a command-line action
  EndAtOnce,        // a front-end already runs
};

struct RoleProbe {
  // The "IS SERVICE" exchange; only asked when there are no arguments.
  bool (*isServiceRunning)(void* ctx);
  // Takes the front-end guard: false when another front-end holds it.
  bool (*takeFrontEndGuard)(void* ctx);
  void* ctx;
};

ProcessRole chooseRole(const wxArrayString& argsWithProgram, const RoleProbe& probe);

// Root acting for someone else (pkexec or sudo name a user other than root):
// a window opened now would be root's window on that user's desktop.
bool elevatedForAnotherUser(unsigned long euid, const char* pkexecUid, const char* sudoUid);

}  // namespace tw
