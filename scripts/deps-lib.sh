# Shared by scripts/build-linux-deps, build-windows-deps and build-macos-deps (sourced, not run):
# builds static libraries from Debian's own source packages into a per-user cache outside the
# checkout, keyed by everything that goes into them, and prints the prefix.
#
#   ${XDG_CACHE_HOME:-~/.cache}/pellor-tessel/<platform>-deps/<key>/
#
# The key covers the source package versions, the toolchain's versions (deps_toolchain_inputs),
# the package set, the commands of the calling script, of this file and of deps_key_files
# (comments do not count), so any checkout on this machine (CI's fresh clones too) shares one
# build. A prefix is built in a temporary directory and renamed into place only when complete;
# a warm run prints the prefix at once and changes nothing. Builders of one key take turns.
#
# The calling script sets, then calls deps_main "$@":
#   deps_platform        linux, windows or macos (cache folder, messages, the marker file)
#   deps_key_prefix      put before the key's hash (macOS: the architecture and a dash)
#   deps_packages        source packages to build, in order within their chain
#   deps_chains          chains of packages: each builds in order, the chains side by side
#   deps_pin             associative array PACKAGE -> pinned version
#   deps_key_files       further files whose commands join the key (toolchain files)
#   deps_toolchain_inputs  lines describing the toolchain, for the key
#   deps_cc, deps_ar     the C compiler and archiver for the target
#   deps_cmake_args      arguments that make a CMake project build for the target (@STAGE@
#                        stands for the stage being filled)
#   deps_optimize        the optimisation flag for every library (default -O2)
# and may define build_PACKAGE to override a recipe below. Each recipe gets $src (the unpacked
# source, Debian's patches applied), $build (an empty folder) and installs into $stage.
#
# Adding a library: write recipe_NAME here (and build_NAME in the platform script where it
# differs), add NAME to deps_packages and to a chain after what it needs (a chain is ordered;
# chains run side by side), its epoch to deps_epoch if its version has one, and, where the
# program finds it with pkg-config, install a .pc file into $stage/lib/pkgconfig as utf8proc's
# recipe does; add its licence folder to scripts/pack's LIBRARIES. The key changes with the list and the
# recipe, so every cache rebuilds once.
#
# Environment: PT_DEPS_CACHE  another cache root for every platform; PT_JOBS  parallel jobs
# (default nproc).

deps_say() { echo "build-$deps_platform-deps: $*" >&2; }
deps_die() { deps_say "$*"; exit 1; }

# The commands of a script, not its comments.
deps_commands() { grep -v -E '^[[:space:]]*#' "$1" | sha256sum | cut -c1-64; }

# unpack PACKAGE -> prints the source directory
deps_unpack() {
  local p="$1" v="${deps_version[$1]}"
  local dsc="$deps_work/src/${p}_${v#*:}.dsc"
  dpkg-source -x "$dsc" "$deps_work/src/$p" >"$deps_work/unpack-$p.log" 2>&1 ||
    { tail -20 "$deps_work/unpack-$p.log" >&2; return 1; }
  echo "$deps_work/src/$p"
}

# The sources' folder is a temporary one of the build machine: compiled file names (curl's
# __FILE__, debug information) are relative to it. OpenSSL records its flags in the library, so
# it gets none.
deps_prefix_map() { echo "-ffile-prefix-map=$deps_work/src/="; }

# cmake_dep SOURCE BUILD [-D...]: configure a CMake package for the target, installing into the
# stage.
cmake_dep() {
  local src="$1" build="$2"; shift 2
  cmake -S "$src" -B "$build" -G Ninja "${deps_cmake_args[@]//@STAGE@/$stage}" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$deps_optimize -DNDEBUG $(deps_prefix_map)" \
    -DCMAKE_CXX_FLAGS_RELEASE="$deps_optimize -DNDEBUG $(deps_prefix_map)" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF "$@"
}

# --- recipes -------------------------------------------------------------------------------

# The epochs of the source packages that have one (apt-get source needs them).
declare -gA deps_epoch=([zlib]=1:)

