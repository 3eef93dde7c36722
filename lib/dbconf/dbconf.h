// Default database settings taken from the environment.
#pragma once

#include <string>

namespace ruva::dbconf {

// TOLMAR_MEMORY_LIMIT exactly as set, or "4GB" when it is unset or empty. Reads the environment,
// so call it before other threads may change it.
std::string MemoryLimit();

}  // namespace ruva::dbconf
