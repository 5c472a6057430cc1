# Lets other projects write find_package(EllipseToolkit) and link EllipseToolkit::fitting
# and EllipseToolkit::conic, and, with COMPONENTS circle or detect (when built),
# EllipseToolkit::circle and EllipseToolkit::detect. The OpenCV-backed libraries have export
# sets of their own so that only a component asked for loads OpenCV.
include(CMakePackageConfigHelpers)
set(ELLIPSE_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/EllipseToolkit)
install(TARGETS ellipse_common ellipse_fitting ellipse_conic EXPORT EllipseToolkitTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(ELLIPSE_HEADERS include/EllipseFitting.h include/EllipseAnalysis.h include/ToolkitFiles.h)
set(ELLIPSE_WITH_CIRCLE OFF)
if(TARGET ellipse_circle)  # built when OpenCV is found
  set(ELLIPSE_WITH_CIRCLE ON)
  list(APPEND ELLIPSE_HEADERS include/FrontView.h)
  install(TARGETS ellipse_circle EXPORT EllipseToolkitCircleTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT EllipseToolkitCircleTargets NAMESPACE EllipseToolkit::
          DESTINATION ${ELLIPSE_CONFIG_DIR})
endif()
set(ELLIPSE_WITH_DETECT OFF)
if(TARGET ellipse_detect)  # built when OpenCV is found
  set(ELLIPSE_WITH_DETECT ON)
  list(APPEND ELLIPSE_HEADERS include/EllipseDetection.h)
  # The image reader goes with it (the detector's file reading; the programs' too).
  list(APPEND ELLIPSE_HEADERS include/ImageIO.h)
  install(TARGETS ellipse_detect ellipse_imageio EXPORT EllipseToolkitDetectTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT EllipseToolkitDetectTargets NAMESPACE EllipseToolkit::
          DESTINATION ${ELLIPSE_CONFIG_DIR})
endif()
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
