#pragma once

// The operation engine: one device operation from request to result, below both front ends.
// It owns the operation table (names, titles, what each needs, its script), resolving the probe
// from the settings, the checks before OpenOCD starts, the run and its stop, judging the
// outcome, putting a read's dump in place and the notes after OpenOCD's lines. Front ends build
// a request, listen to the events and format them.
#include "engine/observer.hpp"
#include "engine/operations.hpp"
#include "engine/probe.hpp"
#include "engine/progress.hpp"
#include "engine/run.hpp"
#include "engine/stop.hpp"
