// tests/reference/reference.h
//
// The straightforward versions of the code the library has made faster: copies of the
// estimators and readers as first written, under namespace reference. The bit-exact test
// holds the library to them, θ and flag compared bit for bit. Built into that test only.
#ifndef ELLIPSE_TOOLKIT_TESTS_REFERENCE_H
#define ELLIPSE_TOOLKIT_TESTS_REFERENCE_H

#include "EllipseFitting.h"

namespace cv {
class Mat;
}

namespace reference {

using EllipseFitting::Matrix6d;
using EllipseFitting::Vector6d;

bool read_data(char* fname, double** x, double** y, int* n);
bool read_Q(char* fname, Eigen::Matrix3d& Q);

// M positive definite to working precision (definite.cpp), the direct references' test.
bool moment_matrix_is_definite(const Matrix6d& M);

bool least_squares(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);
bool taubin(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);
bool hyperls(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);
bool fitzgibbon(Eigen::Vector2d* points, int n, Vector6d& theta, double f0);

bool iterative_reweight(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                        double eps, double f0);
bool renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                     double eps, double f0);
bool hyper_renormalization(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                           double eps, double f0);
bool hyper_renormalization_core(const Vector6d* xi, const Matrix6d* V0, double* W, int n,
                                Vector6d& theta, int max_passes, double eps);
// The same passes in long double (hyper_renormalization_long_double.cpp), θ rounded to double;
// *last_change, when given, receives the last pass's ‖θ_k ∓ θ_{k−1}‖ (the smaller).
bool hyper_renormalization_long_double(const Eigen::Vector2d* points, int n, Vector6d& theta,
                                       int max_passes, double eps, double f0,
                                       double* last_change = nullptr);
bool fns(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes, double eps,
         double f0);
bool fns_core(const Vector6d* xi, const Matrix6d* V0, double* W, int n, Vector6d& theta,
              Matrix6d& M, int max_passes, double eps);
bool geometric_distance_minimization(Eigen::Vector2d* points, int n, Vector6d& theta,
                                     int max_passes, double eps, double f0);
bool hyperaccurate_correction(Eigen::Vector2d* points, int n, Vector6d& theta, int max_passes,
                              double eps, double f0);

// Built when OpenCV is found.
bool front_image_of_the_circle(const Eigen::Matrix3d& Q, double r, cv::Mat& src, cv::Mat& dst,
                               double f, double f0);

}  // namespace reference

#endif  // ELLIPSE_TOOLKIT_TESTS_REFERENCE_H
