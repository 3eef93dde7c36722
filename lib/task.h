// Starting tasks on threads of their own, with a thread that cannot be started (too many threads,
// no address space for its stack) reported as an error value rather than thrown.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "lib/error.h"

namespace ruva {

// Starts fn on a new thread that nobody joins. The error reads "start WHAT: REASON".
Status Go(std::string_view what, std::function<void()> fn);

// Starts fn on a new thread for the caller to join.
Result<std::thread> Start(std::string_view what, std::function<void()> fn);

}  // namespace ruva
