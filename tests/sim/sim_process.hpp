#pragma once
// Moved to the shared test-support library; include "sim_process.hpp" from there.
#include "../support/sim_process.hpp"
