// Queries that verify a finished output database; each must count 0. Used by the tests of the
// store and of the command.
#pragma once

#include <array>
#include <string_view>

namespace ruva::store {

struct Invariant {
  std::string_view name;
  std::string_view countSQL;
};

inline constexpr std::array<Invariant, 6> kInvariants{{
    {"window starts off the grid",
     "SELECT count(*) FROM embedding, embedding_model WHERE start_s % hop_s != 0"},
    {"embedding rows stored twice",
     "SELECT count(*) FROM (SELECT xxh64_hash, start_s FROM embedding GROUP BY ALL HAVING count(*) > 1)"},
    {"detection rows stored twice",
     "SELECT count(*) FROM (SELECT xxh64_hash, start_s, label FROM detection GROUP BY ALL HAVING count(*) > 1)"},
    {"embedding rows without a file row",
     "SELECT count(*) FROM embedding WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file)"},
    {"detection rows without a file row",
     "SELECT count(*) FROM detection WHERE xxh64_hash NOT IN (SELECT xxh64_hash FROM file)"},
    {"file rows whose segments differ from their embedding rows",
     "SELECT count(*) FROM file f WHERE segments != "
     "(SELECT count(*) FROM embedding e WHERE e.xxh64_hash = f.xxh64_hash)"},
}};

}  // namespace ruva::store