# OpenSSL: libcrypto (EVP: Ed25519, AES-256-GCM, HKDF, HMAC, SHA-256, RAND, PEM/PKCS#8) and
# libssl for curl. No shared libraries, modules, engines, DSO or legacy provider; no protocols
# or algorithms that neither the program nor TLS 1.2/1.3 to a web server uses. The platform
# script sets openssl_target, openssl_dir (OPENSSLDIR: where the system's certificates are,
# and a folder only administrators can write) and openssl_args. The prefix is OPENSSLDIR too:
# it names the (unused) module and engine folders compiled into the library, which must not be
# a folder of the build machine.
recipe_openssl() {
  (cd "$build" && "$src/Configure" "$openssl_target" "${openssl_args[@]}" \
      --prefix="$openssl_dir" --libdir=lib "--openssldir=$openssl_dir" \
      no-shared no-tests no-module no-dso no-engine no-legacy no-deprecated no-autoload-config \
      no-comp no-async no-ssl3 no-dtls no-psk no-srp no-srtp no-nextprotoneg no-ct no-ocsp \
      no-cmp no-cms no-ts no-scrypt no-siv no-ocb no-des no-dsa no-ec2m \
      no-aria no-bf no-blake2 no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4 \
      no-rmd160 no-seed no-siphash no-sm2 no-sm3 no-sm4 no-whirlpool no-gost "$deps_optimize")
  make -C "$build" -j"$deps_jobs" build_generated
  # The two libraries only (build_libs and install_dev would also build the apps' library).
  make -C "$build" -j"$deps_jobs" libcrypto.a libssl.a libcrypto.pc libssl.pc openssl.pc
  mkdir -p "$stage/include/openssl" "$stage/lib/pkgconfig"
  cp "$src"/include/openssl/*.h "$build"/include/openssl/*.h "$stage/include/openssl/"
  cp "$build"/libcrypto.a "$build"/libssl.a "$stage/lib/"
  local pc
  for pc in "$build"/*.pc; do
    sed "s|^prefix=.*|prefix=$stage|" "$pc" >"$stage/lib/pkgconfig/${pc##*/}"
  done
}

# libcurl: HTTP(S) only over OpenSSL, proxies kept; no other protocols, compression, IDN, PSL,
# SSH, HTTP/2, cookies, HSTS, alt-svc, DoH, NTLM or netrc; trust comes from the program. The
# platform script adds curl_args.
recipe_curl() {
  cmake_dep "$src" "$build" -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=TRUE \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DCURL_USE_OPENSSL=ON \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON \
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_PROGRESS_METER=ON \
    -DCURL_DISABLE_GETOPTIONS=ON -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    "${curl_args[@]}"
  ninja -C "$build" -j"$deps_jobs" install
  rm -f "$stage/bin/curl-config"
  # The static library needs CURL_STATICLIB in its users; curl's CMake package says so, its
  # pkg-config file does not.
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DCURL_STATICLIB|' "$stage/lib/pkgconfig/libcurl.pc"
}

# utf8proc: one C file. Static, so its users need UTF8PROC_STATIC (else dllimport on Windows).
recipe_utf8proc() {
  mkdir -p "$stage/include" "$stage/lib/pkgconfig"
  "$deps_cc" $deps_optimize "$(deps_prefix_map)" -fPIC -DUTF8PROC_STATIC -I"$src" -c "$src/utf8proc.c" -o "$build/utf8proc.o"
  "$deps_ar" rcs "$stage/lib/libutf8proc.a" "$build/utf8proc.o"
  cp "$src/utf8proc.h" "$stage/include/"
  cat >"$stage/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libutf8proc
Description: UTF8 processing (static)
Version: ${deps_version[utf8proc]%%-*}
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir} -DUTF8PROC_STATIC
EOF
}

recipe_googletest() {
  cmake_dep "$src" "$build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  ninja -C "$build" -j"$deps_jobs" install
}

