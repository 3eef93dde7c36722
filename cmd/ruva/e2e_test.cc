// The real command, end to end: real ffmpeg, the real ONNX Runtime (found beside the command),
// the light stand-in model and real DuckDB files, on small generated recordings.
//
// The light model's outputs have a closed form: each embedding value is the mean of 125 samples,
// and predictions[i] = sigmoid(0.1 i + the sum of the embedding values j with j % 7 == i). For
// silence that gives sigmoid(0.1 i), so with --min-confidence 0.6 exactly labels 5 and 6 (0.6225
// and 0.6457) are detections; for a constant 0.25 every label is, with confidence 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/ruva/testkit.h"
#include "lib/process.h"
#include "lib/testing/addrspace.h"
#include "lib/utils/utils.h"
#include "store/invariants.h"

// DuckDB's worker threads in this process (reading results back) under ThreadSanitizer; the same
// list reaches the command through TSAN_OPTIONS.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libduckdb.so\n"
         "race:libonnxruntime.so\n";
}

namespace ruva {
namespace {

namespace fs = std::filesystem;
using testkit::Child;
using testkit::Db;
using testkit::Ended;
using testkit::Spawn;

constexpr const char* kUsageLine = "error: usage: ruva --db out.duckdb [flags] <dir-or-file> [more paths]\n";
constexpr double kSilentL5 = 0.6224593312018546;  // sigmoid(0.5)
constexpr double kSilentL6 = 0.6456563062257954;  // sigmoid(0.6)

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> Matching(const std::string& s, const std::string& re) {
  std::vector<std::string> out;
  RE2 r(re);
  for (const auto& l : Lines(s))
    if (RE2::FullMatch(l, r)) out.push_back(l);
  return out;
}

bool Full(const std::string& s, const std::string& re) { return RE2::FullMatch(s, re); }

std::string Describe(const Ended& e) {
  return "status " + std::to_string(e.status) + ", signal " + std::to_string(e.signal) + ", stderr:\n" + e.err;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The runtime's per-process logs in /tmp by name, with their inodes, so that a file made anew
// under a name that was already there is told apart.
std::map<std::string, ino_t> RuntimeLogs() {
  std::map<std::string, ino_t> logs;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const std::string name = e.path().filename().string();
    struct stat st {};
    if (name.starts_with("mat-debug-") && ::lstat(e.path().c_str(), &st) == 0) logs[e.path().string()] = st.st_ino;
  }
  return logs;
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ruva-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "labels.txt") << "l0\nl1\nl2\nl3\nl4\nl5\nl6\n";
    fs::create_directories(dir_ / "rec");
  }
  void TearDown() override {
    OpenGate();  // no held-back ffmpeg outlives the test
    fs::remove_all(dir_);
  }

  // A 16-bit mono WAV at 32 kHz of the constant value `level`, `seconds` long.
  void Wav(const std::string& rel, const std::string& level, int seconds) {
    fs::create_directories((dir_ / rel).parent_path());
    auto r = process::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "aevalsrc=" + level + ":s=32000", "-t",
                           std::to_string(seconds), "-c:a", "pcm_s16le", "-y", (dir_ / rel).string()});
    ASSERT_TRUE(r.has_value() && r->ok()) << (r ? r->err : r.error().message());
  }

  std::string Hash(const std::string& rel) { return *utils::ComputeXXH64((dir_ / rel).string()); }

  // The command in the test's directory with the stand-in model and its labels.
  Spawn Ruva(std::vector<std::string> args, bool with_model = true) {
    Spawn s;
    s.argv = {RUVA_BIN};
    if (with_model) {
      for (std::string a : {"--model", RUVA_TEST_MODEL, "--labels", "labels.txt"}) s.argv.push_back(a);
    }
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = dir_.string();
    const char* tsan = std::getenv("TSAN_OPTIONS");
    s.env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":suppressions=" RUVA_TSAN_SUPP;
    return s;
  }

  // An executable shell script in the test's directory; its path.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path sh = dir_ / name;
    std::ofstream(sh) << "#!/bin/sh\n" << body;
    fs::permissions(sh, fs::perms::owner_all);
    return sh.string();
  }

  // An ffmpeg that holds back any file whose name holds "gate" until the test lets it go by
  // creating a file, or ends and removes the directory. A file, not a descriptor: the command's
  // children inherit none but the standard three. The wait is bounded, so a script never outlives
  // a broken test by long.
  std::string GateFFmpeg() {
    const std::string dir = dir_.string(), open = (dir_ / "gate.open").string();
    return Script("ffgate.sh",
                  "for a in \"$@\"; do case \"$a\" in *gate*)\n"
                  "  i=0\n"
                  "  while [ ! -e '" + open + "' ] && [ -d '" + dir + "' ] && [ $i -lt 1200 ]; do\n"
                  "    sleep 0.1; i=$((i + 1))\n"
                  "  done ;;\n"
                  "esac; done\n"
                  "exec ffmpeg \"$@\"\n");
  }
  void OpenGate() {
    if (fs::exists(dir_)) std::ofstream(dir_ / "gate.open").flush();
  }

  // Four silent recordings; with one worker, batches of 4 and a commit after every file, the
  // first progress line comes when a1 is stored and a2's last window waits in the batch, while
  // the worker is held at gate.wav.
  Spawn GatedRun() {
    Wav("rec/a1.wav", "0", 7);    // 2 windows
    Wav("rec/a2.wav", "0", 8);    // 3 windows
    Wav("rec/gate.wav", "0", 4);  // 1 window
    Wav("rec/z.wav", "0", 6);     // 2 windows
    Spawn s = Ruva({"--db", "out.duckdb", "--workers", "1", "--batch", "4", "--flush-files", "1",
                    "--min-confidence", "0.6", "--ffmpeg", GateFFmpeg(), "rec"});
    return s;
  }

  // Every file row has exactly its windows, once each, and their detections; no rows lack a file
  // row.
  void ExpectComplete(Db& db, int64_t detections_per_window) {
    for (const store::Invariant& inv : store::kInvariants) EXPECT_EQ(db.Count(std::string(inv.countSQL)), 0) << inv.name;
    EXPECT_EQ(db.Count("SELECT count(*) FROM detection"),
              detections_per_window * db.Count("SELECT count(*) FROM embedding"));
  }

  std::vector<std::string> StoredNames(Db& db) {
    std::vector<std::string> names;
    for (auto& r : db.Query("SELECT file_name FROM file ORDER BY file_name")) names.push_back(r[0]);
    return names;
  }

  fs::path dir_;
};

