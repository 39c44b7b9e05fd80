# Debian packages through CPack's DEB generator. In a tree configured with
# CMAKE_INSTALL_PREFIX=/usr (the "package" preset), `cpack -G DEB` makes two:
#
#   lib<name><soversion>  the versioned shared library, named after its
#                         SONAME (libQuarnAprWrapperDll.so.1 gives
#                         libquarnaprwrapperdll1); its dependencies are
#                         computed from the binary by dpkg-shlibdeps
#   lib<name>-dev         headers, the unversioned link, the CMake package
#                         files and the pkg-config file; it depends on the
#                         runtime package of the same version and on
#                         libapr1-dev
set(QUARNAPR_DEB_MAINTAINER "QuarnAprWrapper maintainers <maintainers@quarnaprwrapper.example>"
    CACHE STRING "Maintainer field of the Debian packages")

get_target_property(QUARNAPR_DEB_SONAME_NAME QuarnAprWrapperDll OUTPUT_NAME)
if(NOT QUARNAPR_DEB_SONAME_NAME)
    set(QUARNAPR_DEB_SONAME_NAME QuarnAprWrapperDll)
endif()
string(TOLOWER "lib${QUARNAPR_DEB_SONAME_NAME}" QUARNAPR_DEB_BASE)
# Debian separates a name that ends in a digit from the SONAME's version.
set(QUARNAPR_DEB_SEP "")
if(QUARNAPR_DEB_BASE MATCHES "[0-9]$")
    set(QUARNAPR_DEB_SEP "-")
endif()
set(QUARNAPR_DEB_RUNTIME "${QUARNAPR_DEB_BASE}${QUARNAPR_DEB_SEP}${PROJECT_VERSION_MAJOR}")
set(QUARNAPR_DEB_DEV "${QUARNAPR_DEB_BASE}-dev")

# Every package carries its copyright file and a changelog, compressed the
# way Debian wants (gzip -9n: no name, no time stamp).
string(TIMESTAMP QUARNAPR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
find_program(QUARNAPR_GZIP gzip)
if(QUARNAPR_GZIP)
    execute_process(COMMAND ${QUARNAPR_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
        OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
    foreach(component_package IN ITEMS "Runtime;${QUARNAPR_DEB_RUNTIME}" "Development;${QUARNAPR_DEB_DEV}")
        list(GET component_package 0 component)
        list(GET component_package 1 package)
        # Only in the packages, not in a plain `cmake --install`.
        install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
    endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnaprwrapper)
set(CPACK_PACKAGE_VENDOR "QuarnAprWrapper")
set(CPACK_PACKAGE_CONTACT "${QUARNAPR_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below begins with its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE quarnaprwrapper)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Minor versions only add to the ABI: a binary built against x.y runs with
# any later x.z.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUARNAPR_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "C++ classes over the Apache Portable Runtime
QuarnAprWrapper gives C++17 programs one set of classes over APR 1.x:
threads, child processes and a pool of worker threads; mutexes,
reader-writer locks, scoped guards, condition variables and auto-reset
events; file-system entries, folders, memory maps and dynamic libraries;
UUIDs and time values.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QUARNAPR_DEB_DEV})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libapr1-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "C++ classes over the Apache Portable Runtime - development files
QuarnAprWrapper gives C++17 programs one set of classes over APR 1.x:
threads, child processes and a pool of worker threads; mutexes,
reader-writer locks, scoped guards, condition variables and auto-reset
events; file-system entries, folders, memory maps and dynamic libraries;
UUIDs and time values.
.
This package contains the headers, the CMake package files
(find_package(QuarnAprWrapper)) and the pkg-config file (quarnaprwrapper).")

include(CPack)
