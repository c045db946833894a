#pragma once
// The program message block as the bridge uses it: the server link's own.
#include "link/message.h"
