#pragma once
#include <wx/bitmap.h>
#include <wx/iconbndl.h>

namespace farbridge {

// farbridge's own picture: an arch bridge over two piers, drawn at the size asked for.
wxBitmap MakeAppBitmap(int size);
wxIconBundle MakeAppIcons();

}  // namespace farbridge
