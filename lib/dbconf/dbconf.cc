/*
 * Reads the memory limit setting afresh from the environment on each call.
 */
#include "lib/dbconf/dbconf.h"

#include <cstdlib>

namespace ruva::dbconf {

std::string MemoryLimit() {
  const char* v = std::getenv("TOLMAR_MEMORY_LIMIT");
  if (v == nullptr || *v == '\0') return "4GB";
  return v;
}

}  // namespace ruva::dbconf
