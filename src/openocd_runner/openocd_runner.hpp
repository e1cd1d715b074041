#pragma once

// The OpenOCD driver: where OpenOCD is, what to pass it, and one run of it in the background.
#include "openocd_runner/classify.hpp"
#include "openocd_runner/commands.hpp"
#include "openocd_runner/ocd_process.hpp"
#include "openocd_runner/toolchain.hpp"