TEST_F(E2E, UsageErrorsCreateNothing) {
  Wav("rec/a.wav", "0", 3);
  const auto before = Entries(dir_);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"rec"},
      {"--db", "out.duckdb"},
      {"--db=", "rec"},
  };
  for (const auto& args : cases) {
    Ended e = testkit::Run(Ruva(args));
    EXPECT_EQ(e.status, 1) << Describe(e);
    EXPECT_EQ(e.err, kUsageLine);
    EXPECT_EQ(e.out, "");
  }
  EXPECT_EQ(Entries(dir_), before);
}

TEST_F(E2E, DbWithoutAFilePathIsRefused) {
  // As a script's --db "$OUT?threads=2" reads with OUT unset: the run must fail at once rather
  // than report success over a database in memory.
  Wav("rec/a.wav", "0", 3);
  const auto before = Entries(dir_);
  for (std::string db : {"?threads=2", "?"}) {
    Ended e = testkit::Run(Ruva({"--db", db, "rec"}));
    EXPECT_EQ(e.status, 1) << Describe(e);
    EXPECT_EQ(e.err, "error: invalid connection string \"" + db +
                         "\": no file path; use \":memory:\" for a database in memory\n");
  }
  EXPECT_EQ(Entries(dir_), before);
}

TEST_F(E2E, HelpAndBadOptions) {
  // Through a symbolic link elsewhere: the default of --lib is still the library beside the real
  // executable.
  fs::create_symlink(RUVA_BIN, dir_ / "ruva-link");
  Spawn s = Ruva({"-h"}, false);
  s.argv[0] = (dir_ / "ruva-link").string();
  Ended help = testkit::Run(s);
  EXPECT_EQ(help.status, 0) << Describe(help);
  EXPECT_TRUE(help.err.starts_with("Usage of ruva:\n")) << help.err;
  const std::string lib = (fs::canonical(RUVA_BIN).parent_path() / "libonnxruntime.so").string();
  EXPECT_NE(help.err.find("  --lib string\n        libonnxruntime.so (default \"" + lib + "\")\n"),
            std::string::npos)
      << help.err;
  EXPECT_EQ(help.out, "");

  const auto before = Entries(dir_);
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case bad[] = {
      {{"--db", "out.duckdb", "--nope", "rec"}, "unknown option: --nope"},
      {{"--db", "out.duckdb", "--batch", "lots", "rec"}, "invalid value \"lots\" for option --batch: not an integer"},
      {{"--db", "out.duckdb", "--gpu=maybe", "rec"},
       "invalid value \"maybe\" for option --gpu: want 1, t, T, true, TRUE, True, 0, f, F, false, FALSE or False"},
      {{"--db"}, "option needs a value: --db"},
  };
  for (const auto& c : bad) {
    Ended e = testkit::Run(Ruva(c.args));
    EXPECT_EQ(e.status, 2) << Describe(e);
    EXPECT_EQ(e.err, c.first_line + "\n" + help.err);
  }
  EXPECT_EQ(Entries(dir_), before);
}

TEST_F(E2E, PathsEndTheOptions) {
  Wav("rec/a.wav", "0", 3);
  const auto before = Entries(dir_);
  // A boolean takes no separate value: "false" is the first path. An option after a path is a
  // path too. Neither exists, so discovery fails before the database is made.
  struct Case {
    std::vector<std::string> args;
    std::string missing;
  };
  const Case cases[] = {
      {{"--db", "out.duckdb", "--gpu", "false", "rec"}, "false"},
      {{"--db", "out.duckdb", "rec", "--limit", "1"}, "--limit"},
  };
  for (const auto& c : cases) {
    Ended e = testkit::Run(Ruva(c.args));
    EXPECT_EQ(e.status, 1) << Describe(e);
    auto lines = Lines(e.err);
    ASSERT_EQ(lines.size(), 1u) << e.err;
    EXPECT_TRUE(lines[0].starts_with("error: stat " + c.missing + ": ")) << e.err;
  }
  EXPECT_EQ(Entries(dir_), before);
}

