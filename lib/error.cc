/*
 * Builds and walks trees of immutable error nodes. Wrapping and joining make a new node that
 * points at the existing ones, so causes and members are shared rather than copied. Join and
 * detail::Format choose which kind of node to build, and Contains searches the result depth first.
 */
#include "lib/error.h"

#include <cstring>

namespace ruva {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), {}, {}})) {}

// The message is stored as given: the cause's text is in it only if the caller, as Format does,
// put it there.
Error Error::Wrapped(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), {}}));
}

Error Error::Joined(std::vector<Error> members) {
  std::string msg;
  std::vector<std::shared_ptr<const Node>> nodes;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) msg += '\n';
    msg += members[i].message();
    nodes.push_back(members[i].node_);
  }
  return Error(std::make_shared<const Node>(Node{std::move(msg), {}, std::move(nodes)}));
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::vector<Error> Error::members() const {
  std::vector<Error> out;
  for (const auto& n : node_->members) out.push_back(Error(n));
  return out;
}

// Compares whole messages, not substrings, so one line of a joined message is found through its
// member's node.
bool Error::Contains(std::string_view message) const {
  if (node_->message == message) return true;
  if (auto c = cause(); c && c->Contains(message)) return true;
  for (const auto& m : members())
    if (m.Contains(message)) return true;
  return false;
}

std::optional<Error> Join(const std::vector<std::optional<Error>>& errs) {
  std::vector<Error> present;
  for (const auto& e : errs)
    if (e) present.push_back(*e);
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) return present.front();
  return Error::Joined(std::move(present));
}

std::optional<Error> Join(std::initializer_list<std::optional<Error>> errs) {
  // The explicit vector selects the other overload; passing errs on as it is would call this one
  // for ever.
  return Join(std::vector<std::optional<Error>>(errs));
}

Error detail::Format(fmt::string_view f, fmt::format_args args, const Error* cause) {
  std::string msg = fmt::vformat(f, args);
  if (cause) return Error::Wrapped(std::move(msg), *cause);
  return Error(std::move(msg));
}

Error ErrnoError(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return Error(s);
}

}  // namespace ruva
