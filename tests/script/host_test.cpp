// The host side: registration, casts, refusals, errors and re-entry.
#include "script/engine.h"
#include "tests/script/fake_admin.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw::script {
namespace {

struct A { virtual ~A() = default; int a = 1; };
struct B { virtual ~B() = default; int b = 2; };
struct C : A, B { int c = 3; };
struct D : C { int d = 4; };

struct HostFixture : ::testing::Test {
  Engine e;
  std::vector<std::string> calls;
  void SetUp() override {
    e.addType<A>("A");
    e.addType<B>("B");
    e.addType<C>("C");
    e.addType<D>("D");
    e.addBase<A, C>();
    e.addBase<B, C>();
    e.addBase<C, D>();
    e.addFunction("readB", [this](B* b) { calls.push_back("readB"); return b->b; });
    e.addFunction("readA", [this](A* a) { calls.push_back("readA"); return a->a; });
    e.addFunction("readD", [this](D* d) { calls.push_back("readD"); return d->d; });
    e.addFunction("maybe", [](Nullable<A> a) { return a ? std::string("object") : std::string("null"); });
    e.addFunction("wide", [](uint64_t v) { return v; });
    e.addFunction("fail", []() -> int { throw std::runtime_error("host failed"); });
  }
  Value run(const std::string& s) { return e.evaluate(s, "host"); }
  std::string errorOf(const std::string& s) {
    try { run(s); } catch (const ScriptError& err) { return std::string(kindName(err.kind())) + ": " + err.message(); }
    return "no error";
  }
};

TEST_F(HostFixture, UpcastsFindTheRightSubobjectAndFollowChains) {
  D d;
  d.b = 22;
  e.setGlobal("d", Value::host(&d));
  e.setGlobal("c", Value::host<C>(&d));
  EXPECT_EQ(run("readB(d)").asInt(), 22);  // D -> C -> B, second base of C
  EXPECT_EQ(run("d.readA()").asInt(), 1);
  EXPECT_EQ(run("type_name(d)").asString(), "D");
}

TEST_F(HostFixture, DowncastIsCheckedAtRunTime) {
  D d;
  C plainC;
  e.setGlobal("asC", Value::host<C>(&d));
  e.setGlobal("realC", Value::host<C>(&plainC));
  EXPECT_EQ(run("readD(asC)").asInt(), 4);
  calls.clear();
  EXPECT_NE(errorOf("readD(realC)").find("dispatch"), std::string::npos);
  EXPECT_TRUE(calls.empty());
}

TEST_F(HostFixture, WrongKindNullAndInvalidatedAreRefusedBeforeTheCall) {
  C c;
  Value held = Value::host(&c);
  e.setGlobal("c", held);
  e.setGlobal("nobody", Value::null<B>());
  e.setGlobal("noA", Value::null<A>());
  e.setGlobal("text", Value::string("x"));
  EXPECT_EQ(errorOf("readB(text)").rfind("runtime: Error with function dispatch", 0), 0u);
  EXPECT_EQ(errorOf("readB(nobody)").rfind("runtime: Null object", 0), 0u);
  EXPECT_EQ(run("maybe(noA)").asString(), "null");
  EXPECT_EQ(run("maybe(c)").asString(), "object");
  invalidate(held);
  EXPECT_NE(errorOf("readB(c)").find("after it was deleted"), std::string::npos);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(run("try { readB(nobody) } catch (e) { e.what() }").asString().rfind("Null object", 0), 0u);
}

TEST_F(HostFixture, NumbersConvertInTheSecondPass) {
  EXPECT_EQ(run("wide(-1)").type, Type::ULong);
  EXPECT_EQ(uint64_t(run("wide(-1)").asInt()), UINT64_MAX);
  EXPECT_EQ(run("wide(2.0)").asInt(), 2);
}

TEST_F(HostFixture, HostExceptionsReachCatchWithWhat) {
  EXPECT_EQ(run("try { fail() } catch (e) { \"caught: \" + e.what() }").asString(), "caught: host failed");
  try {
    run("\n  fail()");
    FAIL();
  } catch (const ScriptError& err) {
    EXPECT_EQ(err.kind(), ScriptError::Kind::Host);
    EXPECT_EQ(err.line(), 2);
    EXPECT_EQ(err.column(), 3);
    EXPECT_EQ(std::string(err.what()), "host failed at host:2:3");
  }
}

TEST_F(HostFixture, ReentryThroughAHostFunctionSharesTheCallDepth) {
  Limits l;
  l.maxCallDepth = 50;
  Engine small(l);
  small.addFunction("again", [&small](int32_t n) { return small.call("down", {Value::i32(n)}); });
  small.evaluate("def down(n) { if (n == 0) { return 0 } again(n - 1) + 1 }", "r");
  EXPECT_EQ(small.call("down", {Value::i32(10)}).asInt(), 10);
  try {
    small.call("down", {Value::i32(100)});
    FAIL();
  } catch (const ScriptError& err) {
    EXPECT_EQ(err.kind(), ScriptError::Kind::Limit);
  }
  EXPECT_EQ(small.call("down", {Value::i32(3)}).asInt(), 3);  // usable afterwards
}

TEST_F(HostFixture, FindFunctionResolvesIdentifiersOnly) {
  run("def onSaved(x) { x + 1 }\nglobal counter = 0");
  ASSERT_TRUE(e.findFunction("onSaved"));
  EXPECT_EQ(e.call(*e.findFunction("onSaved"), {Value::i32(1)}).asInt(), 2);
  EXPECT_FALSE(e.findFunction("counter = 5"));
  EXPECT_FALSE(e.findFunction("onSaved(1)"));
  EXPECT_FALSE(e.findFunction("missing"));
  EXPECT_EQ(run("counter").asInt(), 0);
}

TEST_F(HostFixture, MisuseFromAnotherThreadIsALogicError) {
  bool threw = false;
  std::thread t([&] {
    try { e.evaluate("1", "t"); } catch (const std::logic_error&) { threw = true; }
  });
  t.join();
  EXPECT_TRUE(threw);
}

// The administration interface over fake controls.
struct AdminFixture : ::testing::Test {
  Engine e;
  fakewx::AdminHost h;
  fakewx::wxChoice* choice;
  fakewx::wxSimplebook* book;
  fakewx::wxCheckBox* check;
  fakewx::wxComboBox* combo;
  fakewx::wxTextCtrl* text;
  fakewx::wxRadioButton* radio;
  fakewx::wxButton* button;
  void SetUp() override {
    choice = h.add<fakewx::wxChoice>("choice");
    choice->items = {"a", "b", "c"};
    book = h.add<fakewx::wxSimplebook>("book");
    check = h.add<fakewx::wxCheckBox>("check");
    combo = h.add<fakewx::wxComboBox>("combo");
    text = h.add<fakewx::wxTextCtrl>("text", "Label Of Text");
    radio = h.add<fakewx::wxRadioButton>("radio");
    button = h.add<fakewx::wxButton>("button");
    fakewx::registerAdmin(e, h);
  }
  Value run(const std::string& s) { return e.evaluate(s, "admin"); }
};

TEST_F(AdminFixture, OverloadsDispatchByTheObjectsType) {
  run("Choice(\"choice\").SetSelection(2)\nBook(\"book\").SetSelection(SizeT(3))");
  EXPECT_EQ(choice->selection, 2);
  EXPECT_EQ(book->page, 3);
  EXPECT_EQ(run("Choice(\"choice\").GetSelection()").asInt(), 2);
  run("CheckBox(\"check\").SetValue(true)\nComboBox(\"combo\").SetValue(\"cv\")\n"
      "RadioButton(\"radio\").SetValue(true)\nTextCtrl(\"text\").SetValue(\"tv\")");
  EXPECT_TRUE(check->checked);
  EXPECT_EQ(combo->text, "cv");
  EXPECT_TRUE(radio->value);
  EXPECT_EQ(text->text, "tv");
  EXPECT_EQ(run("StdString(TextCtrl(\"text\").GetValue()) + StdString(ComboBox(\"combo\").GetValue())").asString(), "tvcv");
  EXPECT_TRUE(run("RadioButton(\"radio\").GetValue()").asBool());
  EXPECT_TRUE(run("CheckBox(\"check\").IsChecked()").asBool());
}

TEST_F(AdminFixture, UpcastsAcrossSeveralBasesAndChains) {
  run("ComboBox(\"combo\").Append(\"x\")\nComboBox(\"combo\").SetStringSelection(\"x\")\n"
      "Choice(\"choice\").SetStringSelection(\"b\")");
  EXPECT_EQ(combo->items, std::vector<std::string>{"x"});
  EXPECT_EQ(combo->selection, 0);
  EXPECT_EQ(choice->selection, 1);
  // wxTextCtrl -> wxControl -> wxWindow -> wxWindowBase: more than one registered pair.
  EXPECT_FALSE(run("TextCtrl(\"text\").Enable(false)").asBool() == false && text->enabled);
  EXPECT_FALSE(text->enabled);
  run("ComboBox(\"combo\").Clear()");
  EXPECT_TRUE(combo->items.empty());
  run("GetControl(\"mainDialog\").Close(true)");
  EXPECT_TRUE(h.dialog.closed);
}

TEST_F(AdminFixture, LookupsByNameThenLabelAndTypedNulls) {
  EXPECT_EQ(run("type_name(GetControl(\"Label Of Text\"))").asString(), "wxWindow");
  EXPECT_TRUE(run("is_var_null(CheckBox(\"text\"))").asBool());
  try {
    run("CheckBox(\"text\").IsChecked()");
    FAIL();
  } catch (const ScriptError& err) {
    EXPECT_EQ(err.kind(), ScriptError::Kind::Runtime);
    EXPECT_NE(err.message().find("Null object"), std::string::npos);
  }
}

TEST_F(AdminFixture, RegistrationsByNameAndArity) {
  // Every registered name with its arity; a missing one fails to dispatch.
  const char* script = R"(
    Button("button").SetLabel("go")
    RemoteExec("a"); RemoteExec("b", "cb"); RemoteExec("c", "cb", "ctx")
    Log("l %s"); LogError("e"); ErrorMsgBox("m1"); InfoMsgBox("m2")
    var yes = YesNoMsgBox("q")
    var t = GetTextInput("msg", "dflt")
    SelectFileForSave("f.txt", "*.txt"); SelectFileForOpen("*.txt"); ShowPopupMenu("menu")
    AppendFile("p", "414"); DeleteFile("p")
    var sz = GetFileSize("p"); var data = GetFileData("p")
    SetAdminPassword("new")
    [t, GetAdminPassword(), GetClientVersion(), to_string(isMR3040()), SubStr("abc", 1, 10), RemoveCRLFAndTrim("  a\r\nb  "), to_string(wxStringLen(wxString("abc"))), to_string(yes), to_string(sz), data]
  )";
  EXPECT_EQ(e.toString(run(script)), "[dflt, new, 5.1.4, false, bc, ab, 3, true, 0, ]");
  EXPECT_EQ(button->label, "go");
  const std::vector<std::string> expected = {
      "RemoteExec(\"a\")", "RemoteExec(\"b\", \"cb\")", "RemoteExec(\"c\", \"cb\", \"ctx\")",
      "Log(\"l %s\")", "LogError(\"e\")", "ErrorMsgBox(\"m1\")", "InfoMsgBox(\"m2\")",
      "YesNoMsgBox(\"q\")", "GetTextInput(\"msg\")", "SelectFileForSave(\"f.txt\")",
      "SelectFileForOpen(\"*.txt\")", "ShowPopupMenu(\"menu\")", "AppendFile(\"p\", \"414\")",
      "DeleteFile(\"p\")", "SetAdminPassword"};
  EXPECT_EQ(h.calls, expected);
  EXPECT_THROW(run("SubStr(\"abc\", 4, 1)"), ScriptError);
  EXPECT_THROW(run("RemoteExec(\"a\", \"b\", \"c\", \"d\")"), ScriptError);
}

