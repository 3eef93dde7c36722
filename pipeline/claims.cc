/*
 * Lets one caller per content hash go ahead and remembers the path it came with, for owner to
 * report.
 */
#include "pipeline/internal.h"

namespace ruva::pipeline {

std::shared_ptr<claims> newClaims(std::shared_ptr<const store::ResumeSet> done) {
  return std::make_shared<claims>(std::move(done));
}

int claims::claim(const std::string& hash, const std::string& path) {
  // Files already in the database never wait for the lock.
  if (done_ && done_->contains(hash)) return claimDone;
  std::lock_guard lock(mu_);
  // Lookup and insertion share one lock, so two threads with equal hashes cannot both get
  // claimNew.
  if (taken_.contains(hash)) return claimTaken;
  taken_.emplace(hash, path);
  return claimNew;
}

std::string claims::owner(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto it = taken_.find(hash);
  return it == taken_.end() ? std::string() : it->second;
}

}  // namespace ruva::pipeline
