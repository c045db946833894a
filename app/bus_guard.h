#pragma once
// The guard lives with the bus so the lookup services below the application
// core can post through it too.
#include "common/bus_guard.h"
