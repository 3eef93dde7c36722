// File discovery: the given paths become one sorted file list. Only directories are read here;
// whether a listed file is audio is for the decode stage to find out.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "lib/path.h"
#include "lib/text.h"
#include "pipeline/pipeline.h"

namespace ruva::pipeline {

namespace {

// "OP PATH: reason", the form every failure of discovery takes.
Error pathError(const char* op, const std::string& p, int err) {
  return Errorf("{} {}: {}", op, p, ErrnoError(err).message());
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct entry {
  std::string name;
  bool dir = false;
};

// The entries of a directory sorted by name, without "." and "..".
Result<std::vector<entry>> readDir(const std::string& p) {
  DirPtr d(::opendir(p.c_str()));
  if (!d) return Unexpected(pathError("open", p, errno));
  std::vector<entry> out;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Unexpected(pathError("readdirent", p, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was read
        return Unexpected(pathError("lstat", path::Join({p, name}), errno));
      }
      dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), dir});
  }
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

// The extension is from the last "." of the final element; ".wav" in any letter case.
bool isWav(const std::string& p, const std::string& name) {
  if (!name.empty() && name[0] == '.') return false;
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string_view ext(p.data() + dot, p.size() - dot);
  return EqualFoldASCII(ext, ".wav");
}

// Depth first, entries in name order; directories are always entered, links never followed.
Status walk(const std::string& p, const std::string& name, bool dir, std::vector<std::string>& out) {
  if (!dir) {
    if (isWav(p, name)) out.push_back(p);
    return Ok();
  }
  auto entries = readDir(p);
  if (!entries) return Unexpected(entries.error());
  for (const auto& e : *entries) {
    if (auto st = walk(path::Join({p, e.name}), e.name, e.dir, out); !st) return st;
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> FindWavs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Unexpected(pathError("stat", p, errno));
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(p);  // a given file is listed whatever it is called or is
      continue;
    }
    // The walk looks at its start without following a link: a link to a directory is one entry
    // that is not a directory, listed in its given form only when it passes the file test.
    struct stat lst;
    if (::lstat(p.c_str(), &lst) != 0) return Unexpected(pathError("lstat", p, errno));
    if (auto w = walk(p, path::Base(p), S_ISDIR(lst.st_mode), out); !w) return Unexpected(w.error());
  }
  std::sort(out.begin(), out.end());  // std::string compares bytes as unsigned: byte order
  return out;
}

}  // namespace ruva::pipeline
