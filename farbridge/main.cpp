#include "farbridge/cui_app.h"

wxIMPLEMENT_APP(CuiApp);
