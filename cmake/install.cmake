# Installation layout and the Debian package.
#
#   cmake --install <build> [--prefix <dir>]    binary, manual page, completions,
#                                               systemd unit, example configuration
#                                               in share/doc/tarvik/, the polkit
#                                               and drop-in examples in its examples/
#   cpack -G DEB   (in <build>)                 the same as a .deb for /usr, with the
#                                               configuration as a conffile in
#                                               /etc/velk-exporter/
include(GNUInstallDirs)

set(tarvik_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(tarvik_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

# The manual page and the completion scripts come from the built binary itself,
# so they always match its option table.
find_program(TARVIK_GZIP gzip REQUIRED)
set(tarvik_generated)
foreach(doc "--help-man;tarvik.1.gz" "--completion-script-bash;tarvik.bash" "--completion-script-zsh;_tarvik")
  list(GET doc 0 switch)
  list(GET doc 1 file)
  set(gzip_arg)
  if(file MATCHES "\\.gz$")
    set(gzip_arg -DGZIP=${TARVIK_GZIP})
  endif()
  add_custom_command(OUTPUT ${tarvik_pkg_bin}/${file}
    COMMAND ${CMAKE_COMMAND} -DTARVIK=$<TARGET_FILE:tarvik> -DSWITCH=${switch} -DOUTPUT=${tarvik_pkg_bin}/${file}
            ${gzip_arg} -P ${tarvik_pkg_src}/generate.cmake
    DEPENDS tarvik ${tarvik_pkg_src}/generate.cmake
    COMMENT "Generating ${file} from tarvik ${switch}"
    VERBATIM)
  list(APPEND tarvik_generated ${tarvik_pkg_bin}/${file})
endforeach()
add_custom_target(tarvik_docs ALL DEPENDS ${tarvik_generated})

install(TARGETS tarvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tarvik)
install(FILES ${tarvik_pkg_bin}/tarvik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tarvik)
install(FILES ${tarvik_pkg_bin}/tarvik.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarvik COMPONENT tarvik)
install(FILES ${tarvik_pkg_bin}/_tarvik DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tarvik)

# The unit names the binary by its absolute path, which is known only at install
# time (--prefix for cmake --install, /usr inside the package), so it is
# configured then, straight into the destination: installations into different
# prefixes may run at the same time. lib/systemd/system rather than a libdir:
# systemd looks there whatever the architecture.
install(CODE "
  set(TARVIK_UNIT_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarvik\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tarvik.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${tarvik_pkg_src}/tarvik.service.in\" \"\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
" COMPONENT tarvik)
install(FILES ${tarvik_pkg_src}/tarvik.socket DESTINATION lib/systemd/system COMPONENT tarvik)

# The example configuration: documentation for a plain installation, the live
# configuration file in the package. The package builds only the components
# named in CPACK_COMPONENTS_ALL, so "example" stays out of it and "conffile"
# (excluded from a plain cmake --install) goes in.
install(FILES ${tarvik_pkg_src}/tarvik.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT example)
install(FILES ${tarvik_pkg_src}/tarvik.yaml DESTINATION /etc/velk-exporter COMPONENT conffile EXCLUDE_FROM_ALL)

# How to let the service read the resolver's Monitor interface (failure
# counters, server state): a polkit rule and a unit drop-in, shipped as
# documentation in the package as well, never installed where they would
# take effect.
install(FILES ${tarvik_pkg_src}/examples/50-tarvik-resolved-monitor.rules
              ${tarvik_pkg_src}/examples/tarvik-resolved-monitor-root.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tarvik)

set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(TARVIK_VERSION)
  set(CPACK_PACKAGE_VERSION ${TARVIK_VERSION})
endif()
set(CPACK_PACKAGE_CONTACT "tarvik maintainers <tarvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus metrics from the systemd-resolved statistics")
set(CPACK_PACKAGE_DESCRIPTION
    "tarvik serves the statistics of systemd-resolved (cache size, hits and misses, DNSSEC verdicts, transactions) as Prometheus metrics over HTTP, reading them afresh on every scrape.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tarvik conffile)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME tarvik)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are read off the binary by dpkg-shlibdeps (dpkg-dev);
# the bus client library, the TLS, crypto and crypt libraries and libzstd are
# opened at run time, where it cannot see them, so they are named here
# (libcrypto.so.3 is in libssl3), with the lowest versions that have every
# call the program makes, as dpkg-shlibdeps found them when the binary linked
# the libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0, libssl3 (>= 3.0.0), libcrypt1 (>= 1:4.1.0), libzstd1 (>= 1.5.2)")
# The statistics come from systemd-resolved, which is only suggested: apt
# installs what a package recommends, and installing the resolver points the
# host's /etc/resolv.conf at its stub. Which resolver a host runs is the
# administrator's decision, never a side effect of installing this package.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd-resolved")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tarvik_pkg_src}/debian/conffiles ${tarvik_pkg_src}/debian/postinst
    ${tarvik_pkg_src}/debian/prerm ${tarvik_pkg_src}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)

if(TARVIK_TESTS)
  # Exit status 77 marks a test that cannot run here (tool missing, not root);
  # the script says why.
  set(tarvik_pkg_tests ${PROJECT_SOURCE_DIR}/tests/packaging)
  add_test(NAME packaging.install_tree
           COMMAND bash ${tarvik_pkg_tests}/install_tree.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  add_test(NAME packaging.unit
           COMMAND bash ${tarvik_pkg_tests}/unit.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  add_test(NAME packaging.alerts COMMAND bash ${tarvik_pkg_tests}/alerts.sh ${PROJECT_SOURCE_DIR})
  add_test(NAME packaging.dashboard
           COMMAND python3 ${tarvik_pkg_tests}/dashboard.py ${PROJECT_SOURCE_DIR}/docs/grafana-dashboard.json)
  set_tests_properties(packaging.install_tree packaging.unit packaging.alerts packaging.dashboard
                       PROPERTIES SKIP_RETURN_CODE 77 LABELS packaging TIMEOUT 600)
  # A package of an instrumented binary is nothing anyone would install.
  if(NOT TARVIK_SANITIZE AND NOT TARVIK_TSAN)
    add_test(NAME packaging.deb
             COMMAND bash ${tarvik_pkg_tests}/deb.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    # cpack re-runs the build of this tree and dpkg takes a system-wide lock:
    # run it alone.
    set_tests_properties(packaging.deb PROPERTIES SKIP_RETURN_CODE 77 LABELS packaging TIMEOUT 600 RUN_SERIAL ON)
  endif()
endif()