TEST_F(AdminFixture, TokenizerIsUnusableAfterDelete) {
  Value v = run(R"(
    var t = StringTokenizer("a,,b", ",")
    var out = []
    while (t.HasMoreTokens()) { out.push_back(StdString(t.GetNextToken())) }
    DeleteStringTokenizer(t)
    out
  )");
  EXPECT_EQ(e.toString(v), "[a, , b]");
  EXPECT_THROW(run("t.HasMoreTokens()"), ScriptError);
}

}  // namespace
}  // namespace tw::script

namespace tw::script {
namespace {

// The contract with the servers' scripts: every registration of the
// administration interface under its exact name with its parameter types.
TEST(AdminContract, RegistrationsMatchTheTable) {
  Engine e;
  fakewx::AdminHost h;
  fakewx::registerAdmin(e, h);
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> table = {
      {"GetControl", {{"string"}}},
      {"CheckBox", {{"string"}}},
      {"ComboBox", {{"string"}}},
      {"RadioButton", {{"string"}}},
      {"Button", {{"string"}}},
      {"Choice", {{"string"}}},
      {"TextCtrl", {{"string"}}},
      {"Book", {{"string"}}},
      {"Append", {{"wxItemContainer", "wxString"}}},
      {"SetStringSelection", {{"wxItemContainerImmutable", "wxString"}}},
      {"SetLabel", {{"wxButton", "string"}}},
      {"SizeT", {{"long long"}}},
      {"wxString", {{"string"}}},
      {"StdString", {{"wxString"}}},
      {"wxStringLen", {{"wxString"}}},
      {"SubStr", {{"string", "int", "int"}}},
      {"RemoveCRLFAndTrim", {{"string"}}},
      {"StringTokenizer", {{"string", "string"}}},
      {"HasMoreTokens", {{"wxStringTokenizer"}}},
      {"GetNextToken", {{"wxStringTokenizer"}}},
      {"DeleteStringTokenizer", {{"Value"}}},
      {"Log", {{"string"}}},
      {"LogError", {{"string"}}},
      {"ErrorMsgBox", {{"string"}}},
      {"InfoMsgBox", {{"string"}}},
      {"YesNoMsgBox", {{"string"}}},
      {"GetTextInput", {{"string", "string"}}},
      {"SelectFileForSave", {{"string", "string"}}},
      {"SelectFileForOpen", {{"string"}}},
      {"ShowPopupMenu", {{"string"}}},
      {"GetFileSize", {{"string"}}},
      {"GetFileData", {{"string"}}},
      {"AppendFile", {{"string", "string"}}},
      {"DeleteFile", {{"string"}}},
      {"RemoteExec", {{"string"}, {"string", "string"}, {"string", "string", "string"}}},
      {"GetAdminPassword", {{}}},
      {"SetAdminPassword", {{"string"}}},
      {"GetClientVersion", {{}}},
      {"isMR3040", {{}}},
      {"SetSelection", {{"wxChoice", "int"}, {"wxBookCtrlBase", "unsigned long long"}}},
      {"GetSelection", {{"wxChoice"}}},
      {"IsChecked", {{"wxCheckBoxBase"}}},
      {"SetValue", {{"wxCheckBox", "bool"}, {"wxComboBox", "wxString"}, {"wxRadioButton", "bool"}, {"wxTextCtrlBase", "wxString"}}},
      {"Enable", {{"wxWindowBase", "bool"}}},
      {"Close", {{"wxWindowBase", "bool"}}},
      {"Clear", {{"wxComboBox"}}},
      {"GetValue", {{"wxComboBox"}, {"wxRadioButton"}, {"wxTextCtrl"}}},
  };
  size_t registrations = 0;
  for (const auto& [name, sigs] : table) {
    SCOPED_TRACE(name);
    auto got = e.overloads(name);
    // Clear and the rest also name standard functions; look only at ours.
    std::vector<std::vector<std::string>> ours;
    for (auto& g : got)
      for (auto& s : sigs)
        if (g == s) ours.push_back(g);
    EXPECT_EQ(ours, sigs);
    registrations += sigs.size();
  }
  EXPECT_EQ(table.size(), 39u + 8u);  // 39 names of the client, 8 toolkit member names
  EXPECT_EQ(registrations, 55u);
}

}  // namespace
}  // namespace tw::script
