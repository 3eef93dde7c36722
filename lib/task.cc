/*
 * Turns the exceptions thrown while a std::thread is created into error values; Go builds on Start
 * and gives up the handle.
 */
#include "lib/task.h"

#include <new>
#include <system_error>
#include <utility>

namespace ruva {

Result<std::thread> Start(std::string_view what, std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Unexpected("start {}: {}", what, ErrnoError(e.code().value()).message());
  } catch (const std::bad_alloc&) {
    return Unexpected("start {}: out of memory", what);
  }
}

Status Go(std::string_view what, std::function<void()> fn) {
  auto t = Start(what, std::move(fn));
  if (!t) return Unexpected(t.error());
  // Destroying a thread object that is still joinable would call std::terminate.
  t->detach();
  return Ok();
}

}  // namespace ruva
