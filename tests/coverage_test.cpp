// tests/coverage_test.cpp: the coverage experiment's own pieces: Student's quantile, and one
// scene of the first-order regime where the reported standard errors of the default
// estimator must cover the truth at about the nominal rate.
#include <gtest/gtest.h>

#include "coverage_experiment.h"

namespace {

TEST(Coverage, StudentQuantileMatchesTables) {
  const std::pair<int, double> table[] = {
      {5, 2.570582}, {15, 2.131450}, {45, 2.014103}, {95, 1.985251}, {1000, 1.962339}};
  for (const auto& [dof, t] : table)
    EXPECT_NEAR(coverage::student_t_quantile(0.975, dof), t, 2e-3 * (dof < 10) + 2e-5) << dof;
}

TEST(Coverage, DefaultEstimatorCoversTheTruthInTheFirstOrderRegime) {
  coverage::Scene scene;
  for (const coverage::Scene& s : coverage::scenes())
    if (s.name == "270° 150×90 n=50 σ=1") scene = s;
  ASSERT_TRUE(scene.first_order_regime());
  const coverage::SceneResult r =
      coverage::run_scene(scene, 400, 5, {EllipseFitting::Method::hyper_renormalization});
  ASSERT_EQ(r.fits.size(), 1u);
  EXPECT_EQ(r.fits[0].used, 400);
  for (int p = 0; p < coverage::kParameters; ++p) {
    const coverage::ParameterStats& st = r.fits[0].params[p];
    // 400 trials: the coverage's sampling sd is 1.1%, the ratio's about 4%.
    EXPECT_NEAR(st.coverage, 0.95, 0.04) << coverage::kParameterNames[p];
    EXPECT_NEAR(st.ratio, 1.0, 0.12) << coverage::kParameterNames[p];
    EXPECT_LT(std::fabs(st.bias), 0.3) << coverage::kParameterNames[p];
  }
}

}  // namespace
