# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it.
# Included last by the top level, so that every program target already exists; the
# tests, benchmarks and fuzz harnesses have no install rule and stay in the build tree.
include(GNUInstallDirs)

# The programs and tools, each with its manual page man/NAME.1. A new program joins
# this list (and gets its page); everything else follows from here.
set(installed_programs KORVE sendrik reconstruct_study make_system_model simulate_scan
    snapshot_png snapshot_montage plot_likelihood image_quality nu4_report)

# A program without its page still builds and installs; the manual-page tests fail
# until the page is written.
foreach(program IN LISTS installed_programs)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(page ${CMAKE_SOURCE_DIR}/man/${program}.1)
  if(EXISTS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(WARNING "${program} is installed but has no manual page ${page}")
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The install tests know which programs are installed and where the build tree has
# them: "NAME=PATH,NAME=PATH,...".
set(program_paths "")
foreach(program IN LISTS installed_programs)
  string(APPEND program_paths "${program}=$<TARGET_FILE:${program}>,")
endforeach()
file(GLOB install_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/test_install_*.cpp)
foreach(src IN LISTS install_tests)
  get_filename_component(name ${src} NAME_WE)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE
      INSTALLED_PROGRAMS="${program_paths}" CMAKE_BIN="${CMAKE_COMMAND}"
      CPACK_BIN="${CMAKE_CPACK_COMMAND}" GROFF_BIN="${GROFF_PROGRAM}"
      PACKAGE_VERSION="${PROJECT_VERSION}" SANITIZED=$<BOOL:${SANITIZE}>)
    add_dependencies(${name} ${installed_programs})
  endif()
endforeach()

# --- Debian package: cpack -G DEB in the build folder -------------------------
set(CPACK_PACKAGE_NAME pet-slice)  # Debian names take no underscore
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PET slice reconstruction team")
set(CPACK_PACKAGE_CONTACT "PET slice reconstruction team <pet-slice@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "reconstruction of small-animal PET slices: sinogram former, MLEM reconstructor, tools")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sendrik takes one slice out of a scanner data file and maps its counts onto the\n"
    "tubes of the 192-detector ring; KORVE reconstructs the slice image from them by\n"
    "maximum-likelihood expectation-maximisation over a sparse system model. Tools\n"
    "make the system model, simulate scans of phantoms, draw snapshots and likelihood\n"
    "plots and compute image-quality figures.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps names the libraries the programs link (libc, libstdc++, libpng,
# the NIfTI library of the study driver) as the dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(SANITIZE)
  # A sanitizer build is packaged only to test the packaging: its name says so, and
  # its dependencies include the sanitizer run-time libraries.
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-sanitized_${PROJECT_VERSION})
  set(CPACK_DEBIAN_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}.deb)
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
