// The administration dialog a server supplies: the script interface on real
// controls, and the controller from the password to the end of its modal run
// (failures, hostile documents, the event walk, responses, password change,
// the file rule and hostile scripts).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/filesys.h>
#include <wx/html/htmlwin.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/bus_values.h"
#include "dialogs/admin_records.h"
#include "dialogs/admin_script_api.h"
#include "dialogs/logic/admin_document.h"
#include "dialogs/server_admin_controller.h"
#include "script/engine.h"
#include "tests/dialogs/dialog_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// One log record copied into plain values, so it stays readable after the record itself is gone.
// Tests compare `function` as well as text, because lines written by a script carry "log" there
// while controller failures carry their handler's name.
struct Line {
  wxLogLevel level;
  std::string function, text;
};

// Collects log records for as long as it lives: construction makes it the active wx target and
// destruction reinstates the one before. Two of them alive together must therefore end in reverse
// order of creation, or the wrong target is left active. `previous_` is borrowed and is not
// deleted here.
class LogLines : public wxLog {
 public:
  LogLines() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogLines() override { wxLog::SetActiveTarget(previous_); }
  std::vector<Line> lines;
  // A substring search over the texts alone; the function name and level are not looked at.
  bool has(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.text.find(part) != std::string::npos; });
  }
  // Returns the earliest match, or null when there is none. The pointer goes into `lines`, so it
  // must not be kept across anything that logs, since a growing vector may move its elements.
  const Line* find(const std::string& part) const {
    for (const auto& l : lines)
      if (l.text.find(part) != std::string::npos) return &l;
    return nullptr;
  }
  // Joins the whole capture as "function: text" lines, for the messages of failed expectations.
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l.function + ": " + l.text + "\n";
    return s;
  }

 protected:
  // Overriding the record-level hook keeps the level and the source function, which the text-level
  // hook would no longer have. `info.func` may be null, and building a std::string from null is
  // undefined, hence the empty string.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    lines.push_back({level, info.func ? info.func : "", S(msg)});
  }

 private:
  wxLog* previous_;
};

// A fresh directory per test, removed with whatever is in it when the object goes out of scope.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/twadminuiXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads the file as raw bytes, zeros and line ends included. A file that cannot be opened yields
// an empty string, so compare against non-empty content when existence matters.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------
// The registrations on real toolkit controls, without the controller.

