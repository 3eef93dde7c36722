// Runs of the real runtime on the light stand-in model, whose outputs have a closed form:
// embeddings[r][j] is the mean of samples 125j to 125j+124 of row r, and predictions[r][i] is
// sigmoid(0.1 i + the sum of embeddings[r][j] over j with j % L == i).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "birdnet/birdnet.h"

namespace ruva::birdnet {
namespace {

// 1280 means of 125 samples cover the 160000 samples of a window exactly.
constexpr int64_t kWindow = 160000;
constexpr int64_t kDim = 1280;
// The L of the formula above. As 1280 = 7 x 182 + 6, classes 0 to 5 each sum 183 embeddings and
// class 6 sums 182.
constexpr int64_t kClasses = 7;

std::vector<float> randomSamples(int64_t rows, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(rows * kWindow));
  for (auto& x : v) x = d(gen);
  return v;
}

// Checks the first n rows of out against the closed form of the model over samples.
void expectClosedForm(const std::vector<float>& samples, int64_t n, const Output& out) {
  // The sizes come first because the loops index both vectors unchecked. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(out.embeddings.size(), static_cast<size_t>(n * kDim));
  ASSERT_EQ(out.predictions.size(), static_cast<size_t>(n * kClasses));
  for (int64_t r = 0; r < n; ++r) {
    std::vector<double> logit(kClasses);
    // Class 3, for example, starts at 0.3 and then gains the means of dimensions 3, 10, 17 and so
    // on.
    for (int64_t i = 0; i < kClasses; ++i) logit[static_cast<size_t>(i)] = 0.1 * static_cast<double>(i);
    for (int64_t j = 0; j < kDim; ++j) {
      double sum = 0;
      for (int64_t s = 0; s < 125; ++s) sum += samples[static_cast<size_t>(r * kWindow + j * 125 + s)];
      const double mean = sum / 125;
      ASSERT_NEAR(out.embeddings[static_cast<size_t>(r * kDim + j)], mean, 1e-6) << "row " << r << " dim " << j;
      logit[static_cast<size_t>(j % kClasses)] += mean;
    }
    for (int64_t i = 0; i < kClasses; ++i) {
      const double want = 1.0 / (1.0 + std::exp(-logit[static_cast<size_t>(i)]));
      ASSERT_NEAR(out.predictions[static_cast<size_t>(r * kClasses + i)], want, 1e-5) << "row " << r << " class " << i;
    }
  }
}

// One session for the whole binary: the runtime is initialised once per process.
class Run : public ::testing::Test {
 protected:
  // A failed assertion here leaves session null, and SetUp then stops a test before it can
  // dereference it.
  static void SetUpTestSuite() {
    SessionConfig cfg;
    cfg.Model = RUVA_TEST_MODEL;
    cfg.Lib = RUVA_ORT_LIB;
    auto s = NewSession(cfg, kClasses);
    ASSERT_TRUE(s) << s.error().message();
    // The raw pointer takes over ownership, so TearDownTestSuite has to delete it.
    session = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    if (session) session->Destroy();
    delete session;
    session = nullptr;
  }
  void SetUp() override { ASSERT_NE(session, nullptr); }
  static Session* session;
};
Session* Run::session = nullptr;

TEST_F(Run, FullAndPartialBatchesFollowTheModel) {
  EXPECT_EQ(session->classes(), kClasses);
  const int64_t batch = 4;
  const std::vector<float> samples = randomSamples(batch, 1);
  // The runtime reads the samples in place, so a copy is needed to show that a run left them
  // unchanged.
  const std::vector<float> before = samples;
  // With n = 3 the model still runs on all four rows, but only rows 0 to 2 are returned.
  for (int64_t n : {batch, int64_t{3}, int64_t{1}}) {
    SCOPED_TRACE(n);
    auto out = session->Run(samples, n, batch);
    ASSERT_TRUE(out) << out.error().message();
    expectClosedForm(samples, n, *out);
    EXPECT_EQ(samples, before) << "the input must be read only";
  }
}

TEST_F(Run, RowsDependOnlyOnTheirOwnWindow) {
  // Row 0 alone in a batch of 1, then the same window as row 2 of a batch of 3.
  const std::vector<float> one = randomSamples(1, 7);
  std::vector<float> three = randomSamples(3, 8);
  // Row 2 starts at value 320000; rows 0 and 1 keep their own random samples.
  std::copy(one.begin(), one.end(), three.begin() + 2 * kWindow);
  auto a = session->Run(one, 1, 1);
  auto b = session->Run(three, 3, 3);
  ASSERT_TRUE(a && b);
  for (int64_t j = 0; j < kDim; ++j)
    ASSERT_NEAR(b->embeddings[static_cast<size_t>(2 * kDim + j)], a->embeddings[static_cast<size_t>(j)], 1e-7);
  // Compared within a tolerance, since float rounding may differ between batch sizes.
  for (int64_t i = 0; i < kClasses; ++i)
    ASSERT_NEAR(b->predictions[static_cast<size_t>(2 * kClasses + i)], a->predictions[static_cast<size_t>(i)], 1e-6);
  expectClosedForm(three, 3, *b);
}

// Zero rows are filled here, not rows of zeros: n = 0 is valid while batch is at least 1, and
// gives empty outputs.
TEST_F(Run, ZeroFilledRowsStillRun) {
  const std::vector<float> samples = randomSamples(2, 3);
  auto out = session->Run(samples, 0, 2);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->predictions.empty());
  EXPECT_TRUE(out->embeddings.empty());
}