TEST_F(E2E, FourSpellingsOfDb) {
  fs::create_directories(dir_ / "empty");
  const std::vector<std::vector<std::string>> spellings = {
      {"-db", "one.duckdb"}, {"--db", "two.duckdb"}, {"-db=three.duckdb"}, {"--db=four.duckdb"}};
  for (const auto& sp : spellings) {
    std::vector<std::string> args = sp;
    args.push_back("empty");
    Ended e = testkit::Run(Ruva(args));
    EXPECT_EQ(e.status, 0) << Describe(e);
    auto lines = Lines(e.err);
    ASSERT_EQ(lines.size(), 2u) << e.err;
    EXPECT_EQ(lines[0], "found 0 audio files, 0 already embedded");
    EXPECT_TRUE(Full(lines[1], (R"(done: 0 files, 0 segments in [0-9]+\.[0-9]s \(0\.0 seg/s\), 0 failed)")))
        << lines[1];
  }
  for (std::string name : {"one", "two", "three", "four"}) {
    ASSERT_TRUE(fs::exists(dir_ / (name + ".duckdb"))) << name;
    Db db((dir_ / (name + ".duckdb")).string());
    EXPECT_EQ(db.Query("SELECT model, embedding_dim, window_s, hop_s, sample_rate FROM embedding_model"),
              (std::vector<std::vector<std::string>>{{"model-L7.onnx", "1280", "5.0", "2.5", "32000"}}));
  }
}

