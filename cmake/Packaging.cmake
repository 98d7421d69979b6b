# Documentation, shell integration and the Debian package: man pages generated from their scdoc
# sources, completions installed where each shell looks for them, and CPack's DEB generator.

include(GNUInstallDirs)

# Man pages: docs/man/NAME.1.scd -> build/man/NAME.1.gz (gzip -9n, as Debian ships them).
find_program(PT_SCDOC scdoc)
find_program(PT_GZIP gzip)
if(PT_SCDOC AND PT_GZIP)
  set(PT_MAN_PAGES)
  foreach(page pellor-tessel pellor-tessel-feed)
    set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.1.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"${PT_SCDOC}\" < \"${source}\" | \"${PT_GZIP}\" -9n > \"${output}\""
      DEPENDS ${source}
      COMMENT "Generating man page ${page}(1)"
      VERBATIM)
    list(APPEND PT_MAN_PAGES ${output})
  endforeach()
  add_custom_target(man ALL DEPENDS ${PT_MAN_PAGES})
  install(FILES ${PT_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink pellor-tessel.1.gz
    \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/ambrel.1.gz)")
else()
  # Said at configure time and again by cmake --install, so the pages never drop out silently.
  set(PT_NO_MAN_PAGES "scdoc or gzip not found: the man pages are not built and not installed \
(install scdoc, for example with scripts/install-deps, and configure again)")
  message(WARNING "${PT_NO_MAN_PAGES}")
  install(CODE "message(WARNING \"${PT_NO_MAN_PAGES}\")")
endif()

# Completions, in the directories bash-completion, zsh and fish read for packaged programs.
set(PT_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "Directory for bash completions, relative to the prefix")
set(PT_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    CACHE STRING "Directory for zsh completions, relative to the prefix")
set(PT_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
    CACHE STRING "Directory for fish completions, relative to the prefix")
foreach(name pellor-tessel ambrel pellor-tessel-feed)
  # bash-completion loads a completion by the name of the command being completed.
  install(FILES completions/pellor-tessel.bash DESTINATION ${PT_BASH_COMPLETION_DIR} RENAME ${name})
endforeach()
install(FILES completions/_pellor-tessel DESTINATION ${PT_ZSH_COMPLETION_DIR})
install(FILES completions/pellor-tessel.fish DESTINATION ${PT_FISH_COMPLETION_DIR})
install(FILES completions/pellor-tessel.fish DESTINATION ${PT_FISH_COMPLETION_DIR} RENAME ambrel.fish)
install(FILES completions/pellor-tessel-feed.fish DESTINATION ${PT_FISH_COMPLETION_DIR})

# Debian's copyright and changelog files for the package (a native package: changelog.gz).
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pellor-tessel)
if(PT_GZIP)
  set(PT_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(
    OUTPUT ${PT_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "\"${PT_GZIP}\" -9n < \"${CMAKE_SOURCE_DIR}/packaging/debian/changelog\" > \"${PT_CHANGELOG}\""
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
    VERBATIM)
  add_custom_target(debian-changelog ALL DEPENDS ${PT_CHANGELOG})
  install(FILES ${PT_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pellor-tessel)
endif()

# The Debian package: cpack -G DEB (scripts/package configures, builds and checks it).
set(CPACK_PACKAGE_NAME pellor-tessel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(PT_PACKAGE_MAINTAINER "Pellor Tessel maintainers <maintainers@pellor-tessel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${PT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "deterministic on-demand file scanner")
set(CPACK_PACKAGE_DESCRIPTION
    "Hashes every regular file with SHA-256 and matches it against built-in\nrules and the rules of a signed, data-only feed. Reports as text or JSON\nwith meaningful exit codes, moves matches into an encrypted, recoverable\nquarantine only on explicit opt-in, and offers a foreground watch mode that\nstops fail-closed when it cannot vouch for coverage. It does not replace an\ninstalled antivirus.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The feed download loads libcurl when it is first used, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
# Directories the package shares with the system are not its own.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