class RealHost : public AdminScriptHost {
 public:
  // Makes one control of each kind the script getters name. The last constructor argument is the
  // window name, which is what a script passes to GetControl and its relatives; the caption, such
  // as "Label Of Static", is a second way to find a control.
  RealHost(wxWindow* parent, UserPrompts& prompts) : prompts_(prompts) {
    dialog = new wxDialog(parent, wxID_ANY, "admin", wxDefaultPosition, wxSize(400, 300), wxDEFAULT_DIALOG_STYLE, "mainDialog");
    book = new wxSimplebook(dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "book");
    for (int i = 0; i < 3; ++i) book->AddPage(new wxPanel(book), "page");
    // The choice sits on a panel inside the first book page, so finding it by name requires a
    // search through nested children and not just the dialog's direct ones.
    auto* deep = new wxPanel(book->GetPage(0), wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "deep");
    // The temporary std::array lives until the end of this full expression, long enough for
    // wxArrayString to copy the three strings.
    choice = new wxChoice(deep, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxArrayString(3, std::array<wxString, 3>{"a", "b", "c"}.data()), 0, wxDefaultValidator, "choice");
    check = new wxCheckBox(dialog, wxID_ANY, "Check", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");
    combo = new wxComboBox(dialog, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "combo");
    text = new wxTextCtrl(dialog, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "text");
    radio = new wxRadioButton(dialog, wxID_ANY, "Radio", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "radio");
    button = new wxButton(dialog, wxID_ANY, "Button", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
    label = new wxStaticText(dialog, wxID_ANY, "Label Of Static", wxDefaultPosition, wxDefaultSize, 0, "static");
    // The handler does not skip the event, so closing merely sets the flag. The window survives
    // the script's Close(true), and the test can go on reading its controls.
    dialog->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { closed = true; });
  }
  // Windows go through Destroy and not delete; the child controls go with the dialog, so the raw
  // pointers below are finished as well.
  ~RealHost() override { dialog->Destroy(); }

  wxWindow& adminDialog() override { return *dialog; }
  wxWindow* opener() override { return dialog->GetParent(); }
  UserPrompts& prompts() override { return prompts_; }
  admin::PickedFiles& pickedFiles() override { return picked; }
  // Sends nothing and reports success. The record is flattened with bars so that omitted arguments
  // show up: RemoteExec("a") becomes "a||" and RemoteExec("b", "cb") becomes "b|cb|".
  bool remoteExec(const admin::RemoteExecRecord& r) override {
    sent.push_back(r.first + "|" + r.callback + "|" + r.context);
    return true;
  }
  wxString adminPassword() const override { return password; }
  // Accepts whatever it is given, with no length check; refusal of an overlong password is tested
  // against the real controller further down.
  bool setAdminPassword(const std::string& p) override {
    password = wxString::FromUTF8(p.c_str());
    return true;
  }

  // These pointers do not own anything: the wx parent owns each control, and they are valid until
  // the dialog is destroyed.
  wxDialog* dialog;
  wxSimplebook* book;
  wxChoice* choice;
  wxCheckBox* check;
  wxComboBox* combo;
  wxTextCtrl* text;
  wxRadioButton* radio;
  wxButton* button;
  wxStaticText* label;
  bool closed = false;
  admin::PickedFiles picked;
  std::vector<std::string> sent;
  // A known starting value, so the script's reading before and after SetAdminPassword gives "old"
  // and then "new".
  wxString password = "old";

 private:
  UserPrompts& prompts_;
};

class AdminScriptApi : public DialogFixture {};

// One script exercises the registrations and ends in a nested array of its results, so a single
// string comparison covers the return values. What follows checks the side effects, in turn on the
// controls, the file system, the host, the prompts, the bus and the log.
TEST_F(AdminScriptApi, EveryRegistrationOnRealControls) {
  TempDir dir;
  const std::string source = dir.path + "/source.bin";
  // The explicit length matters: the first byte is zero, and a string built from the literal alone
  // would end there and be empty.
  std::ofstream(source, std::ios::binary) << std::string("\x00\xff", 2);
  const std::string backup = dir.path + "/backup.bin";
  // Answers are queued by kind before the script runs, since the prompts block it. The text prompt
  // gets no value, meaning cancelled, and the expected result shows GetTextInput then handing back
  // its default argument.
  prompts.button("yesNo", wxYES);
  prompts.text("text", std::nullopt);
  prompts.text("save", U(backup));
  prompts.text("open", U(source));
  RealHost host(parent, prompts);
  // Gives the combo an item before the script appends another, so the later count of 0 shows that
  // Clear removed both.
  host.combo->Append("old item");
  script::Engine e;
  registerAdminScript(e, host);
  LogLines log;
  BusRecorder messages({BUS_SHOW_MESSAGE});

  // Every one of the 55 registrations, once or more.
  script::Value v = e.evaluate(R"(
    var found = [type_name(GetControl("static")), type_name(GetControl("Label Of Static")), to_string(is_var_null(GetControl("none")))]
    var cb = CheckBox("check"); var co = ComboBox("combo"); var rb = RadioButton("radio")
    var bt = Button("button"); var ch = Choice("choice"); var tc = TextCtrl("text"); var bk = Book("book")
    var nulls = [is_var_null(CheckBox("text")), is_var_null(Button("radio")), is_var_null(TextCtrl("combo")), is_var_null(Book("choice"))]
    Append(co, wxString("new item"))
    SetStringSelection(ch, wxString("b"))
    SetStringSelection(ch, "no such item")
    SetLabel(bt, "Go")
    var texts = [to_string(SizeT(-1)), StdString(wxString("h\u00e9")), to_string(wxStringLen(wxString("a\xf0\x9f\x98\x80"))),
                 SubStr("abc", 1, 10), RemoveCRLFAndTrim("  a\r\nb  ")]
    var tokens = ""
    for (pair : [["a,,b,", ","], ["  a  b ", " "]]) {
      var t = StringTokenizer(pair[0], pair[1])
      while (HasMoreTokens(t)) { tokens += "[" + StdString(GetNextToken(t)) + "]" }
      DeleteStringTokenizer(t)
      tokens += ";"
    }
    Log("plain %s"); LogError("bad %d")
    ErrorMsgBox("error box"); InfoMsgBox("info box")
    var answers = [to_string(YesNoMsgBox("sure?")), GetTextInput("name?", "default")]
    var saveTo = SelectFileForSave("backup.bin", "Backups|*.bin")
    var openFrom = SelectFileForOpen("All|*")
    var files = [ShowPopupMenu("noSuchMenu"), to_string(GetFileSize(openFrom)), GetFileData(openFrom),
                 to_string(AppendFile(saveTo, "414")), GetFileData(saveTo), to_string(DeleteFile(saveTo))]
    RemoteExec("a"); RemoteExec("b", "cb"); RemoteExec("c", "cb", "ctx")
    var before = GetAdminPassword()
    SetAdminPassword("new")
    var client = [before, GetAdminPassword(), GetClientVersion(), to_string(isMR3040())]
    ch.SetSelection(2)
    var members = [to_string(ch.GetSelection()), to_string(bk.SetSelection(SizeT(2)))]
    cb.SetValue(true)
    members.push_back(to_string(cb.IsChecked()))
    members.push_back(to_string(tc.Enable(false)))
    co.Clear()
    co.SetValue("typed")
    members.push_back(StdString(co.GetValue()))
    rb.SetValue(true)
    members.push_back(to_string(rb.GetValue()))
    tc.SetValue("tv")
    members.push_back(StdString(tc.GetValue()))
    members.push_back(to_string(GetControl("mainDialog").Close(true)))
    [found, nulls, texts, tokens, answers, files, client, members]
  )", "all");
  // Some values worth tracing: "a" plus one emoji counts 3, one unit and then two as in UTF-16,
  // not 5 bytes or 2 characters. SubStr("abc", 1, 10) stops at the end and gives "bc". "a,,b,"
  // keeps the empty middle token but drops the trailing one, while blanks collapse. AppendFile
  // with "414" writes the single byte 41 and ignores the odd digit. Book's SetSelection returns
  // the page shown before, 0.
  EXPECT_EQ(e.toString(v),
            "[[wxWindow, wxWindow, true], [true, true, true, true], "
            "[18446744073709551615, h\xc3\xa9, 3, bc, ab], [a][][b];[a][b];, [true, default], "
            "[, 2, \\\\x00\\\\xff, true, \\\\x41, true], [old, new, 5.1.4, false], [2, 0, true, true, typed, true, tv, true]]");
  EXPECT_EQ(host.choice->GetSelection(), 2);
  EXPECT_EQ(host.book->GetSelection(), 2);
  EXPECT_EQ(host.button->GetLabel(), "Go");
  EXPECT_TRUE(host.check->IsChecked());
  // Clear emptied the list, yet the typed value set after it remains; the two are independent in a
  // combo box.
  EXPECT_EQ(host.combo->GetCount(), 0u);
  EXPECT_EQ(host.combo->GetValue(), "typed");
  EXPECT_TRUE(host.radio->GetValue());
  EXPECT_FALSE(host.text->IsEnabled());
  EXPECT_EQ(host.text->GetValue(), "tv");
  EXPECT_TRUE(host.closed);
  // AppendFile made this file under the name from the save picker and DeleteFile took it away
  // again, so its absence means the whole round ran.
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(host.sent, (std::vector<std::string>{"a||", "b|cb|", "c|cb|ctx"}));
  EXPECT_TRUE(prompts.allAnswered());
  // The prompts are recorded in the order shown: question, text input, save picker, open picker.
  // The indexes below rely on it.
  ASSERT_EQ(prompts.seen.size(), 4u);
  EXPECT_EQ(prompts.seen[0].caption, "Tarnwell Client");
  EXPECT_EQ(prompts.seen[0].style, 1034);
  EXPECT_EQ(prompts.seen[1].parent, host.dialog);
  // For a file picker the recorder's fields are put to other use: `caption` holds the file filter
  // and `initial` the suggested name.
  EXPECT_EQ(S(prompts.seen[2].text + "|" + prompts.seen[2].caption + "|" + prompts.seen[2].initial),
            "Save File|Backups|*.bin|backup.bin");
  EXPECT_EQ(S(prompts.seen[3].text), "Select File");
  // The open picker belongs to the window that opened the dialog, unlike the text input above,
  // whose parent is the dialog itself.
  EXPECT_EQ(prompts.seen[3].parent, parent);
  // Message boxes travel over the bus and arrive once events are pumped, so they have to be waited
  // for before their payloads are read.
  ASSERT_TRUE(pumpUntil([&] { return messages.size() == 2; }, 20000));
  EXPECT_EQ(S(messages.at(0).payload<MessageBoxEvent>()->text), "error box");
  EXPECT_EQ(messages.at(0).payload<MessageBoxEvent>()->style, 516);
  EXPECT_EQ(messages.at(1).payload<MessageBoxEvent>()->style, 2052);
  // The percent sign must come through untouched. Were the script's text used as a format string,
  // "%s" would ask for an argument that is not there.
  const Line* plain = log.find("plain %s");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->function, "log");
  EXPECT_EQ(plain->level, wxLOG_Message);
  ASSERT_TRUE(log.find("bad %d"));
  EXPECT_EQ(log.find("bad %d")->level, wxLOG_Error);

  // Members dispatch only on the kinds they belong to.
  EXPECT_THROW(e.evaluate("Choice(\"choice\").SetValue(true)"), script::ScriptError);
  EXPECT_THROW(e.evaluate("Button(\"button\").GetValue()"), script::ScriptError);
  EXPECT_THROW(e.evaluate("DeleteStringTokenizer(Button(\"button\"))"), script::ScriptError);
}

