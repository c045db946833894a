#pragma once
#include <wx/bitmap.h>
#include <wx/iconbndl.h>

namespace netknot {

// The program's own picture: a blue globe with a gateway dot, drawn at the
// size asked for.
wxBitmap MakeAppBitmap(int size);
wxIconBundle MakeAppIcons();

}  // namespace netknot
