#include "gui/clipboard.h"

#include <wx/clipbrd.h>

namespace tw {

bool WxClipboard::open() { return wxTheClipboard->Open(); }

void WxClipboard::setText(const wxString& text) { wxTheClipboard->SetData(new wxTextDataObject(text)); }

void WxClipboard::close() { wxTheClipboard->Close(); }

}  // namespace tw