# --- the archive reader (check --archives) ---------------------------------------------------
# libarchive with the four decompressors the reader uses, nothing else: no crypto (encrypted
# members are refused), XML, ACLs, iconv or programs. A chain "zlib bzip2 xz-utils libzstd
# libarchive", beside the others.

# zlib: a handful of C files, without the gz* file functions, which libarchive does not use.
# On macOS zutil.h takes the target for classic Mac OS and hides fdopen behind a macro, which
# breaks the SDK's stdio.h; a macro of its own name keeps it (and changes nothing elsewhere).
recipe_zlib() {
  local f
  mkdir -p "$stage/include" "$stage/lib"
  for f in adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr zutil; do
    "$deps_cc" $deps_optimize "$(deps_prefix_map)" -fPIC -Dfdopen=fdopen -I"$src" -c "$src/$f.c" -o "$build/$f.o"
  done
  "$deps_ar" rcs "$stage/lib/libz.a" "$build"/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$stage/include/"
}

recipe_bzip2() {
  local f
  mkdir -p "$stage/include" "$stage/lib"
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$deps_cc" $deps_optimize "$(deps_prefix_map)" -fPIC -I"$src" -c "$src/$f.c" -o "$build/$f.o"
  done
  "$deps_ar" rcs "$stage/lib/libbz2.a" "$build"/*.o
  cp "$src/bzlib.h" "$stage/include/"
}

# liblzma alone (no xz, lzma or their links).
recipe_xz-utils() {
  cmake_dep "$src" "$build" -DBUILD_TESTING=OFF -DCREATE_XZ_SYMLINKS=OFF -DCREATE_LZMA_SYMLINKS=OFF
  ninja -C "$build" -j"$deps_jobs" liblzma
  mkdir -p "$stage/include/lzma" "$stage/lib"
  cp "$build/liblzma.a" "$stage/lib/"
  cp "$src/src/liblzma/api/lzma.h" "$stage/include/"
  cp "$src"/src/liblzma/api/lzma/*.h "$stage/include/lzma/"
}

# libzstd: the decoder alone, a sixth of the library's code (libarchive only reads, and
# leaves its writer out without the encoder), without the legacy formats, whose frames
# libarchive never hands it, and single-threaded; its symbols and xxhash's prefixed as zstd's
# own build does. The assembly decoder assembles to nothing where it does not apply.
recipe_libzstd() {
  local f
  mkdir -p "$stage/include" "$stage/lib"
  for f in "$src"/lib/common/*.c "$src"/lib/decompress/*.c "$src"/lib/decompress/*.S; do
    "$deps_cc" $deps_optimize "$(deps_prefix_map)" -fPIC -DXXH_NAMESPACE=ZSTD_ -DZSTD_LEGACY_SUPPORT=0 \
      -c "$f" -o "$build/${f##*/}.o"
  done
  "$deps_ar" rcs "$stage/lib/libzstd.a" "$build"/*.o
  cp "$src/lib/zstd.h" "$src/lib/zstd_errors.h" "$stage/include/"
}

# The static library only, on the decompressors above (their archives named, so nothing of the
# build machine's is found). Its file is libarchive_static.a where CMake builds a DLL beside it
# (Windows), libarchive.a elsewhere; it is installed as libarchive.a.
recipe_libarchive() {
  cmake_dep "$src" "$build" -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_TEST=OFF -DENABLE_INSTALL=ON -DENABLE_OPENSSL=OFF -DENABLE_NETTLE=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_CNG=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF \
    -DENABLE_LIBGCC=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_ICONV=OFF \
    -DPOSIX_REGEX_LIB=NONE -DENABLE_WIN32_XMLLITE=OFF \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_ZSTD=ON \
    -DZLIB_LIBRARY="$stage/lib/libz.a" -DZLIB_INCLUDE_DIR="$stage/include" \
    -DBZIP2_LIBRARIES="$stage/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$stage/include" \
    -DLIBLZMA_LIBRARY="$stage/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$stage/include" \
    -DZSTD_LIBRARY="$stage/lib/libzstd.a" -DZSTD_INCLUDE_DIR="$stage/include" \
    -DCMAKE_C_FLAGS="-DLZMA_API_STATIC"
  ninja -C "$build" -j"$deps_jobs" archive_static
  mkdir -p "$stage/include" "$stage/lib"
  local built="$build/libarchive/libarchive_static.a"
  [ -f "$built" ] || built="$build/libarchive/libarchive.a"
  cp "$built" "$stage/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$stage/include/"
}

# libseccomp (Linux): autotools; the library, its headers and its .pc file. Its build makes the
# system call table with gperf.
recipe_libseccomp() {
  command -v gperf >/dev/null || { echo "gperf is missing: run scripts/install-deps"; return 1; }
  (cd "$build" && "$src/configure" --prefix="$stage" --libdir="$stage/lib" --enable-static \
      --disable-shared --disable-python CC="$deps_cc" AR="$deps_ar" RANLIB="$deps_ar s" \
      CFLAGS="$deps_optimize $(deps_prefix_map) -fPIC")
  make -C "$build/src" -j"$deps_jobs" install-libLTLIBRARIES
  make -C "$build/include" install
  make -C "$build" install-pkgconfDATA
  rm -f "$stage/lib/libseccomp.la"
}

# --- the run -------------------------------------------------------------------------------

deps_build_one() {   # deps_build_one PACKAGE
  local p="$1" src build="$deps_work/build/$1"
  src="$(deps_unpack "$p")"
  mkdir -p "$build"
  # The package's own date, not the build's, wherever a library records one.
  SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)"
  export SOURCE_DATE_EPOCH
  if declare -F "build_$p" >/dev/null; then "build_$p"; else "recipe_$p"; fi
  # The licence texts travel with the libraries into the release archives: Debian's copyright
  # file (every licence in the source, in full) and upstream's own.
  mkdir -p "$stage/share/licenses/$p"
  cp "$src/debian/copyright" "$stage/share/licenses/$p/copyright"
  find "$src" -maxdepth 1 -type f \( -iname 'LICENSE*' -o -iname 'COPYING*' \) \
    -exec cp {} "$stage/share/licenses/$p/" \;
}

deps_chain() {   # deps_chain NAME PACKAGE...: build packages in order, output to NAME.log
  local name="$1"; shift
  (
    set -euo pipefail
    for p in "$@"; do
      local t=$(date +%s)
      echo "== $p ${deps_version[$p]}"
      deps_build_one "$p"
      echo "== $p done in $(( $(date +%s) - t )) s"
    done
  ) >"$deps_work/$name.log" 2>&1
}

deps_main() {
  set -euo pipefail
  local root cache_root marker key inputs p
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  : "${deps_optimize:=-O2}"
  deps_jobs="${PT_JOBS:-$(nproc)}"
  cache_root="${PT_DEPS_CACHE:+$PT_DEPS_CACHE/$deps_platform-deps}"
  cache_root="${cache_root:-${XDG_CACHE_HOME:-$HOME/.cache}/pellor-tessel/$deps_platform-deps}"
  marker="$deps_platform-deps.txt"

  for tool in cmake ninja make perl dpkg-source dpkg-parsechangelog "$deps_cc" "$deps_ar"; do
    command -v "$tool" >/dev/null || deps_die "$tool is missing: run scripts/install-deps"
  done
  local specs=() dscs
  for p in "${deps_packages[@]}"; do specs+=("$p${deps_pin[$p]:+=${deps_pin[$p]}}"); done
  dscs="$("$root/scripts/debian-sources" "${specs[@]}")"

  declare -gA deps_version=()
  inputs=""
  for p in "${deps_packages[@]}"; do
    deps_version[$p]="$(echo "$dscs" | sed -n "s/^${p}_\(.*\)\.dsc$/\1/p")"
    [ -n "${deps_version[$p]}" ] ||
      deps_die "no source package $p${deps_pin[$p]:+=${deps_pin[$p]}} in the archive (apt-cache showsrc $p lists what is there)"
    inputs+="source $p ${deps_version[$p]}"$'\n'
  done
  inputs+="chains ${deps_chains[*]/%/;}"$'\n'
  inputs+="optimize $deps_optimize"$'\n'
  inputs+="$deps_toolchain_inputs"
  inputs+="script $(deps_commands "$0")"$'\n'
  inputs+="deps-lib $(deps_commands "${BASH_SOURCE[0]}")"$'\n'
  local f
  for f in "${deps_key_files[@]}"; do inputs+="file ${f##*/} $(deps_commands "$f")"$'\n'; done
  key="$deps_key_prefix$(printf '%s' "$inputs" | sha256sum | cut -c1-16)"
  local prefix="$cache_root/$key"

  if [ "${1:-}" = "--print-key" ]; then
    echo "$key"
    printf '%s' "$inputs"
    return 0
  fi
  if [ -f "$prefix/$marker" ]; then
    echo "$prefix"
    return 0
  fi

  # --- cold: one builder at a time per key ---------------------------------------------------
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock-$key"
  flock 9
  if [ -f "$prefix/$marker" ]; then   # another run finished it while we waited
    echo "$prefix"
    return 0
  fi
  rm -rf "$cache_root/.work-$key-"* "$cache_root/.stage-$key-"*   # left by an interrupted run
  deps_work="$cache_root/.work-$key-$$"
  stage="$cache_root/.stage-$key-$$"
  trap 'rm -rf "$deps_work" "$stage"' EXIT
  mkdir -p "$deps_work/src" "$stage"
  local started
  started=$(date +%s)
  deps_say "building ${deps_packages[*]} into $prefix (logs in $deps_work while it runs)"

  # Sources: fetched through apt (checked against the signed Sources index), unpacked with their
  # Debian patches applied.
  # The .dsc names carry no epoch, which apt-get source needs.
  local fetch_specs=()
  for p in "${deps_packages[@]}"; do fetch_specs+=("$p=${deps_epoch[$p]:-}${deps_version[$p]}"); done
  (cd "$deps_work/src" && apt-get source --download-only "${fetch_specs[@]}") >"$deps_work/fetch.log" 2>&1 ||
    { tail -20 "$deps_work/fetch.log" >&2; deps_die "could not fetch the source packages"; }

  local pids=() names=() i=0 chain failed=0
  for chain in "${deps_chains[@]}"; do
    # shellcheck disable=SC2086  # a chain is a blank-separated list of package names
    deps_chain "chain$i" $chain &
    pids+=($!)
    names+=("chain$i")
    i=$((i + 1))
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed=1; done
  for chain in "${names[@]}"; do
    grep -h '^== .* done in' "$deps_work/$chain.log" | sed "s/^== /build-$deps_platform-deps: /" >&2 || true
  done
  if [ $failed -ne 0 ]; then
    for chain in "${names[@]}"; do
      if ! tail -1 "$deps_work/$chain.log" | grep -q 'done in'; then
        deps_say "failed; the end of $chain.log:"
        tail -40 "$deps_work/$chain.log" >&2
        cp "$deps_work/$chain.log" "$cache_root/last-failure.log"
      fi
    done
    deps_die "failed (full log: $cache_root/last-failure.log)"
  fi

  # Point every file that names the stage at the final prefix, then publish by renaming.
  rm -rf "$stage/share/man" "$stage/share/doc" "$stage/bin"
  grep -rlIF "$stage" "$stage" | while read -r f; do sed -i "s|$stage|$prefix|g" "$f"; done
  local elapsed=$(( $(date +%s) - started ))
  {
    echo "Static $deps_platform libraries for pellor-tessel, built by scripts/build-$deps_platform-deps."
    echo "key $key"
    printf '%s' "$inputs"
    echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ) in ${elapsed} s with -j$deps_jobs"
  } >"$stage/$marker"
  rm -rf "$prefix"
  mv -T "$stage" "$prefix"
  trap - EXIT
  rm -rf "$deps_work"
  deps_say "done in ${elapsed} s: $prefix ($(du -sh "$prefix" | cut -f1))"
  echo "$prefix"
}
