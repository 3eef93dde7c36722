// Content identity: a file is known by the XXH64 (seed 0) of its whole content.
//
// Thread-safety: ComputeXXH64 may run in many threads at once; the buffer pool is shared and
// locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "lib/error.h"

namespace ruva::utils {

inline constexpr size_t kHashBufferSize = 131072;

// What a path named when it was looked at. A file that is written to, or another file put under
// the name, has another identity afterwards.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  bool operator==(const FileIdentity&) const = default;
};

// A file's content hash and the identity of what was hashed.
struct Hashed {
  std::string hash;
  FileIdentity identity;  // from the open descriptor, before the first read
};

// The content hash of the file at path: 16 lowercase hexadecimal digits ("%016x").
Result<std::string> ComputeXXH64(const std::string& path);
// ComputeXXH64 with the identity of the file it read.
Result<Hashed> HashFile(const std::string& path);
// The identity of the file at path now (symbolic links followed, as by the open of HashFile).
Result<FileIdentity> StatIdentity(const std::string& path);

// A hash buffer of kHashBufferSize bytes, page-aligned: reads into a fresh buffer straight from
// malloc (which maps a block of this size on its own) ran at less than half the speed here.
struct FreeDeleter {
  void operator()(unsigned char* p) const;
};
using HashBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;
HashBuffer getHashBuffer();
void putHashBuffer(HashBuffer buf);
// Buffers ever made by the pool's constructor (for tests of reuse).
size_t hashBuffersMade();

// Identifier pattern of the catalogue: twelve of A-Z a-z 0-9 _ -, compiled at program start.
const re2::RE2& IDPattern();

}  // namespace ruva::utils
