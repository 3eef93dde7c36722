/*
 * Tests file hashing against XXH64 run over the same bytes in memory, and checks identities, error
 * texts, buffer reuse and the identifier pattern. The fixture writes its inputs below a fresh
 * temporary directory, and Hex gives the digest to expect from ComputeXXH64, which reads the file
 * back in pieces.
 */
#include "lib/utils/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "lib/testing/tempdir.h"

namespace ruva::utils {
namespace {

namespace fs = std::filesystem;

class HashTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is handed on.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static std::string Hex(const std::string& bytes) {
    return fmt::format("{:016x}", XXH64(bytes.data(), bytes.size(), 0));
  }
  ruva::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_{tmp_.path()};
};

TEST_F(HashTest, KnownValuesAndSizes) {
  EXPECT_EQ(*ComputeXXH64(Write("empty", "")), "ef46db3751d8e999");
  std::mt19937 rng(1);
  std::string big(3 * kHashBufferSize + 17, '\0');  // several reads, the last one partial
  for (auto& c : big) c = static_cast<char>(rng());
  EXPECT_EQ(*ComputeXXH64(Write("big", big)), Hex(big));
  // The content fills the buffer exactly, so the end shows only in a further read that returns 0.
  std::string exact(kHashBufferSize, 'x');
  EXPECT_EQ(*ComputeXXH64(Write("exact", exact)), Hex(exact));
}

TEST_F(HashTest, IdentityOfWhatWasHashed) {
  const std::string p = Write("a.wav", "RIFF....WAVE");
  // Access time, then modification time; the second becomes 1700000000 * 1000000000 + 123456789 =
  // 1700000000123456789 in the identity below.
  const timespec t[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  auto h = HashFile(p);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->hash, Hex("RIFF....WAVE"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(h->identity, (FileIdentity{st.st_dev, st.st_ino, 12, 1700000000123456789}));
  EXPECT_EQ(StatIdentity(p), h->identity);

  // A symbolic link names its target, for the hash as for the later look.
  fs::create_symlink(p, dir_ / "link.wav");
  EXPECT_EQ(HashFile((dir_ / "link.wav").string())->identity, h->identity);
  EXPECT_EQ(StatIdentity((dir_ / "link.wav").string()), h->identity);

  auto missing = StatIdentity((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + (dir_ / "missing").string() + ": No such file or directory");
}

TEST_F(HashTest, SameBytesSameHashWhateverTheName) {
  auto a = ComputeXXH64(Write("a/rec.wav", "RIFF....WAVE"));
  auto b = ComputeXXH64(Write("b/c/other name.WAV", "RIFF....WAVE"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST_F(HashTest, LeadingZerosArePadded) {
  // Search a short input whose digest starts with a zero nibble; one in 16 does.
  for (int i = 0;; ++i) {
    std::string s = std::to_string(i);
    // The shift leaves the top four bits, which are the first of the sixteen hexadecimal digits.
    if ((XXH64(s.data(), s.size(), 0) >> 60) != 0) continue;
    auto h = ComputeXXH64(Write("z", s));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 16u);
    EXPECT_EQ((*h)[0], '0');
    EXPECT_EQ(*h, Hex(s));
    break;
  }
}

TEST_F(HashTest, Failures) {
  auto missing = ComputeXXH64((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to open file: open " + (dir_ / "nope").string() + ": No such file or directory");
  // A directory opens read-only without error; the failure comes from the first read.
  auto dir = ComputeXXH64(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "failed to read file: read " + dir_.string() + ": Is a directory");
}

TEST_F(HashTest, BuffersAreReusedAcrossCallsAndThreads) {
  auto p = Write("f", std::string(1000, 'a'));
  // This first call leaves at least one buffer in the pool, so the calls made one after another
  // below need no new one.
  ASSERT_TRUE(ComputeXXH64(p));
  const size_t before = hashBuffersMade();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ComputeXXH64(p));
  EXPECT_EQ(hashBuffersMade(), before);  // a failure returns its buffer too
  ASSERT_FALSE(ComputeXXH64(dir_.string()));
  EXPECT_EQ(hashBuffersMade(), before);

  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (ComputeXXH64(p).value_or("") == Hex(std::string(1000, 'a'))) good.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 160);
  // Each thread holds at most one buffer at a time, so 8 threads add at most 8 to the count.
  EXPECT_LE(hashBuffersMade(), before + 8);
}

TEST(IDPattern, TwelveIdentifierCharacters) {
  EXPECT_TRUE(re2::RE2::FullMatch("Ab3_-xYz9012", IDPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("Ab3_-xYz901", IDPattern()));
  // In RE2 the $ matches only at the end of the text, not before a final newline as in Perl.
  EXPECT_FALSE(re2::RE2::FullMatch("Ab3_-xYz9012\n", IDPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("Ab3_-xYz90.2", IDPattern()));
}

}  // namespace
}  // namespace ruva::utils
