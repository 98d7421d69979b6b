# The portable Linux build: the system's compiler, with OpenSSL, libcurl and utf8proc linked
# statically from the prefix scripts/build-linux-deps fills, so the programs need only the C
# library and libgcc_s (which every glibc system has) from the system they run on.
#
#   cmake -S . -B build-portable -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-portable.cmake \
#         -DPT_LINUX_DEPS="$(scripts/build-linux-deps)"
#
# OpenSSL's certificate locations are those of the prefix's build (/etc/ssl: cert.pem and the
# hashed certs/ folder); SSL_CERT_FILE and SSL_CERT_DIR override them.

if(NOT PT_LINUX_DEPS AND DEFINED ENV{PT_LINUX_DEPS})
  set(PT_LINUX_DEPS "$ENV{PT_LINUX_DEPS}")
endif()
set(PT_LINUX_DEPS "${PT_LINUX_DEPS}" CACHE PATH
    "Prefix of the static Linux libraries built by scripts/build-linux-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PT_LINUX_DEPS)
if(NOT EXISTS "${PT_LINUX_DEPS}/linux-deps.txt")
  message(FATAL_ERROR "PT_LINUX_DEPS must name the prefix scripts/build-linux-deps prints")
endif()

# The prefix's packages first, and only their static archives.
list(PREPEND CMAKE_PREFIX_PATH "${PT_LINUX_DEPS}")
set(OPENSSL_ROOT_DIR "${PT_LINUX_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} "${PT_LINUX_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# As old a C library as Debian 12's toolchain allows (CMakeLists.txt, packaging/linux/).
set(PT_PORTABLE_GLIBC ON CACHE BOOL "Build for C libraries older than the build machine's" FORCE)
# libcurl is linked, not loaded from the system.
set(PT_LOAD_CURL OFF CACHE BOOL "Load libcurl at run time instead of linking it" FORCE)