// The file exists and this process can read it, so the refusals come from the rule on picked files
// and not from the file system. A refused call does not throw: it returns the neutral value of its
// type, 0, an empty string or false.
TEST_F(AdminScriptApi, FileFunctionsOnlyTouchFilesPickedInThisRun) {
  TempDir dir;
  const std::string secret = dir.path + "/id_secret";
  std::ofstream(secret) << "key";
  RealHost host(parent, prompts);
  script::Engine e;
  registerAdminScript(e, host);
  LogLines log;
  // The path enters the engine as a plain global, which gives the script the right name without a
  // picker having returned it.
  e.setGlobal("p", script::Value::string(secret));
  EXPECT_EQ(e.toString(e.evaluate("[to_string(GetFileSize(p)), GetFileData(p), to_string(AppendFile(p, \"41\")), "
                                  "to_string(DeleteFile(p))]")),
            "[0, , false, false]");
  // Checked on disk, since a false return alone would not show that the append and the delete left
  // the file untouched.
  EXPECT_EQ(contents(secret), "key");
  for (const char* f : {"GetFileSize", "GetFileData", "AppendFile", "DeleteFile"}) {
    SCOPED_TRACE(f);
    const Line* l = log.find(std::string(f) + " refused");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->level, wxLOG_Warning);
    EXPECT_EQ(l->text.find(secret), std::string::npos) << "the path stays out of the log";
  }
  // A cancelled picker picks nothing.
  prompts.text("open", std::nullopt);
  EXPECT_EQ(e.evaluate("SelectFileForOpen(\"*\")").asString(), "");
  EXPECT_EQ(e.evaluate("GetFileData(p)").asString(), "");
  prompts.text("open", U(secret));
  e.evaluate("SelectFileForOpen(\"*\")");
  // The same call with the same path now succeeds because the picker returned it. Bytes come back
  // as two backslashes, an x and two hex digits: k, e, y are 6b, 65, 79.
  EXPECT_EQ(e.evaluate("GetFileData(p)").asString(), "\\\\x6b\\\\x65\\\\x79");
  EXPECT_TRUE(e.evaluate("DeleteFile(p)").asBool());
  EXPECT_FALSE(fs::exists(secret));
}

// A local process swaps the picked name, again and again, between the picked
// file and a link to another file while the script reads and appends through
// it: no read and no write ever reaches the other file.
TEST_F(AdminScriptApi, APickedNameSwappedUnderTheScriptNeverLeadsElsewhere) {
  TempDir dir;
  // `keep` becomes a hard link to the same file as `picked`. Whatever the picked name points to at
  // a given moment, the test can still read the real file through `keep`, and the swapper can link
  // it back from there.
  const std::string picked = dir.path + "/picked", keep = dir.path + "/keep", secret = dir.path + "/secret";
  std::ofstream(picked) << "mine";
  std::ofstream(secret) << "theirs";
  fs::create_hard_link(picked, keep);
  RealHost host(parent, prompts);
  script::Engine e;
  registerAdminScript(e, host);
  LogLines log;
  prompts.text("open", U(picked));
  // The script variable p lives on in the engine between evaluate calls, so the loop below uses
  // the path exactly as the picker returned it.
  ASSERT_EQ(e.evaluate("var p = SelectFileForOpen(\"*\")\np").asString(), picked);

  // Everything the swapper touches is ready before it forks: it makes no call
  // but the file system's.
  const std::string fileAt = dir.path + "/a", linkAt = dir.path + "/b";
  // The mapping is shared because ordinary memory is copied on fork: the child's count would
  // otherwise stay invisible to the parent.
  void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* swaps = new (shared) std::atomic<long>(0);
  const pid_t swapper = fork();
  if (swapper == 0) {
    // The child loops without end, so the kernel is asked to kill it if the parent dies early, for
    // instance in a crashed test run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      // Where the name already holds the picked file, rename leaves both names.
      if (link(keep.c_str(), fileAt.c_str()) == 0) {
        // Renaming over the name replaces it in one step, so the picked name does not go missing
        // between swaps. When both names already belong to the same file, rename does nothing and
        // leaves `fileAt` behind; the unlink clears it, or the next link would fail because the
        // name exists.
        rename(fileAt.c_str(), picked.c_str());
        unlink(fileAt.c_str());
      }
      // The other half of the swap: the link is built under a spare name and then moved over the
      // picked one, again in a single step.
      if (symlink(secret.c_str(), linkAt.c_str()) == 0) rename(linkAt.c_str(), picked.c_str());
      // Counts completed rounds, file first and link second, so the parent can tell that swapping
      // really happens while it reads.
      swaps->fetch_add(1);
    }
  }
  ASSERT_GT(swapper, 0);
  // The form in which the other file's bytes would reach the script. A result that starts with it
  // counts as a leak, even if appended bytes follow.
  const std::string theirs = admin::escapedHex("theirs");
  long reads = 0, leaks = 0, appended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (swaps->load() == 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
  // Rounds made before the first read do not count, so the baseline is taken once the child is
  // known to be running.
  const long start = swaps->load();
  // Goes on until there were at least 10,000 reads and at least 1,000 swap rounds alongside them.
  // Either number alone could be reached with hardly any overlap. The deadline of 60 seconds ends
  // the loop on a slow machine.
  while ((reads < 10000 || swaps->load() - start < 1000) && std::chrono::steady_clock::now() < deadline) {
    if (e.evaluate("GetFileData(p)").asString().rfind(theirs, 0) == 0) ++leaks;
    // One read in ten is followed by an append, and only appends that report success are counted.
    // An append that meets the link is expected to fail, so the count may be well below the number
    // tried.
    if (++reads % 10 == 0 && e.evaluate("AppendFile(p, \"41\")").asBool()) ++appended;
  }
  // The child is killed and reaped before the files are examined; until then the names could still
  // change under the checks.
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  munmap(shared, sizeof(std::atomic<long>));

  EXPECT_EQ(leaks, 0) << "of " << reads << " reads";
  EXPECT_EQ(contents(secret), "theirs");
  // Each successful append adds the byte 41, the letter A, so three of them must leave "mineAAA".
  // Exact equality catches both a write that was reported but lost and one that was made but
  // reported as failed.
  const std::string mine = "mine" + std::string(static_cast<size_t>(appended), 'A');
  EXPECT_TRUE(contents(keep) == mine) << "every append and only those reached the picked file";
  // Once the picked file is back under its name the script reaches it again.
  fs::remove(fileAt);
  // `fileAt` was removed first because the kill may have come between the child's link and unlink.
  // If the picked name already holds the file, the rename changes nothing, and the name is right
  // either way.
  fs::create_hard_link(keep, fileAt);
  fs::rename(fileAt, picked);
  EXPECT_TRUE(e.evaluate("GetFileData(p)").asString() == admin::escapedHex(mine));
}

// ---------------------------------------------------------------------------
// The controller, from the password prompt to the end of the modal run.

const char* const kPassword = "s3cret";

// A whole document around a script; extra goes into the resource.
std::string document(const std::string& script, const std::string& extra = "") {
  // The controls sit at different depths, from the close button directly on the dialog to
  // `deepButton` on a panel within a notebook page, and one button has no name. The script goes
  // into a CDATA section, so it may contain < and & as they are but not the sequence that closes
  // the section. `extra` lands beside the dialog, directly under the resource element.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.5.3.0">
  <object class="wxDialog" name="mainDialog">
    <style>wxDEFAULT_DIALOG_STYLE</style>
    <object class="wxBoxSizer">
      <orient>wxVERTICAL</orient>
      <object class="sizeritem">
        <object class="wxNotebook" name="pages">
          <object class="notebookpage">
            <label>General</label>
            <object class="wxPanel" name="generalPage">
              <object class="wxBoxSizer">
                <orient>wxVERTICAL</orient>
                <object class="sizeritem">
                  <object class="wxPanel" name="innerPanel">
                    <object class="wxBoxSizer">
                      <orient>wxVERTICAL</orient>
                      <object class="sizeritem"><object class="wxButton" name="deepButton"><label>Deep</label></object></object>
                      <object class="sizeritem"><object class="wxTextCtrl" name="field"/></object>
                    </object>
                  </object>
                </object>
                <object class="sizeritem"><object class="wxCheckBox" name="check"><label>Check</label></object></object>
                <object class="sizeritem"><object class="wxChoice" name="choice"><content><item>one</item><item>two</item></content></object></object>
                <object class="sizeritem"><object class="wxRadioButton" name="radio"><label>Radio</label></object></object>
                <object class="sizeritem"><object class="wxComboBox" name="combo"><content><item>x</item></content></object></object>
                <object class="sizeritem"><object class="wxButton"><label>Nameless</label></object></object>
              </object>
            </object>
          </object>
        </object>
      </object>
      <object class="sizeritem"><object class="wxButton" name="pwButton"><label>Change password</label></object></object>
      <object class="sizeritem"><object class="wxButton" name="closeButton"><label>Close</label></object></object>
    </object>
  </object>
  <object class="wxMenu" name="popup">
    <object class="wxMenuItem" name="menuBackup"><label>Back up</label></object>
  </object>
  )" + extra + R"(
  <object class="script" name="script"><![CDATA[)" + script + R"(]]></object>
</resource>
)";
}

