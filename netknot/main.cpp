#include "netknot/netknot_app.h"

wxIMPLEMENT_APP(CnetknotApp);
