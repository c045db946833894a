#pragma once
// The system clipboard as the log viewer uses it: open, put plain text,
// close. Tests use the fake, which can refuse to open.
#include <wx/string.h>

namespace tw {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual bool open() = 0;
  virtual void setText(const wxString& text) = 0;
  virtual void close() = 0;
};

// The toolkit's clipboard.
class WxClipboard : public Clipboard {
 public:
  bool open() override;
  void setText(const wxString& text) override;
  void close() override;
};

class FakeClipboard : public Clipboard {
 public:
  bool open() override { return opens; }
  void setText(const wxString& t) override { text = t; ++sets; }
  void close() override {}
  bool opens = true;
  wxString text;
  int sets = 0;
};

}  // namespace tw
