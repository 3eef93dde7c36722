#include "store/store.h"

namespace ruva::store {

struct Store::Impl {};
struct Writer::Impl {};

namespace {
std::unexpected<Error> notYet() { return Unexpected("store: not implemented yet"); }
}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;
Result<std::unique_ptr<Store>> Store::Open(const std::string&, const std::string&, const std::string&) {
  return notYet();
}
Status Store::Close() { return notYet(); }
Status Store::RecordModel(const std::string&, int64_t, double, double, int64_t) { return notYet(); }
Result<ResumeSet> Store::Done() { return notYet(); }
Result<CatalogueMap> Store::TolmarIDs(const std::string&) { return notYet(); }
Result<std::unique_ptr<Writer>> Store::NewWriter(const Context::Ptr&) { return notYet(); }

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;
Status Writer::AppendEmbedding(std::string_view, double, std::span<const float>) { return notYet(); }
Status Writer::AppendDetection(std::string_view, double, std::string_view, float) { return notYet(); }
Status Writer::Flush() { return notYet(); }
Status Writer::Close() { return notYet(); }

Ledger::Ledger(Store& st, Writer& w) : st_(&st), w_(&w) {}
void Ledger::Add(const FileRow& row) { pending_.push_back(row); }
Status Ledger::Commit() { return notYet(); }
Status Ledger::mark() { return notYet(); }

}  // namespace ruva::store