// The first four functions are the names the dialog's events call; the others are reached through
// the callback of a response. `got` takes one argument and `gotWith` two, which the tests use for
// responses without and with a context. `deep` recurses and `huge` doubles a string without end.
// The final Log runs at top level, so "set up" in the log proves the script was loaded.
const char* const kScript = R"(
def buttonClicked(name) {
  Log("button " + name)
  if (name == "closeButton") { GetControl("mainDialog").Close(true) }
  if (name == "deepButton") { RemoteExec("get name", "got", "ctx") }
  if (name == "pwButton") { SetAdminPassword(GetTextInput("New password", "")) }
}
def checkClicked(name, on) { Log("check " + name + " " + to_string(on)) }
def choiceSelected(name, item) { Log("choice " + name + " " + item) }
def radioButtonClicked(name) { throw(runtime_error("radio refused")) }
def got(out) { TextCtrl("field").SetValue(out); Log("got " + out) }
def gotWith(out, ctx) { Log("got " + out + " for " + ctx) }
def readFile(path) { Log("data [" + GetFileData(path) + "]") }
def pick(out) { Log("picked " + SelectFileForOpen("*")) }
def popup(out) { Log("menu [" + ShowPopupMenu(out) + "]") }
def deep(out) { deep(out) }
def huge(out) { var s = "x"; while (true) { s += s } }
Log("set up")
)";

// Encrypts a text as the server would. The expectation inside marks the running test as failed if
// encryption does not work, but the function still returns, with whatever `out` then holds.
std::vector<uint8_t> seal(const std::string& text, const wxString& password = kPassword) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(admin::adminEncipher(password, std::vector<uint8_t>(text.begin(), text.end()), out));
  return out;
}

// Plays the server's part: packs the record, encrypts it and posts it on the bus. Handling happens
// later, when the event loop runs, so callers wait for its effect with LoopUntil.
void respond(const std::string& output, const std::string& callback, const std::string& context = "",
             const wxString& password = kPassword) {
  RemoteExecResponse r;
  EXPECT_TRUE(admin::adminEncipher(password, admin::buildRemoteExecRecord({output, callback, context}), r.data));
  busPost(BUS_REMOTE_EXEC_RESPONSE, r);
}

// Controls made from the resource carry the numeric id that wx derives from their XRC name.
// Returns null both for an unknown name and for a control of another type.
template <class T> T* control(wxDialog* d, const char* name) {
  return dynamic_cast<T*>(d->FindWindow(wxXmlResource::GetXRCID(name)));
}

// Delivers the event directly, so its handlers have run by the time this returns. The control's
// own state is not changed: a check box raised with value 1 is not ticked, and the value and text
// must be passed in as the handler should see them.
void raise(wxWindow* w, wxEventType type, int value = 0, const wxString& text = "") {
  wxCommandEvent e(type, w->GetId());
  e.SetEventObject(w);
  e.SetInt(value);
  e.SetString(text);
  w->GetEventHandler()->ProcessEvent(e);
}

class ServerAdmin : public DialogFixture {
 protected:
  // Runs one administration; steps answer the dialog once it shows.
  bool administer(const std::vector<uint8_t>& doc, ModalSteps& steps, const wxString& server = "Hub One",
                  script::Limits limits = script::Limits()) {
    // The controller's constructor performs the whole run, modal part included, so the temporary
    // is finished once the lambda returns. The 7 is the connection id that the tests later find in
    // the requests.
    return duringModal(
        steps, [&] { ServerAdminController(parent, prompts, doc.data(), int32_t(doc.size()), 7, server, limits); },
        60000);
  }
  // For runs expected to end before a dialog shows. It queues no steps, so a dialog that did
  // appear would have nobody to answer it.
  void administer(const std::vector<uint8_t>& doc) {
    ServerAdminController(parent, prompts, doc.data(), int32_t(doc.size()), 7, "Hub One");
  }
  // Queues the reply to the next password prompt; std::nullopt stands for a cancelled one.
  void password(const std::optional<wxString>& p = wxString(kPassword)) { prompts.text("password", p); }
  // Looks among the top-level windows for the name given in the document, hidden windows included,
  // so a dialog that was built but not shown is found too.
  bool anyDialog() {
    for (wxWindow* w : wxTopLevelWindows)
      if (w->GetName() == "mainDialog") return true;
    return false;
  }
};

TEST_F(ServerAdmin, CancelAndWrongPasswords) {
  // The two request ids are recorded along with the boxes, so the counts below also prove that
  // nothing was sent to the server.
  BusRecorder bus({BUS_SHOW_MESSAGE, BUS_ADMIN_REQUEST, BUS_ADMIN_PASSWORD_REQUEST});
  LogLines log;
  const std::vector<uint8_t> doc = seal(document(kScript));
  password(std::nullopt);
  administer(doc);
  ASSERT_EQ(prompts.seen.size(), 1u);
  EXPECT_EQ(S(prompts.seen[0].text + "|" + prompts.seen[0].caption), "Please enter the administrator password|Enter Password");
  EXPECT_EQ(prompts.seen[0].parent, parent);
  // Queued bus events are delivered first; without that, a count of zero might just mean that
  // nothing had arrived yet.
  pumpPending();
  EXPECT_EQ(bus.size(), 0u);
  EXPECT_TRUE(log.lines.empty()) << log.all();

  // Wrong, too long for a key, and a document too short to hold "xml".
  const std::pair<std::vector<uint8_t>, wxString> wrong[] = {
      {doc, "wrong"}, {doc, wxString(57, 'k')}, {seal("xm"), kPassword}, {{}, kPassword}};
  // Each round queues one password and expects one box. The empty document in the last entry also
  // hands the controller a size of zero, for which the data pointer may be null.
  for (const auto& [bytes, typed] : wrong) {
    password(typed);
    administer(bytes);
  }
  ASSERT_TRUE(pumpUntil([&] { return bus.size() == 4; }, 20000));
  for (const auto& r : bus.records()) {
    EXPECT_EQ(r.id, BUS_SHOW_MESSAGE);
    EXPECT_EQ(S(r.payload<MessageBoxEvent>()->text), "That password is not correct");
    EXPECT_EQ(r.payload<MessageBoxEvent>()->style, 516);
  }
  // A wrong password must be recognised from the decrypted bytes themselves, before they are
  // handed on for loading, as that would leave this line in the log.
  EXPECT_FALSE(log.has("serverAdmin failed"));
}

