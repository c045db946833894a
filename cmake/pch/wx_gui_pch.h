// The wxBase headers plus the window classes the product's dialogs and
// windows parse; for the libraries that link the window base.
#pragma once

#include "wx_base_pch.h"

#include <wx/wx.h>
#include <wx/xrc/xmlres.h>
