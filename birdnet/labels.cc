#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "birdnet/birdnet.h"
#include "birdnet/trim.h"
#include "lib/fd.h"

namespace ruva::birdnet {

namespace {

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Each form is one complete UTF-8 sequence with a single lead byte, so matching it at an end of
// the text finds exactly the character a decoder would read there.
size_t spaceAtFront(std::string_view s) {
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}
size_t spaceAtBack(std::string_view s) {
  for (auto sp : kSpaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t k = spaceAtFront(s)) s.remove_prefix(k);
  while (size_t k = spaceAtBack(s)) s.remove_suffix(k);
  return s;
}

Result<std::vector<std::string>> ReadLabels(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected("open {}: {}", path, ErrnoError(errno).message());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected("read {}: {}", path, ErrnoError(errno).message());
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }

  std::vector<std::string> labels;
  std::string_view rest = TrimSpace(text);
  for (;;) {
    size_t nl = rest.find('\n');
    labels.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return labels;
}

}  // namespace ruva::birdnet