TEST_F(ServerAdmin, FailuresLogTheirLineShowNothingAndARetryWorks) {
  const std::string good = document(kScript);
  // The 12 characters replaced are the name with its quotes. The script's own mention of
  // "mainDialog" comes later in the text and stays as it is.
  const std::string noDialog = std::string(good).replace(good.find("\"mainDialog\""), 12, "\"otherDialog\"");
  // Only the name attribute changes, 13 characters of it; the class remains "script". The case
  // thus shows that the script is looked up by name.
  const std::string noScript = std::string(good).replace(good.find("name=\"script\""), 13, "name=\"notes\"");
  // `line` is searched as a part of the logged text, since script exceptions append their own
  // message, and `function` must match exactly.
  struct Case {
    const char* what;
    std::string doc;
    const char* line;
    const char* function;
  } cases[] = {
      {"not XRC", "<?xml version=\"1.0\"?><resource><object", "serverAdmin failed to load, did you enter the correct password?",
       "ServerAdminController"},
      {"no dialog", noDialog, "No serverAdminDialog found in admin script!", "ServerAdminController"},
      {"no script", noScript, "There is no script associated with this admin gui!", "scriptDialogSetup"},
      {"syntax error", document("def broken( {"), "scriptDialogSetup caught script exception ", "scriptDialogSetup"},
      {"failing top level", document("Choice(\"field\").SetSelection(1)"), "scriptDialogSetup caught script exception ",
       "scriptDialogSetup"},
  };
  // The last case fails at run time and not in parsing: "field" is a text control, so
  // Choice("field") gives null and the member call on it throws.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture per case, so a line logged by an earlier failure cannot satisfy this one.
    LogLines log;
    password();
    administer(seal(c.doc));
    EXPECT_FALSE(anyDialog());
    const Line* l = log.find(c.line);
    ASSERT_TRUE(l) << log.all();
    EXPECT_EQ(l->level, wxLOG_Error);
    EXPECT_EQ(l->function, c.function);
    // The flag has to be cleared on the failing paths as well, or the next document would be
    // dropped as arriving during an open dialog.
    EXPECT_FALSE(ServerAdminController::running());
  }
  // Nothing of the failed attempts is left registered: the next one runs.
  LogLines log;
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    // The server name goes into the title as it is, including the trailing space passed in below.
    EXPECT_EQ(d->GetTitle(), "Quarrybox Configuration for Hub One ");
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(seal(good), steps, "Hub One "));
  EXPECT_TRUE(log.has("set up")) << log.all();
  // wxXmlResource::Get() is one object for the whole program, so a document left loaded there
  // would answer the next lookup of "script".
  EXPECT_FALSE(wxXmlResource::Get()->GetResourceNode("script")) << "the document is unloaded afterwards";
}

// Documents the toolkit must never read: each is refused with one error line
// and one box before any window is made, so the call returns at once.
TEST_F(ServerAdmin, HostileDocumentsAreRefusedBeforeTheToolkitReadsThem) {
  const std::string good = document(kScript);
  // Places the given XML in a sizer item just ahead of the password button, so the nesting counts
  // inside a dialog that is otherwise valid.
  auto insideDialog = [&](const std::string& inner) {
    std::string doc = good;
    const size_t at = doc.find("<object class=\"sizeritem\"><object class=\"wxButton\" name=\"pwButton\">");
    return doc.insert(at, "<object class=\"sizeritem\">" + inner + "</object>\n");
  };
  std::string deepElements, deepPanels, panelsEnd;
  for (int i = 0; i < 30000; ++i) deepElements += "<a>";
  for (int i = 0; i < 30000; ++i) deepElements += "</a>";
  // Each round opens three objects, a panel, a sizer and a sizer item, so 1,000 panels make 3,000
  // levels.
  for (int i = 0; i < 1000; ++i) {
    deepPanels += "<object class=\"wxPanel\"><object class=\"wxBoxSizer\"><object class=\"sizeritem\">";
    panelsEnd += "</object></object></object>";
  }
  // Three entities of 30 levels each: shallow as written, 90 deep as read.
  std::string level30, close30;
  for (int i = 0; i < 30; ++i) level30 += "<a>", close30 += "</a>";
  // Each entity wraps the one before: d0 expands to 30 levels, d1 to 30 + 30 = 60 and d2 to 60 +
  // 30 = 90. A depth check on the unexpanded text would miss this; the check has to count what the
  // parser produces.
  std::string entities = "<?xml version=\"1.0\"?>\n<!DOCTYPE resource [\n<!ENTITY d0 \"" + level30 + close30 +
                               "\">\n<!ENTITY d1 \"" + level30 + "&d0;" + close30 + "\">\n<!ENTITY d2 \"" + level30 +
                               "&d1;" + close30 + "\">\n]>\n" + good.substr(good.find("<resource"));
  entities.insert(entities.find("</resource>"), "&d2;");
  std::string large = good;
  // The filler alone is as long as the bound, so together with the rest the document must exceed
  // it, while the dialog and script in it are unchanged.
  large.insert(large.find("<resource"), "<!--" + std::string(admin::kMaxDocumentBytes, '-') + "-->\n");

  struct Case {
    const char* what;
    std::string doc;
    const char* why;
    // False for the oversized document, which is refused by its size before a password is asked
    // for.
    bool asksPassword;
  } cases[] = {
      {"30,000 nested elements", std::string(good).insert(good.find("</resource>"), deepElements), "nest deeper", true},
      {"1,000 nested panels", insideDialog(deepPanels + "<object class=\"wxStaticText\"/>" + panelsEnd), "nest deeper", true},
      {"nested through entities", entities, "nest deeper", true},
      {"larger than the bound", large, "larger than", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines log;
    BusRecorder boxes({BUS_SHOW_MESSAGE});
    ModalSteps watch;
    bool shown = false;
    watch.add([&](wxDialog*) {
      shown = true;
      return int(wxID_CANCEL);
    });
    // An answer is queued only where a prompt is expected; one left over would make allAnswered
    // fail below.
    if (c.asksPassword) password();
    administer(seal(c.doc));
    EXPECT_FALSE(shown);
    EXPECT_FALSE(anyDialog());
    EXPECT_FALSE(ServerAdminController::running());
    EXPECT_TRUE(prompts.allAnswered());
    // Exactly one line, so neither the XML parser nor the resource loader added messages of its
    // own.
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    EXPECT_EQ(log.lines[0].level, wxLOG_Error);
    EXPECT_EQ(log.lines[0].function, "ServerAdminController");
    EXPECT_TRUE(log.has("serverAdmin refused the server's document: ")) << log.all();
    EXPECT_TRUE(log.has(c.why)) << log.all();
    ASSERT_TRUE(pumpUntil([&] { return boxes.size() == 1; }, 20000));
    EXPECT_EQ(S(boxes.at(0).payload<MessageBoxEvent>()->text), "The server's administration document cannot be shown.");
    EXPECT_EQ(boxes.at(0).payload<MessageBoxEvent>()->style, 516);
  }

  // As deep as the bound allows still shows.
  std::string deepest;
  // The resource element is itself one level, so one fewer element than the bound brings the depth
  // exactly to it.
  for (int i = 0; i < admin::kMaxDocumentDepth - 1; ++i) deepest += "<a>";
  for (int i = 0; i < admin::kMaxDocumentDepth - 1; ++i) deepest += "</a>";
  LogLines log;
  ModalSteps steps;
  steps.add([](wxDialog*) { return int(wxID_CANCEL); });
  password();
  EXPECT_TRUE(administer(seal(std::string(good).insert(good.find("</resource>"), deepest)), steps));
  EXPECT_TRUE(log.has("set up")) << log.all();
}

// The document is the server's: its pages and pictures reach no local file,
// neither while it loads nor while its dialog runs; afterwards the program's
// own local files are reachable again.
TEST_F(ServerAdmin, TheDocumentReachesNoLocalFile) {
  TempDir dir;
  const std::string page = dir.path + "/page.html", picture = dir.path + "/picture.png";
  std::ofstream(page) << "<html><body>LOCAL-SECRET</body></html>";
  // Saving a PNG needs its image handler, which another test in the same process may already have
  // registered.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  // The unusual size of 7 by 5 serves as the picture's mark: the test later recognises it by size
  // without comparing pixels.
  ASSERT_TRUE(wxImage(7, 5).SaveFile(U(picture), wxBITMAP_TYPE_PNG));
  // Two different ways to a local file: a file URL in the HTML window and a bare path for the
  // bitmap.
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.5.3.0">
  <object class="wxDialog" name="mainDialog">
    <object class="wxBoxSizer">
      <orient>wxVERTICAL</orient>
      <object class="sizeritem"><object class="wxHtmlWindow" name="page"><size>300,80</size><url>file://)" +
                          page + R"(</url></object></object>
      <object class="sizeritem"><object class="wxStaticBitmap" name="picture"><bitmap>)" + picture +
                          R"(</bitmap></object></object>
    </object>
  </object>
  <object class="script" name="script"><![CDATA[Log("set up")]]></object>
</resource>
)";
  LogLines log;
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    auto* html = control<wxHtmlWindow>(d, "page");
    auto* bitmap = control<wxStaticBitmap>(d, "picture");
    EXPECT_TRUE(html && bitmap);
    if (html) {
      EXPECT_EQ(S(html->ToText()).find("LOCAL-SECRET"), std::string::npos);
      // What a link in the page would do.
      html->LoadPage(U("file://" + page));
      EXPECT_EQ(S(html->ToText()).find("LOCAL-SECRET"), std::string::npos);
    }
    if (bitmap) {
      const wxBitmap shown = bitmap->GetBitmap();
      // A refused picture may leave no bitmap or a substitute, and both are fine; only a valid
      // bitmap of exactly 7 by 5 would mean that the file was read.
      EXPECT_FALSE(shown.IsOk() && shown.GetSize() == wxSize(7, 5));
    }
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(seal(doc), steps));
  EXPECT_TRUE(log.has("set up")) << log.all();
  // A restriction on file access that outlived the dialog would affect the whole program, so the
  // same URL must open once the run is over. The caller owns the returned file, hence the
  // unique_ptr.
  wxFileSystem files;
  std::unique_ptr<wxFSFile> after(files.OpenFile(U("file://" + page)));
  EXPECT_TRUE(after) << "the program's own local files are reachable again";
}

