// The interrupt watch: turns the first SIGINT or SIGTERM into a cancellation of the run.
//
// Thread-safety: call watchInterrupt once, from the main thread.
#pragma once

#include "lib/context.h"
#include "lib/error.h"

namespace ruva::cmd {

// Returns a fresh run context and starts the watcher. From now on the first SIGINT or SIGTERM
// gives both signals back the dispositions they had before, writes the notice to standard error
// and cancels the context; any further one acts as those dispositions say (normally: the process
// ends by the signal). Until this is called the signals keep the dispositions the process started
// with. Fails when the watcher cannot be started; the signals then keep their dispositions.
Result<Context::Ptr> watchInterrupt();

}  // namespace ruva::cmd
