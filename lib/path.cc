/*
 * Normalises slash-separated paths by text alone. Clean does the main work: it splits the path,
 * resolves dots on a stack of elements and rebuilds the string. Join and Dir pass it their raw
 * result, while Base only trims and cuts.
 */
#include "lib/path.h"

#include <vector>

namespace ruva::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be removed
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only elements above the kept ".." ones may be popped: in "a/../.." the first ".." removes
      // a, the second is kept and counted. In a rooted path dotdots stays 0 and a surplus ".." is
      // dropped.
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) out += '/';
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p.remove_prefix(k + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t k = p.rfind('/');
  // The slash is kept so that "/a" yields "/"; without it Clean would get an empty string and
  // return ".".
  std::string_view dir = k == std::string_view::npos ? std::string_view{} : p.substr(0, k + 1);
  return Clean(dir);
}

}  // namespace ruva::path