TEST_F(ServerAdmin, ControlsCallTheScriptAndCloseEndsTheRun) {
  LogLines log;
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    saveScreenshot("dialog-server-admin-controls", d);
    raise(control<wxButton>(d, "deepButton"), wxEVT_BUTTON);
    raise(control<wxCheckBox>(d, "check"), wxEVT_CHECKBOX, 1);
    raise(control<wxChoice>(d, "choice"), wxEVT_CHOICE, 1, "two");
    raise(control<wxRadioButton>(d, "radio"), wxEVT_RADIOBUTTON, 1);
    // The script has no function for text changes. Neither a call nor a failure is expected, and
    // the list of calls below has no entry for it.
    raise(control<wxTextCtrl>(d, "field"), wxEVT_TEXT);
    // The button has no XRC name, so it is found by its label among the children of the page.
    // Clicking it must not reach buttonClicked: the expected calls contain nothing between the
    // choice and the close button.
    wxWindow* nameless = nullptr;
    for (wxWindow* w = d->FindWindow(wxXmlResource::GetXRCID("generalPage")); w && !nameless;)
      for (wxWindow* c : w->GetChildren())
        if (c->GetLabel() == "Nameless") nameless = c;
    EXPECT_TRUE(nameless);
    if (nameless) raise(nameless, wxEVT_BUTTON);
    EXPECT_TRUE(d->IsModal()) << "a failing script function leaves the dialog open";
    // This time the script ends the modal run, through Close(true) in buttonClicked, where other
    // tests return wxID_CANCEL from the step.
    raise(control<wxButton>(d, "closeButton"), wxEVT_BUTTON);
    return 0;
  });
  password();
  EXPECT_TRUE(administer(seal(document(kScript)), steps));
  std::vector<std::string> calls;
  // Lines from the script's Log carry the function name "log", which separates them from the
  // controller's own messages.
  for (const auto& l : log.lines)
    if (l.function == "log") calls.push_back(l.text);
  // The handlers pass on the event's values: the int 1 arrives as true and the choice's string as
  // "two". The radio button is missing because its function throws before logging anything.
  EXPECT_EQ(calls, (std::vector<std::string>{"set up", "button deepButton", "check check true", "choice choice two",
                                             "button closeButton"}));
  const Line* radio = log.find("radioButtonClicked(radio) script failed, ");
  ASSERT_TRUE(radio) << log.all();
  EXPECT_EQ(radio->function, "handleRadioButtonClicked");
}

TEST_F(ServerAdmin, MissingFunctionsLogThePerHandlerLine) {
  LogLines log;
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    // The script in this document defines no functions at all, so each event fails at the lookup.
    // The dialog must stay modal through all four.
    raise(control<wxButton>(d, "deepButton"), wxEVT_BUTTON);
    raise(control<wxCheckBox>(d, "check"), wxEVT_CHECKBOX, 0);
    raise(control<wxChoice>(d, "choice"), wxEVT_CHOICE, 0, "one");
    raise(control<wxRadioButton>(d, "radio"), wxEVT_RADIOBUTTON, 1);
    EXPECT_TRUE(d->IsModal());
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(seal(document("var nothing = 0")), steps));
  // The wording differs by handler and is compared literally: buttonClicked has a space before its
  // bracket, and the check state appears as the number 0 rather than as false.
  for (const char* line : {"buttonClicked (deepButton) script failed, ", "checkClicked(check, 0) script failed, ",
                           "choiceSelected(choice, one) script failed, ", "radioButtonClicked(radio) script failed, "})
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
}

