# Lets other projects write find_package(EllipseToolkit) and link EllipseToolkit::fitting,
# EllipseToolkit::conic and, when built, EllipseToolkit::circle and EllipseToolkit::detect.
include(CMakePackageConfigHelpers)
set(ELLIPSE_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/EllipseToolkit)

set(ELLIPSE_INSTALL_TARGETS ellipse_common ellipse_fitting ellipse_conic)
set(ELLIPSE_HEADERS include/EllipseFitting.h include/EllipseAnalysis.h)
set(ELLIPSE_WITH_OPENCV OFF)
if(TARGET ellipse_circle)  # built when OpenCV is found
  list(APPEND ELLIPSE_INSTALL_TARGETS ellipse_circle)
  list(APPEND ELLIPSE_HEADERS include/FrontView.h)
  set(ELLIPSE_WITH_OPENCV ON)
endif()
if(TARGET ellipse_detect)  # built when OpenCV is found
  list(APPEND ELLIPSE_INSTALL_TARGETS ellipse_detect)
  list(APPEND ELLIPSE_HEADERS include/EllipseDetection.h)
  set(ELLIPSE_WITH_OPENCV ON)
endif()

install(TARGETS ${ELLIPSE_INSTALL_TARGETS} EXPORT EllipseToolkitTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${ELLIPSE_HEADERS}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ellipse_toolkit)
install(EXPORT EllipseToolkitTargets NAMESPACE EllipseToolkit:: DESTINATION ${ELLIPSE_CONFIG_DIR})
configure_package_config_file(cmake/EllipseToolkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/EllipseToolkitConfig.cmake INSTALL_DESTINATION ${ELLIPSE_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/EllipseToolkitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/EllipseToolkitConfig.cmake
              ${PROJECT_BINARY_DIR}/EllipseToolkitConfigVersion.cmake
        DESTINATION ${ELLIPSE_CONFIG_DIR})