// The samples hold 480000 values and a batch of 2 takes the first 320000; the surplus is no error.
TEST_F(Run, LongerSamplesUseOnlyTheBatch) {
  std::vector<float> samples = randomSamples(3, 4);
  auto out = session->Run(samples, 2, 2);
  ASSERT_TRUE(out) << out.error().message();
  expectClosedForm(samples, 2, *out);
}

// The length needed follows from batch, not from n. In the last case 320000 values would cover the
// one row asked for, but a batch of 3 needs 480000.
TEST_F(Run, ShortSamplesFailBeforeRunning) {
  struct Case {
    size_t size;
    int64_t batch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kWindow * 64 - 1, 64, "The tensor's shape ([64 160000]) requires 10240000 elements, but only 10239999 were provided"},
      {0, 1, "The tensor's shape ([1 160000]) requires 160000 elements, but only 0 were provided"},
      {kWindow * 2, 3, "The tensor's shape ([3 160000]) requires 480000 elements, but only 320000 were provided"},
  };
  for (const auto& tc : cases) {
    std::vector<float> samples(tc.size);
    auto out = session->Run(samples, 1, tc.batch);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), tc.want);
  }
  // The session is unharmed.
  const std::vector<float> samples = randomSamples(1, 5);
  auto out = session->Run(samples, 1, 1);
  ASSERT_TRUE(out) << out.error().message();
  expectClosedForm(samples, 1, *out);
}

// Covers n above batch, n below zero and batches below 1. The last batch is 2^62: times 160000, a
// multiple of 256, it would wrap to 0 in 64 bits and no longer look too long for the samples, so
// it must be refused by its range.
TEST_F(Run, RowCountsOutsideTheBatchAreRefused) {
  const std::vector<float> samples(static_cast<size_t>(2 * kWindow));
  for (auto [n, batch] : {std::pair<int64_t, int64_t>{3, 2}, {-1, 2}, {0, 0}, {1, -1}, {1, int64_t{1} << 62}}) {
    auto out = session->Run(samples, n, batch);
    ASSERT_FALSE(out) << n << " of " << batch;
    EXPECT_EQ(out.error().message(), fmt::format("invalid batch: {} filled rows of {}", n, batch));
  }
}

}  // namespace
}  // namespace ruva::birdnet