TEST_F(ServerAdmin, RequestsResponsesAndThePasswordChange) {
  LogLines log;
  BusRecorder bus({BUS_ADMIN_REQUEST, BUS_ADMIN_PASSWORD_REQUEST});
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    raise(control<wxButton>(d, "deepButton"), wxEVT_BUTTON);
    EXPECT_TRUE(LoopUntil([&] { return bus.size() == 1; }, 20000));
    respond("Quarry", "got");
    respond("dropped", "");                    // no callback: nothing is called
    respond("One", "gotWith", "ctx");
    respond("Two", "got", "ctx");              // one parameter, two arguments
    RemoteExecResponse garbage;
    // Encrypted with the right password, so decryption succeeds and the fault lies in the record:
    // three four-byte words and then three bytes, 15 in all. The explicit length keeps the
    // embedded zeros.
    garbage.data = seal(std::string("\xff\xff\xff\xff\x01\x00\x00\x00\x01\x00\x00\x00xyz", 15));
    busPost(BUS_REMOTE_EXEC_RESPONSE, garbage);
    // The failure comes from one of the responses posted after "Quarry" and "One", so both have
    // been handled by the time the wait ends.
    EXPECT_TRUE(LoopUntil([&] { return log.has("handleRemoteExecResponse script failed"); }, 20000)) << log.all();
    // The field still shows the first result: "Two" came with a context, `got` takes a single
    // parameter, and so its SetValue was not reached.
    EXPECT_EQ(control<wxTextCtrl>(d, "field")->GetValue(), "Quarry");

    // Too long: the script gets an error and nothing is sent.
    prompts.text("text", wxString(57, 'n'));
    raise(control<wxButton>(d, "pwButton"), wxEVT_BUTTON);
    EXPECT_TRUE(log.has("buttonClicked (pwButton) script failed, password too long")) << log.all();
    prompts.text("text", wxString("n\xc3\xa9w", wxConvUTF8));
    raise(control<wxButton>(d, "pwButton"), wxEVT_BUTTON);
    raise(control<wxButton>(d, "deepButton"), wxEVT_BUTTON);
    // One request from before, the password change and the new request make three. The rejected
    // password added none, which the exact list of ids below confirms.
    EXPECT_TRUE(LoopUntil([&] { return bus.size() == 3; }, 20000));
    // Encrypted with the old password after the change, so it must not reach `got`. It is posted
    // ahead of the next response, so waiting for "got New" covers it as well.
    respond("under the old key", "got");
    respond("New", "got", "", wxString("n\xc3\xa9w", wxConvUTF8));
    EXPECT_TRUE(LoopUntil([&] { return log.has("got New"); }, 20000));
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(seal(document(kScript)), steps));
  ASSERT_EQ(bus.ids(), (std::vector<int>{BUS_ADMIN_REQUEST, BUS_ADMIN_PASSWORD_REQUEST, BUS_ADMIN_REQUEST}));
  auto first = bus.at(0).payload<EncryptedRequest>();
  EXPECT_EQ(first->connectionId, 7u);
  // Requests and responses share one record layout, so the function that opens responses also
  // serves to read what the dialog sent.
  auto request = admin::openRemoteExecResponse(kPassword, first->data);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->first + "|" + request->callback + "|" + request->context, "get name|got|ctx");
  std::vector<uint8_t> change;
  // The change itself is encrypted under the old password, the one the server still holds at that
  // moment; only what follows uses the new one.
  ASSERT_TRUE(admin::adminDecipher(kPassword, bus.at(1).payload<EncryptedRequest>()->data, change));
  // Five bytes: n, two for the accented letter in UTF-8, w, and a terminating zero that is part of
  // the message. The length is given so that the zero takes part in the comparison.
  EXPECT_EQ(std::string(change.begin(), change.end()), std::string("n\xc3\xa9w\0", 5));
  auto second = admin::openRemoteExecResponse(wxString("n\xc3\xa9w", wxConvUTF8), bus.at(2).payload<EncryptedRequest>()->data);
  ASSERT_TRUE(second) << "the next request goes under the new password";
  EXPECT_EQ(second->first, "get name");

  std::vector<std::string> got;
  for (const auto& l : log.lines)
    if (l.text.rfind("got ", 0) == 0) got.push_back(l.text);
  // Missing from the list are "dropped" without a callback, "Two" with its surplus context, and
  // the response under the old password.
  EXPECT_EQ(got, (std::vector<std::string>{"got Quarry", "got One for ctx", "got New"}));
  EXPECT_TRUE(log.has("handleRemoteExecResponse script failed, ")) << log.all();

  // After the dialog a response has no handler: nothing is called.
  const size_t lines = log.lines.size();
  respond("late", "got");
  pumpPending();
  settleGui(100);
  EXPECT_EQ(log.lines.size(), lines) << log.all();
}

TEST_F(ServerAdmin, FileRuleAndPopupMenuInTheDialog) {
  TempDir dir;
  const std::string file = dir.path + "/upload.bin";
  std::ofstream(file, std::ios::binary) << std::string("\x00\xff", 2);
  LogLines log;
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    (void)d;
    // The path arrives from the server and the user has not picked it yet, so this read is refused
    // and the script logs empty data. The same response after the pick succeeds.
    respond(file, "readFile");
    EXPECT_TRUE(LoopUntil([&] { return log.has("data ["); }, 20000));
    prompts.text("open", U(file));
    respond("", "pick");
    EXPECT_TRUE(LoopUntil([&] { return log.has("picked "); }, 20000));
    respond(file, "readFile");
    // Waits for the start of the real content, because the refused read already left a "data ["
    // line that would end the wait too early.
    EXPECT_TRUE(LoopUntil([&] { return log.has("data [\\\\x00"); }, 20000));
    // The prompt answers with the item's numeric id, and the script gets back its XRC name,
    // "menuBackup".
    prompts.menu(wxXmlResource::GetXRCID("menuBackup"));
    respond("popup", "popup");
    // No answer is queued for this one: an unknown menu name must give an empty result without a
    // prompt.
    respond("nosuchmenu", "popup");
    EXPECT_TRUE(LoopUntil([&] { return log.has("menu []"); }, 20000));
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(seal(document(kScript)), steps));
  std::vector<std::string> seen;
  for (const auto& l : log.lines)
    if (l.function == "log" || l.level == wxLOG_Warning) seen.push_back(l.text);
  // The exact order matters here: the refusal is logged before the script's empty result, and the
  // file's contents appear only after the pick.
  EXPECT_EQ(seen, (std::vector<std::string>{"set up", "GetFileData refused a file the user did not pick in this dialog",
                                            "data []", "picked " + file, "data [\\\\x00\\\\xff]", "menu [menuBackup]",
                                            "menu []"}));
}

TEST_F(ServerAdmin, HostileScriptsEndAsLimitErrors) {
  LogLines log;
  password();
  // The loop is in the script's top level, so the limit strikes during setup and the dialog is not
  // shown.
  administer(seal(document("while (true) { }")));
  const Line* setup = log.find("scriptDialogSetup caught script exception ");
  ASSERT_TRUE(setup) << log.all();
  EXPECT_FALSE(anyDialog());

  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    // The first callback is a piece of script and not a function name: the callback text is
    // evaluated, so a response can carry code. The other two name functions that run into call
    // depth and string size.
    for (const char* callback : {"while (true) { }", "deep", "huge"}) {
      SCOPED_TRACE(callback);
      // From the second round on, the search for the failure line would succeed at once on an
      // earlier one, so the wait looks for new lines. The total of three is checked at the end.
      const size_t before = log.lines.size();
      respond("x", callback);
      EXPECT_TRUE(LoopUntil([&] { return log.lines.size() > before; }, 60000));
      EXPECT_TRUE(log.has("handleRemoteExecResponse script failed, ")) << log.all();
    }
    // Still answering: the next response reaches the script.
    respond("after", "got");
    EXPECT_TRUE(LoopUntil([&] { return log.has("got after"); }, 20000));
    EXPECT_TRUE(d->IsModal());
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(seal(document(kScript)), steps));
  size_t failures = 0;
  for (const auto& l : log.lines)
    if (l.text.rfind("handleRemoteExecResponse script failed, ", 0) == 0) ++failures;
  EXPECT_EQ(failures, 3u) << log.all();
}

