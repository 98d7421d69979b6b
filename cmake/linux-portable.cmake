# The portable Linux build: Zig's clang and libc++ (scripts/install-macos-toolchain) for
# x86_64 Linux against an old glibc chosen by version (PT_LINUX_GLIBC, default 2.28), with
# OpenSSL, libcurl, utf8proc, libarchive with its decompressors and libseccomp linked statically
# from the prefix scripts/build-linux-deps fills.
#
#   cmake -S . -B build-portable -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-portable.cmake \
#         -DPT_ZIG="$(scripts/install-macos-toolchain)" \
#         -DPT_LINUX_DEPS="$(scripts/build-linux-deps)"
#
# Zig links against stubs of that glibc version's shared objects, so a function the C library
# gained later fails to link instead of failing to start on an older system, and the headers
# say which version they serve (__GLIBC_MINOR__). libc++, its unwinder and the compiler runtime
# are linked statically: the programs need only glibc's own shared objects (libc, libm,
# libpthread, libdl and the loader). Nothing of the build machine's libraries or headers is
# used; packages are looked up in the prefix alone. CMake treats the build as a cross build
# (the C library is not the build machine's), so configure checks compile but never run.
#
# OpenSSL's certificate locations are those of the prefix's build (/etc/ssl: cert.pem and the
# hashed certs/ folder); SSL_CERT_FILE and SSL_CERT_DIR override them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The settings reach try_compile projects too, and may come from the environment.
foreach(var PT_ZIG PT_LINUX_GLIBC PT_LINUX_DEPS)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT PT_LINUX_GLIBC)
  set(PT_LINUX_GLIBC 2.28)
endif()
set(PT_ZIG "${PT_ZIG}" CACHE PATH "Zig from scripts/install-macos-toolchain")
set(PT_LINUX_GLIBC "${PT_LINUX_GLIBC}" CACHE STRING "Oldest glibc the programs run on")
set(PT_LINUX_DEPS "${PT_LINUX_DEPS}" CACHE PATH
    "Prefix of the static Linux libraries built by scripts/build-linux-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PT_ZIG PT_LINUX_GLIBC PT_LINUX_DEPS)
if(NOT EXISTS "${PT_ZIG}/wrap")
  message(FATAL_ERROR "PT_ZIG must name the directory scripts/install-macos-toolchain prints")
endif()
if(NOT PT_LINUX_DEPS)
  message(FATAL_ERROR "PT_LINUX_DEPS must name the prefix scripts/build-linux-deps prints")
endif()

# One program per tool: links to the toolchain's wrapper, named after the target (the wrapper
# reads its target from its name).
set(PT_ZIG_TARGET x86_64-linux-gnu.${PT_LINUX_GLIBC})
foreach(tool cc c++ ar ranlib)
  if(NOT EXISTS "${PT_ZIG}/${PT_ZIG_TARGET}-${tool}")
    file(CREATE_LINK wrap "${PT_ZIG}/${PT_ZIG_TARGET}-${tool}" SYMBOLIC)
  endif()
endforeach()
set(CMAKE_C_COMPILER "${PT_ZIG}/${PT_ZIG_TARGET}-cc")
set(CMAKE_CXX_COMPILER "${PT_ZIG}/${PT_ZIG_TARGET}-c++")
set(CMAKE_AR "${PT_ZIG}/${PT_ZIG_TARGET}-ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${PT_ZIG}/${PT_ZIG_TARGET}-ranlib" CACHE FILEPATH "Ranlib")
# zig emits debug information unless told not to: only a build type that asks for it (-g) gets
# it. The shipped programs are stripped.
set(CMAKE_C_FLAGS_INIT "-g0")
set(CMAKE_CXX_FLAGS_INIT "-g0")
# zig's ar writes the symbol table itself.
set(CMAKE_C_ARCHIVE_FINISH "")
set(CMAKE_CXX_ARCHIVE_FINISH "")

# Packages come from the dependency prefix alone (scripts/build-linux-deps names the stage it
# fills), and pkg-config sees only that prefix, never /usr/lib/pkgconfig.
set(CMAKE_FIND_ROOT_PATH "${PT_LINUX_DEPS}")
set(ENV{PKG_CONFIG_LIBDIR} "${PT_LINUX_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# libcurl is linked, not loaded from the system.
set(PT_LOAD_CURL OFF CACHE BOOL "Load libcurl at run time instead of linking it" FORCE)