TEST_F(E2E, FullRunThenNothingLeftToDo) {
  Wav("rec/a.wav", "0", 7);          // 2 windows
  Wav("rec/c.wav", "0", 3);          // 1 window
  Wav("rec/sub/b.WAV", "0.25", 11);  // 4 windows, the last one padded
  fs::copy_file(dir_ / "rec/a.wav", dir_ / "rec/copy.wav");
  std::ofstream(dir_ / "rec/bad.wav") << "not audio\n";
  std::ofstream(dir_ / "rec/notes.txt") << "not listed\n";
  const std::vector<std::string> args = {"--db",    "out.duckdb", "--workers",        "1",   "--flush-files",
                                         "1",       "--batch",    "3", "--min-confidence", "0.6", "rec"};

  Ended e = testkit::Run(Ruva(args));
  ASSERT_EQ(e.status, 0) << Describe(e);
  EXPECT_EQ(e.out, "");
  auto lines = Lines(e.err);
  ASSERT_GE(lines.size(), 7u) << e.err;
  EXPECT_EQ(lines.front(), "found 5 audio files, 0 already embedded");
  EXPECT_TRUE(Full(lines.back(),
                               (R"(done: 3 files, 7 segments in [0-9]+\.[0-9]s \([0-9]+\.[0-9] seg/s\), 0 failed)")))
      << lines.back();
  const std::string rate = R"(, [0-9]+\.[0-9] seg/s, [0-9]+\.[0-9] files/min)";
  auto progress = Matching(e.err, R"([0-9]+ files, [0-9]+ segments.*)");
  ASSERT_EQ(progress.size(), 3u) << e.err;
  EXPECT_TRUE(Full(progress[0], ("1 files, 2 segments" + rate))) << progress[0];
  EXPECT_TRUE(Full(progress[1], ("2 files, 3 segments" + rate))) << progress[1];
  EXPECT_TRUE(Full(progress[2], ("3 files, 7 segments" + rate))) << progress[2];
  EXPECT_EQ(Matching(e.err, "skip rec/copy.wav: same content as rec/a.wav").size(), 1u) << e.err;
  EXPECT_EQ(Matching(e.err, "skip rec/bad.wav: ffmpeg: exit status 1: .*").size(), 1u) << e.err;

  const std::string ha = Hash("rec/a.wav"), hb = Hash("rec/sub/b.WAV"), hc = Hash("rec/c.wav");
  {
    Db db((dir_ / "out.duckdb").string());
    EXPECT_EQ(db.Query("SELECT model, embedding_dim, window_s, hop_s, sample_rate FROM embedding_model"),
              (std::vector<std::vector<std::string>>{{"model-L7.onnx", "1280", "5.0", "2.5", "32000"}}));
    EXPECT_EQ(db.Query("SELECT xxh64_hash, tolmar_id, file_name, path, duration_s, segments FROM file ORDER BY path"),
              (std::vector<std::vector<std::string>>{{ha, "NULL", "a.wav", "rec/a.wav", "7.0", "2"},
                                                     {hc, "NULL", "c.wav", "rec/c.wav", "3.0", "1"},
                                                     {hb, "NULL", "b.WAV", "rec/sub/b.WAV", "11.0", "4"}}));
    // Window starts, and the values at the edges of the padding of b's last window (112000 real
    // samples: 896 blocks of 125).
    EXPECT_EQ(db.Query("SELECT f.file_name, e.start_s, e.embedding[1], e.embedding[896], e.embedding[897], "
                       "e.embedding[1280], list_min(e.embedding::FLOAT[]), list_max(e.embedding::FLOAT[]) "
                       "FROM embedding e JOIN file f USING (xxh64_hash) ORDER BY f.path, e.start_s"),
              (std::vector<std::vector<std::string>>{
                  {"a.wav", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0"},
                  {"a.wav", "2.5", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0"},
                  {"c.wav", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0"},
                  {"b.WAV", "0.0", "0.25", "0.25", "0.25", "0.25", "0.25", "0.25"},
                  {"b.WAV", "2.5", "0.25", "0.25", "0.25", "0.25", "0.25", "0.25"},
                  {"b.WAV", "5.0", "0.25", "0.25", "0.25", "0.25", "0.25", "0.25"},
                  {"b.WAV", "7.5", "0.25", "0.25", "0.0", "0.0", "0.0", "0.25"},
              }));
    EXPECT_EQ(db.Query("SELECT f.file_name, d.label, count(*), count(DISTINCT d.start_s) FROM detection d "
                       "JOIN file f USING (xxh64_hash) GROUP BY ALL ORDER BY 1, 2"),
              (std::vector<std::vector<std::string>>{
                  {"a.wav", "l5", "2", "2"}, {"a.wav", "l6", "2", "2"}, {"b.WAV", "l0", "4", "4"},
                  {"b.WAV", "l1", "4", "4"}, {"b.WAV", "l2", "4", "4"}, {"b.WAV", "l3", "4", "4"},
                  {"b.WAV", "l4", "4", "4"}, {"b.WAV", "l5", "4", "4"}, {"b.WAV", "l6", "4", "4"},
                  {"c.wav", "l5", "1", "1"}, {"c.wav", "l6", "1", "1"}}));
    EXPECT_EQ(db.Count("SELECT count(*) FROM detection d JOIN file f USING (xxh64_hash) WHERE NOT ("
                       "(f.file_name = 'b.WAV' AND d.confidence = 1) OR "
                       "(d.label = 'l5' AND abs(d.confidence - " + std::to_string(kSilentL5) + ") < 1e-6) OR "
                       "(d.label = 'l6' AND abs(d.confidence - " + std::to_string(kSilentL6) + ") < 1e-6))"),
              0);
    // Detections sit on the windows of their recording.
    EXPECT_EQ(db.Count("SELECT count(*) FROM detection d ANTI JOIN embedding e USING (xxh64_hash, start_s)"), 0);
  }

  auto dump = [&] {
    Db db((dir_ / "out.duckdb").string());
    std::vector<std::vector<std::string>> all = db.Query("SELECT * FROM embedding_model");
    for (auto& r : db.Query("SELECT * FROM file ORDER BY path")) all.push_back(r);
    all.push_back({db.One("SELECT count(*) FROM embedding"), db.One("SELECT count(*) FROM detection")});
    return all;
  };
  const auto first = dump();

  Ended again = testkit::Run(Ruva(args));
  ASSERT_EQ(again.status, 0) << Describe(again);
  auto l2 = Lines(again.err);
  ASSERT_GE(l2.size(), 3u) << again.err;
  EXPECT_EQ(l2.front(), "found 5 audio files, 3 already embedded");
  EXPECT_EQ(Matching(again.err, "skip rec/bad.wav: ffmpeg: exit status 1: .*").size(), 1u) << again.err;
  EXPECT_EQ(Matching(again.err, "skip rec/copy.wav.*").size(), 0u) << again.err;  // already embedded: no word
  EXPECT_TRUE(Full(l2.back(), (R"(done: 0 files, 0 segments in .*, 0 failed)"))) << l2.back();
  EXPECT_EQ(dump(), first);
}

TEST_F(E2E, CatalogueIdentifiers) {
  Wav("rec/a.wav", "0", 3);
  Wav("rec/b.wav", "0", 4);
  testkit::Exec((dir_ / "tolmar.duckdb").string(),
                "CREATE TABLE file (xxh64_hash VARCHAR, id VARCHAR);"
                "INSERT INTO file VALUES ('" + Hash("rec/a.wav") + "', 'T-1'), ('0123456789abcdef', 'T-2');");
  Ended e = testkit::Run(Ruva({"--db", "out.duckdb", "--tolmar-db", "tolmar.duckdb", "rec"}));
  ASSERT_EQ(e.status, 0) << Describe(e);
  auto lines = Lines(e.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tolmar: 2 hashes known");
  EXPECT_EQ(lines[1], "found 2 audio files, 0 already embedded");
  Db db((dir_ / "out.duckdb").string());
  EXPECT_EQ(db.Query("SELECT file_name, tolmar_id FROM file ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"a.wav", "T-1"}, {"b.wav", "NULL"}}));
}

TEST_F(E2E, StartupFailuresInOrder) {
  Wav("rec/a.wav", "0", 3);
  const auto before = Entries(dir_);

  // The labels are read before the paths are searched; neither makes a database.
  Ended e = testkit::Run(Ruva({"--labels", "nolabels.txt", "--db", "out.duckdb", "nodir"}));
  EXPECT_EQ(e.status, 1) << Describe(e);
  EXPECT_EQ(Lines(e.err).size(), 1u) << e.err;
  EXPECT_TRUE(e.err.starts_with("error: open nolabels.txt: ")) << e.err;
  e = testkit::Run(Ruva({"--db", "out.duckdb", "rec", "nodir"}));
  EXPECT_EQ(e.status, 1) << Describe(e);
  EXPECT_TRUE(e.err.starts_with("error: stat nodir: ")) << e.err;
  EXPECT_EQ(Entries(dir_), before);

  // A wrong runtime library: the database is made and the model recorded, then the session fails.
  e = testkit::Run(Ruva({"--db", "out.duckdb", "--lib", "/nonexistent/libort.so", "rec"}));
  EXPECT_EQ(e.status, 1) << Describe(e);
  auto lines = Lines(e.err);
  ASSERT_GE(lines.size(), 2u) << e.err;
  EXPECT_EQ(lines[0], "found 1 audio files, 0 already embedded");
  EXPECT_TRUE(lines[1].starts_with("error: onnxruntime (/nonexistent/libort.so): ")) << e.err;
  {
    Db db((dir_ / "out.duckdb").string());
    EXPECT_EQ(db.One("SELECT model FROM embedding_model"), "model-L7.onnx");
    EXPECT_EQ(db.Count("SELECT count(*) FROM file"), 0);
  }

  // The same database with a model of another name is refused before any session is tried: the
  // wrong library would have failed it.
  fs::copy_file(RUVA_TEST_MODEL, dir_ / "other.onnx");
  e = testkit::Run(Ruva({"--model", "other.onnx", "--db", "out.duckdb", "--lib", "/nonexistent/libort.so", "rec"}));
  EXPECT_EQ(e.status, 1) << Describe(e);
  EXPECT_EQ(e.err, "error: database already holds embeddings from a different model/window/hop; use a new --db\n");
  // The same model file name in another directory is the same model.
  fs::create_directories(dir_ / "elsewhere");
  fs::copy_file(RUVA_TEST_MODEL, dir_ / "elsewhere/model-L7.onnx");
  e = testkit::Run(Ruva({"--model", "elsewhere/model-L7.onnx", "--db", "out.duckdb", "rec"}));
  EXPECT_EQ(e.status, 0) << Describe(e);
}

TEST_F(E2E, LabelsThatCannotBeStoredFailStartUp) {
  // A labels file saved in Latin-1: "Pic \xe9peiche" is no UTF-8, and DuckDB stores only UTF-8.
  // At a constant 0.25 every label is a detection, this one too.
  Wav("rec/a.wav", "0.25", 3);
  std::ofstream(dir_ / "latin1.txt") << "l0\nl1\nl2\nPic \xe9peiche\nl4\nl5\nl6\n";
  const auto before = Entries(dir_);
  Ended e = testkit::Run(Ruva({"--labels", "latin1.txt", "--db", "out.duckdb", "--min-confidence", "0.6", "rec"}));
  EXPECT_EQ(e.status, 1) << Describe(e);
  EXPECT_EQ(e.err, "error: label is not valid UTF-8: \"Pic \\xe9peiche\"\n");
  EXPECT_EQ(Entries(dir_), before);  // nothing decoded, no database

  // Without detections no label is stored, and the run goes on.
  e = testkit::Run(Ruva({"--labels", "latin1.txt", "--db", "out.duckdb", "--no-detections", "rec"}));
  ASSERT_EQ(e.status, 0) << Describe(e);
  Db db((dir_ / "out.duckdb").string());
  EXPECT_EQ(db.Count("SELECT count(*) FROM file"), 1);
  EXPECT_EQ(db.Count("SELECT count(*) FROM embedding"), 1);
  EXPECT_EQ(db.Count("SELECT count(*) FROM detection"), 0);
}

TEST_F(E2E, FFmpegInheritsOnlyTheStandardDescriptors) {
  Wav("rec/a.wav", "0", 3);
  Wav("rec/b.wav", "0", 4);
  // Each ffmpeg lists its descriptors, "FD -> TARGET", into a file of its own; find writes the
  // file itself, since a shell redirection would add the shell's saved copy of standard output.
  const std::string sh = Script("fflist.sh", "find /proc/$$/fd -mindepth 1 -fprintf '" + (dir_ / "fds.").string() +
                                                 "'$$ '%f -> %l\\n'\nexec ffmpeg \"$@\"\n");
  // The command itself inherits one more, as a shell's redirection would give it.
  int extra = ::open((dir_ / "extra").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(extra, 0);
  Spawn s = Ruva({"--db", "out.duckdb", "--workers", "2", "--ffmpeg", sh, "rec"});
  s.extra_fd = extra;
  Ended e = testkit::Run(s);
  ::close(extra);
  ASSERT_EQ(e.status, 0) << Describe(e);
  EXPECT_NE(e.err.find("done: 2 files, "), std::string::npos) << e.err;

  int lists = 0;
  for (const auto& f : fs::directory_iterator(dir_)) {
    if (!f.path().filename().string().starts_with("fds.")) continue;
    ++lists;
    std::ifstream in(f.path());
    std::stringstream all;
    all << in.rdbuf();
    int standard = 0;
    for (const auto& line : Lines(all.str())) {
      size_t arrow = line.find(" -> ");
      ASSERT_NE(arrow, std::string::npos) << line;
      const int fd = std::stoi(line.substr(0, arrow));
      if (fd <= 2) {
        ++standard;
        continue;
      }
      // Above 2 only the shell's own hold on its script.
      EXPECT_EQ(line.substr(arrow + 4), sh) << "descriptor " << fd << " inherited:\n" << all.str();
    }
    EXPECT_EQ(standard, 3) << all.str();
  }
  EXPECT_EQ(lists, 2);
}

TEST_F(E2E, OutputTooLargeForMemorySkipsThatFile) {
  if (!ruva::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit under a sanitizer";
  Wav("rec/a.wav", "0", 3);
  Wav("rec/endless.wav", "0", 4);
  Wav("rec/z.wav", "0", 5);
  // For one file the decoder writes without end, as an endless or huge recording would.
  const std::string sh = Script("ffendless.sh",
                                "for a in \"$@\"; do case \"$a\" in *endless*) exec cat /dev/zero ;; esac; done\n"
                                "exec ffmpeg \"$@\"\n");
  Spawn s = Ruva({"--db", "out.duckdb", "--workers", "1", "--min-confidence", "0.6", "--ffmpeg", sh, "rec"});
  // 3 GB: the runtime and DuckDB start in well under 1 GB once malloc keeps to two arenas (with
  // one 64 MB reservation per thread they would need more the more cores the machine has), and
  // the endless output reaches the limit within a few seconds.
  s.address_space_kb = 3000000;
  s.env["MALLOC_ARENA_MAX"] = "2";
  Ended e = testkit::Run(s);
  ASSERT_EQ(e.status, 0) << Describe(e);
  EXPECT_EQ(Matching(e.err, R"(skip rec/endless\.wav: ffmpeg: out of memory after [0-9]+ bytes of output: )").size(),
            1u)
      << e.err;
  EXPECT_TRUE(Full(Lines(e.err).back(), R"(done: 2 files, 2 segments in .*, 0 failed)")) << e.err;
  Db db((dir_ / "out.duckdb").string());
  EXPECT_EQ(StoredNames(db), (std::vector<std::string>{"a.wav", "z.wav"}));
  ExpectComplete(db, 2);
}

class Interrupt : public E2E, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupt, FirstSignalCommitsTheBatchInHand) {
  const int sig = GetParam();
  Child c(GatedRun());
  ASSERT_TRUE(c.WaitFor("1 files, 2 segments, ")) << c.err();
  c.Signal(sig);
  Ended e = c.Finish();
  OpenGate();
  ASSERT_EQ(e.status, 0) << Describe(e);
  const std::string notice = std::string("\n") + (sig == SIGINT ? "interrupt" : "terminated") +
                             ": committing current batch and stopping; signal again to abort\n";
  size_t at = e.err.find(notice);
  ASSERT_NE(at, std::string::npos) << e.err;
  // After the notice: a2's last window runs, a2 is committed, then the summary.
  auto after = Lines(e.err.substr(at + notice.size()));
  ASSERT_EQ(after.size(), 2u) << e.err;
  EXPECT_TRUE(after[0].starts_with("2 files, 5 segments, ")) << e.err;
  EXPECT_TRUE(Full(after[1], (R"(done: 2 files, 5 segments in .*, 0 failed)"))) << e.err;

  Db db((dir_ / "out.duckdb").string());
  EXPECT_EQ(StoredNames(db), (std::vector<std::string>{"a1.wav", "a2.wav"}));
  ExpectComplete(db, 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return p.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(E2E, SecondSignalEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a caught signal back until the thread it landed on calls into the
  // runtime; a thread blocked in write() never does, so the second signal would wait forever.
  GTEST_SKIP() << "signal delivery is deferred under ThreadSanitizer";
#endif
  Spawn s = GatedRun();
  s.keep_stderr_writer = true;
  Child c(s);
  ASSERT_TRUE(c.WaitFor("1 files, 2 segments, ")) << c.err();
  // With standard error full, the orderly stop cannot get past its first line; only a second
  // signal can end the process.
  c.FillStderr();
  c.Signal(SIGINT);
  c.Signal(SIGTERM);
  Ended e = c.Reap();
  OpenGate();
  EXPECT_EQ(e.status, -1) << Describe(e);
  EXPECT_TRUE(e.signal == SIGINT || e.signal == SIGTERM) << Describe(e);
  EXPECT_EQ(e.err.find("done:"), std::string::npos);

  Db db((dir_ / "out.duckdb").string());
  EXPECT_EQ(StoredNames(db), (std::vector<std::string>{"a1.wav"}));
  ExpectComplete(db, 2);
}

TEST_F(E2E, SignalBeforeTheWatchEndsTheProcess) {
  // The labels are a pipe that never ends: the command waits in its first step, and a signal
  // there takes its default action.
  ASSERT_EQ(::mkfifo((dir_ / "labels.fifo").c_str(), 0600), 0);
  int keep = ::open((dir_ / "labels.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  Wav("rec/a.wav", "0", 3);
  for (int sig : {SIGINT, SIGTERM}) {
    Child c(Ruva({"--labels", "labels.fifo", "--db", "out.duckdb", "rec"}));
    c.Signal(sig);
    Ended e = c.Finish();
    EXPECT_EQ(e.signal, sig) << Describe(e);
    EXPECT_EQ(e.err, "");
  }
  ::close(keep);
  EXPECT_FALSE(fs::exists(dir_ / "out.duckdb"));
}

TEST_F(E2E, KilledRunIsCompletedByTheNextOne) {
  Child c(GatedRun());
  ASSERT_TRUE(c.WaitFor("1 files, 2 segments, ")) << c.err();
  c.Signal(SIGKILL);
  Ended killed = c.Finish();
  OpenGate();
  EXPECT_EQ(killed.signal, SIGKILL) << Describe(killed);
  // What a kill between a flush and the file rows of its group leaves: a2's and gate's rows,
  // stored without their file rows.
  const std::string db_path = (dir_ / "out.duckdb").string();
  for (auto [rel, windows] : {std::pair{"rec/a2.wav", 3}, std::pair{"rec/gate.wav", 1}}) {
    testkit::Exec(db_path, fmt::format("INSERT INTO embedding SELECT '{0}', i * 2.5, "
                                       "list_transform(range(1280), x -> 0.0::FLOAT)::FLOAT[1280] FROM range({1}) t(i);"
                                       "INSERT INTO detection SELECT '{0}', i * 2.5, l, 0.6 FROM range({1}) t(i), "
                                       "(VALUES ('l5'), ('l6')) v(l)",
                                       Hash(rel), windows));
  }

  Ended e = testkit::Run(Ruva({"--db", "out.duckdb", "--min-confidence", "0.6", "rec"}));
  ASSERT_EQ(e.status, 0) << Describe(e);
  EXPECT_TRUE(e.err.starts_with("removed 4 embedding and 8 detection rows of 2 unfinished recordings\n"
                                "found 4 audio files, 1 already embedded\n"))
      << e.err;
  EXPECT_NE(e.err.find("done: 3 files, 6 segments in "), std::string::npos) << e.err;
  Db db(db_path);
  EXPECT_EQ(StoredNames(db), (std::vector<std::string>{"a1.wav", "a2.wav", "gate.wav", "z.wav"}));
  ExpectComplete(db, 2);
}

TEST_F(E2E, WorkersThatCannotStartAreAnError) {
  if (!ruva::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit under a sanitizer";
  // Pipes without a writer: every worker that takes one waits in its open, so all stay alive,
  // and 3000 thread stacks do not fit in 8 GB of address space.
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(::mkfifo((dir_ / fmt::format("rec/f{:04}.wav", i)).c_str(), 0600), 0);
  Spawn s = Ruva({"--db", "out.duckdb", "--workers", "3000", "rec"});
  s.address_space_kb = 8000000;
  s.env["MALLOC_ARENA_MAX"] = "2";  // so that the stacks, not malloc's arenas, meet the limit
  Ended e = testkit::Run(s);
  EXPECT_EQ(e.status, 1) << Describe(e);
  EXPECT_TRUE(Full(Lines(e.err).back(), "error: start decode worker: .*")) << e.err;
  Db db((dir_ / "out.duckdb").string());
  EXPECT_EQ(db.Count("SELECT count(*) FROM embedding_model"), 1);
}

TEST_F(E2E, RuntimeLeavesNoFilesBehind) {
  Wav("rec/a.wav", "0", 3);
  fs::create_directories(dir_ / "home");
  Spawn s = Ruva({"--db", "home/out.duckdb", "rec"});
  s.env["HOME"] = (dir_ / "home").string();
  s.env["ORT_DISABLE_TELEMETRY"] = std::nullopt;
  // Logs of earlier processes stay in /tmp, and one of them may carry the pid this run gets.
  const auto earlier = RuntimeLogs();
  Child c(s);
  const pid_t pid = c.pid();
  Ended e = c.Finish();
  ASSERT_EQ(e.status, 0) << Describe(e);
  EXPECT_EQ(Entries(dir_ / "home"), std::vector<std::string>{(dir_ / "home/out.duckdb").string()});
  const std::string log = fmt::format("/tmp/mat-debug-{}.log", pid);
  const auto now = RuntimeLogs();
  const auto it = now.find(log);
  EXPECT_TRUE(it == now.end() || (earlier.contains(log) && earlier.at(log) == it->second))
      << log << " was created by the run";
}

TEST_F(E2E, RecordingChangedWhileReadIsStoredByTheNextRun) {
  // The hash and ffmpeg read a file at different times: one still being copied, or replaced in
  // between, must not be stored as other audio than its hash names.
  Wav("other.wav", "0", 6);
  struct Case {
    std::string name;
    std::string change;  // shell commands on "$in", the file ffmpeg is about to read
  };
  const Case cases[] = {
      {"grows", "head -c 64000 /dev/zero >> \"$in\""},
      {"replaced", "cp '" + (dir_ / "other.wav").string() + "' \"$in.new\" && mv \"$in.new\" \"$in\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rec = "rec-" + c.name, db = c.name + ".duckdb", target = rec + "/target.wav";
    Wav(rec + "/a.wav", "0", 3);
    Wav(target, "0", 4);
    Wav(rec + "/z.wav", "0", 5);
    const std::string old = Hash(target);
    const std::string sh = Script("ff-" + c.name + ".sh",
                                  "prev=\nfor a in \"$@\"; do\n"
                                  "  if [ \"$prev\" = -i ]; then in=${a#file:}; case \"$in\" in *target*) " +
                                      c.change + " ;; esac; fi\n"
                                  "  prev=$a\n"
                                  "done\n"
                                  "exec ffmpeg \"$@\"\n");
    const std::vector<std::string> flags = {"--db", db, "--workers", "1", "--min-confidence", "0.6"};
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"--ffmpeg", sh, rec});

    Ended e = testkit::Run(Ruva(args));
    ASSERT_EQ(e.status, 0) << Describe(e);
    EXPECT_EQ(Matching(e.err, "skip " + target + ": .*"),
              std::vector<std::string>{"skip " + target + ": changed while it was read; run again once it is complete"})
        << e.err;
    EXPECT_NE(Hash(target), old);
    {
      Db d((dir_ / db).string());
      EXPECT_EQ(StoredNames(d), (std::vector<std::string>{"a.wav", "z.wav"}));
      for (std::string table : {"file", "embedding", "detection"})
        EXPECT_EQ(d.Count("SELECT count(*) FROM " + table + " WHERE xxh64_hash = '" + old + "'"), 0) << table;
      ExpectComplete(d, 2);
    }

    args = flags;
    args.push_back(rec);
    Ended again = testkit::Run(Ruva(args));
    ASSERT_EQ(again.status, 0) << Describe(again);
    EXPECT_TRUE(again.err.starts_with("found 3 audio files, 2 already embedded\n")) << again.err;
    Db d((dir_ / db).string());
    EXPECT_EQ(d.Query("SELECT xxh64_hash FROM file WHERE file_name = 'target.wav'"),
              std::vector<std::vector<std::string>>{{Hash(target)}});
    EXPECT_EQ(d.Count("SELECT count(*) FROM embedding WHERE xxh64_hash = '" + old + "'"), 0);
    ExpectComplete(d, 2);
  }
}

TEST_F(E2E, RemotePathsDownloadNothing) {
  // Reading these would need extensions that are not built in; a batch run fails instead of
  // fetching and loading code because of a path.
  Wav("rec/a.wav", "0", 3);
  fs::create_directories(dir_ / "home");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the "error: " line
  };
  const Case cases[] = {
      {{"--db", "out.duckdb", "--tolmar-db", "s3://bucket/x.duckdb", "rec"},
       "error: Missing Extension Error: File s3://bucket/x.duckdb requires the extension httpfs to be loaded"},
      {{"--db", "md:x", "rec"}, "error: IO Error: Extension \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Spawn s = Ruva(c.args);
    s.env["HOME"] = (dir_ / "home").string();
    Ended e = testkit::Run(s);
    EXPECT_EQ(e.status, 1) << Describe(e);
    const size_t at = e.err.find("error: ");
    ASSERT_NE(at, std::string::npos) << e.err;
    EXPECT_TRUE(e.err.substr(at).starts_with(c.error)) << e.err;
    EXPECT_EQ(e.err.find("ownload"), std::string::npos) << e.err;
    EXPECT_EQ(Entries(dir_ / "home"), std::vector<std::string>{});
  }
}

TEST_F(E2E, ClosedStandardDescriptorsLeaveTheDatabaseWhole) {
  // As cron or a service manager may start it: with a standard descriptor closed, the next file
  // opened takes its number, and the database would be written over by what is meant for the
  // terminal.
  Wav("rec/a.wav", "0", 3);
  Wav("rec/b.wav", "0", 4);
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    const std::string db = fmt::format("out{}.duckdb", fd);
    const std::vector<std::string> flags = {"--db", db, "--workers", "1", "--min-confidence", "0.6"};
    auto with = [&](std::vector<std::string> paths) {
      std::vector<std::string> args = flags;
      args.insert(args.end(), paths.begin(), paths.end());
      return Ruva(args);
    };
    Ended first = testkit::Run(with({"rec/a.wav"}));
    ASSERT_EQ(first.status, 0) << Describe(first);

    Spawn closed = with({"rec"});
    closed.closed_fd = fd;
    Ended e = testkit::Run(closed);
    EXPECT_EQ(e.status, 0) << Describe(e);
    if (fd != 2) {
      EXPECT_NE(e.err.find("done: 1 files, 1 segments in "), std::string::npos) << e.err;
    }

    Ended again = testkit::Run(with({"rec"}));
    ASSERT_EQ(again.status, 0) << Describe(again);
    EXPECT_TRUE(again.err.starts_with("found 2 audio files, 2 already embedded\n")) << again.err;
    Db d((dir_ / db).string());
    EXPECT_EQ(StoredNames(d), (std::vector<std::string>{"a.wav", "b.wav"}));
    ExpectComplete(d, 2);
  }
}

}  // namespace
}  // namespace ruva