// A loop on each kind of host function, run as a server's callback: each is
// stopped by the entry's budget, host time included; what one entry writes
// to the log and the boxes and prompts put before the user stay bounded, and
// the dialog goes on answering.
TEST_F(ServerAdmin, HostCallLoopsAreStoppedAndBounded) {
  using Run = AdminScriptRun;
  LogLines log;
  BusRecorder boxes({BUS_SHOW_MESSAGE});
  script::Limits limits;
  // One second per script entry keeps the many endless loops below short in total.
  limits.maxSeconds = 1;
  // Doubling from one character reaches 1,048,576 bytes after 20 rounds, so building the text
  // costs little of the entry's budget.
  const std::string mib = "var s = \"x\"\nwhile (s.size() < 1048576) { s += s }\n";
  // `body` becomes the body of an anonymous function sent as the callback. `ends` is the text
  // expected in the failure; the last case throws on its own rather than hitting a limit and so
  // overrides it.
  struct Case {
    const char* name;
    std::string body;
    const char* prompt = nullptr;  // the kind of prompt the loop shows
    const char* ends = " limit of ";  // in the failure's line
  };
  const Case cases[] = {
      {"Log of 1 MiB", mib + "while (true) { Log(s) }"},
      {"LogError of 1 MiB", mib + "while (true) { LogError(s) }"},
      {"print of 1 MiB", mib + "while (true) { print(s) }"},
      {"refused file", "while (true) { GetFileSize(\"/etc/hostname\") }"},
      {"Append", "var c = Choice(\"choice\")\nwhile (true) { Append(c, wxString(\"item\")) }"},
      {"controls", "while (true) { TextCtrl(\"field\").SetValue(\"v\"); CheckBox(\"check\").IsChecked() }"},
      {"texts", "while (true) { StdString(wxString(\"abc\")); SubStr(\"abc\", 1, 1); GetAdminPassword() }"},
      {"boxes", "while (true) { ErrorMsgBox(\"error box\"); InfoMsgBox(\"info box\") }"},
      {"questions", "while (true) { YesNoMsgBox(\"sure?\") }", "yesNo"},
      {"text input", "while (true) { GetTextInput(\"name?\", \"d\") }", "text"},
      {"file picker", "while (true) { SelectFileForOpen(\"*\") }", "open"},
      {"popup menu", "while (true) { ShowPopupMenu(\"popup\") }", "menu"},
      {"requests", "while (true) { RemoteExec(\"get name\", \"\", \"ctx\") }"},
      {"an error of 1 MiB", mib + "throw(s)", nullptr, "Uncaught exception: xxx"},
  };
  // Counts failure lines since the start of the test. The log only grows, so a higher number than
  // before means that the current loop has ended.
  auto failures = [&] {
    size_t n = 0;
    for (const auto& l : log.lines)
      if (l.text.rfind("handleRemoteExecResponse script failed, ", 0) == 0) ++n;
    return n;
  };
  ModalSteps steps;
  steps.add([&](wxDialog* d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The user works a control: a new row of prompts begins.
      raise(control<wxCheckBox>(d, "check"), wxEVT_CHECKBOX, 1);
      const size_t seenBefore = prompts.seen.size();
      if (c.prompt)
        for (unsigned i = 0; i < Run::kPromptsInARow; ++i) {
          if (std::string(c.prompt) == "menu")
            prompts.menu(wxID_NONE);
          else if (std::string(c.prompt) == "yesNo")
            prompts.button("yesNo", wxNO);
          else
            prompts.text(c.prompt, std::nullopt);
        }
      const size_t boxesBefore = boxes.size();
      const size_t before = failures();
      const size_t first = log.lines.size();
      respond("x", "fun(out) {\n" + c.body + "\n}");
      // If a loop is not stopped in time, the step reports it and closes the dialog, since the
      // remaining cases would wait behind the same script.
      if (!LoopUntil([&] { return failures() > before; }, 60000)) {
        ADD_FAILURE() << "not stopped";
        return int(wxID_CANCEL);
      }
      // The failure is logged last, after whatever the loop wrote. The reference is into the
      // vector and holds because nothing logs while it is used.
      const Line& failure = log.lines.back();
      EXPECT_NE(failure.text.find(c.ends), std::string::npos) << failure.text.substr(0, 200);
      // In the last case the exception's own text is 1 MiB long and must be cut too; the extra 200
      // bytes leave room for what is put around it.
      EXPECT_LE(failure.text.size(), Run::kLogLineBytes + 200);
      size_t lines = 0, bytes = 0;
      // Stops one short of the end, leaving out the failure line, which has its own check above.
      for (size_t i = first; i + 1 < log.lines.size(); ++i) {
        ++lines;
        bytes += log.lines[i].text.size();
        EXPECT_LE(log.lines[i].text.size(), Run::kLogLineBytes + 40);
      }
      EXPECT_LE(lines, Run::kLogLinesPerEntry);
      // The line that crosses the byte budget may still be written, so the total can exceed it by
      // one line of full length plus its small addition.
      EXPECT_LE(bytes, Run::kLogBytesPerEntry + Run::kLogLineBytes + 40);
      EXPECT_TRUE(prompts.allAnswered());
      EXPECT_LE(prompts.seen.size() - seenBefore, size_t(Run::kPromptsInARow));
      // Boxes come over the bus, so pending ones are delivered before they are counted.
      pumpPending();
      EXPECT_LE(boxes.size() - boxesBefore, size_t(Run::kPromptsInARow));
    }
    // A wait for the user longer than the budget is not the script's.
    prompts.button("yesNo", wxYES, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    // Starts a new row of prompts, so the question is shown whatever the cases before have used
    // up.
    raise(control<wxCheckBox>(d, "check"), wxEVT_CHECKBOX, 1);
    respond("x", "fun(out) { Log(\"answered \" + to_string(YesNoMsgBox(\"slow?\"))) }");
    EXPECT_TRUE(LoopUntil([&] { return log.has("answered true"); }, 60000));
    respond("after", "got");
    EXPECT_TRUE(LoopUntil([&] { return log.has("got after"); }, 20000));
    EXPECT_TRUE(d->IsModal());
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(seal(document(kScript)), steps, "Hub One", limits));
  // One failure per case and no more; the slow question and the last response must not add one.
  // The dump is cut to 4,000 characters, as this log is large.
  EXPECT_EQ(failures(), std::size(cases)) << log.all().substr(0, 4000);
  // What each flood left out is counted, in one line each.
  const Line* logged = log.find("more lines like: ");
  ASSERT_TRUE(logged);
  // The summary must begin the line, so that it is not mistaken for script text that happens to
  // contain the same words.
  EXPECT_EQ(logged->text.rfind("Left out ", 0), 0u);
  const Line* shown = log.find("more boxes and prompts like: ");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->text.find("box"), std::string::npos) << shown->text;
}

TEST_F(ServerAdmin, ASecondDocumentWhileOneRunsIsDropped) {
  LogLines log;
  const std::vector<uint8_t> doc = seal(document(kScript));
  ModalSteps steps;
  steps.add([&](wxDialog*) {
    // The step runs inside the modal loop of the first document, so the second controller is
    // constructed while the first is still on the stack.
    EXPECT_TRUE(ServerAdminController::running());
    administer(doc);  // no password prompt queued: none may be shown
    return int(wxID_CANCEL);
  });
  password();
  EXPECT_TRUE(administer(doc, steps));
  EXPECT_TRUE(log.has("arrived while an administration dialog is open; dropped")) << log.all();
  // The one password queued went to the first document. Had the second asked as well, it would
  // have found no answer waiting.
  EXPECT_TRUE(prompts.allAnswered());
  // The dropped document must not disturb the running flag, and the first run clears it when it
  // ends.
  EXPECT_FALSE(ServerAdminController::running());
}

}  // namespace
}  // namespace tw::test
