#include "cmd/ruva/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/eprint.h"
#include "lib/error.h"
#include "lib/process.h"
#include "lib/task.h"

namespace ruva::cmd {

namespace {

// Written before the handler is installed, read by the handler: plain globals are enough.
int g_notify_fd = -1;
struct sigaction g_old_int;
struct sigaction g_old_term;
std::atomic<bool> g_fired{false};

void restoreDispositions() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
}

// Only async-signal-safe calls here. The dispositions go back inside the handler itself, so a
// second signal can never be caught by it after the first one was, however late the watcher
// thread runs. Two signals that enter the handler at the same time on two threads: the one that
// loses the exchange is the second, and is raised again under the restored disposition.
extern "C" void onSignal(int sig) {
  int saved = errno;
  restoreDispositions();
  if (!g_fired.exchange(true)) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(g_notify_fd, &b, 1);
    (void)n;
  } else {
    ::raise(sig);  // pending until this handler returns; then the restored action applies
  }
  errno = saved;
}

}  // namespace

Result<Context::Ptr> watchInterrupt() {
  Context::Ptr ctx = Context::WithCancel(Context::Background());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Without a pipe there is no orderly stop; the signals keep their start-up dispositions.
    Eprintf("interrupt watch: {}\n", ErrnoError(errno).message());
    return ctx;
  }
  g_notify_fd = fds[1];
  // Both old dispositions are saved before either signal can reach the handler.
  ::sigaction(SIGINT, nullptr, &g_old_int);
  ::sigaction(SIGTERM, nullptr, &g_old_term);
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // The pipe holds a first signal until the watcher reads it. The watcher is never joined.
  auto started = Go("interrupt watch", [ctx, rd = fds[0]] {
    unsigned char sig = 0;
    ssize_t n;
    do {
      n = ::read(rd, &sig, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    Eprintf("\n{}: committing current batch and stopping; signal again to abort\n",
            process::SignalDescription(sig));
    ctx->Cancel();
  });
  if (!started) {
    // Nobody would read the pipe: the signals go back to what they were.
    restoreDispositions();
    g_notify_fd = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return Unexpected(started.error());
  }
  return ctx;
}

}  // namespace ruva::cmd
