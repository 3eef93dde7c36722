// Standard-error lines: each formatted whole and written with a single write(2), so lines of
// concurrent tasks never mix within a line. No lock is shared between writers.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace ruva {

// Writes s to standard error with as few write(2) calls as the kernel allows (one for any line of
// ordinary length). Errors are ignored: there is nowhere left to report them.
void WriteStderr(std::string_view s);

template <typename... Args>
void Eprintf(fmt::format_string<Args...> f, Args&&... args) {
  WriteStderr(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ruva
