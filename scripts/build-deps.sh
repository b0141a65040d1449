#!/usr/bin/env bash
# build-deps.sh PREFIX
# Builds the third-party libraries for x86_64-w64-mingw32 (static, posix threads) from Debian's
# source packages into PREFIX: Crypto++ 8.7, TinyXML 2.6.2, Boost 1.74 headers with Boost.Thread
# and Boost.Chrono, GoogleTest 1.12. A step whose stamp exists is skipped; PREFIX/.complete
# marks the whole set. zlib comes from Debian's libz-mingw-w64-dev, nothing to build. Crypto++'s
# test vectors run under Wine in WINEPREFIX, which must exist.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -eq 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
mkdir -p "$1"
PREFIX=$(cd "$1" && pwd)
WORK=$PREFIX/.work
mkdir -p "$WORK/src" "$PREFIX/include" "$PREFIX/lib" "$PREFIX/.stamps"
# Must match the project's _WIN32_WINNT: from 0x0602 on Crypto++'s random generator uses another API.
WINNT=0x0601
T=x86_64-w64-mingw32
CXX=$T-g++-posix AR=$T-ar RANLIB=$T-ranlib

done_() { [ -e "$PREFIX/.stamps/$1" ]; }
stamp() { touch "$PREFIX/.stamps/$1"; log "$1 built"; }

# apt_source PKG: the unpacked Debian source (patches applied); prints its folder.
apt_source() {
  local pkg=$1 dir
  dir=$(find "$WORK/src/$pkg" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n1 || true)
  if [ -z "$dir" ]; then
    enable_deb_src
    mkdir -p "$WORK/src/$pkg"
    (cd "$WORK/src/$pkg" && apt-get source -qq "$pkg" >&2)
    dir=$(find "$WORK/src/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
  fi
  echo "$dir"
}

if ! done_ boost-headers; then
  # A folder holding only the boost symlink, so -isystem PREFIX/include pulls nothing else from /usr/include.
  grep -q 'define BOOST_LIB_VERSION "1_74"' /usr/include/boost/version.hpp
  ln -sfn /usr/include/boost "$PREFIX/include/boost"
  stamp boost-headers
fi

if ! done_ boost-thread; then
  # Only libs/thread/src and libs/chrono/src of the source tarball are needed; no b2, no full unpack.
  s=$WORK/src/boost1.74; mkdir -p "$s"
  if [ ! -d "$s/boost/libs/thread/src" ]; then
    enable_deb_src
    (cd "$s" && apt-get source --download-only -qq boost1.74 >&2 \
      && tar -xJf boost1.74_*.orig.tar.xz --wildcards 'boost/libs/thread/src/*' 'boost/libs/chrono/src/*' \
      && rm -f boost1.74_*.tar.xz boost1.74_*.dsc)
  fi
  b=$WORK/build-boost; rm -rf "$b"; mkdir -p "$b"
  F="-std=c++17 -O2 -isystem $PREFIX/include -D_WIN32_WINNT=$WINNT"
  L=$s/boost/libs
  {
    for f in thread/src/win32/thread thread/src/win32/tss_dll thread/src/win32/tss_pe thread/src/win32/thread_primitives thread/src/future; do
      echo "$CXX $F -DBOOST_THREAD_BUILD_LIB=1 -DBOOST_THREAD_WIN32 -DBOOST_THREAD_USES_CHRONO -c $L/$f.cpp -o $b/thread_$(basename $f).o"
    done
    for f in chrono process_cpu_clocks thread_clock; do
      echo "$CXX $F -DBOOST_CHRONO_STATIC_LINK=1 -c $L/chrono/src/$f.cpp -o $b/chrono_$f.o"
    done
  } | xargs -P "$JOBS" -I{} sh -c '{}'
  rm -f "$PREFIX/lib/libboost_thread.a" "$PREFIX/lib/libboost_chrono.a"
  $AR rcs "$PREFIX/lib/libboost_thread.a" "$b"/thread_*.o
  $AR rcs "$PREFIX/lib/libboost_chrono.a" "$b"/chrono_*.o
  rm -rf "$b"
  stamp boost-thread
fi

# cryptopp_build DIR DEFINES...: the library and its test program, built in DIR from the source
# with DEFINES baked into the installed config, so that the project and the library agree.
cryptopp_build() {
  local b=$1 d; shift
  rm -rf "$b"; cp -a "$(apt_source libcrypto++)" "$b"
  for d in "$@"; do
    sed -i "s|^#define CRYPTOPP_CONFIG_ASM_H\r*\$|&\n#ifndef $d\n# define $d 1\n#endif|" "$b/config_asm.h"
    # The header already spells such defines further down, so only the line right after its
    # include guard shows that this insertion took.
    sed -n '/^#define CRYPTOPP_CONFIG_ASM_H/{n;p;q}' "$b/config_asm.h" | grep -qx "#ifndef $d" \
      || { log "could not bake $d into config_asm.h"; exit 1; }
  done
  # Debian's makefile names the test program "cryptest"; the linker adds ".exe".
  make -C "$b" -j"$JOBS" CXX="$CXX" AR="$AR" RANLIB="$RANLIB" LDFLAGS=-static \
       CXXFLAGS="-DNDEBUG -O2 -std=c++17 -D_WIN32_WINNT=$WINNT" \
       libcrypto++.a cryptest > "$b/build.log" 2>&1 || { tail -n 30 "$b/build.log" >&2; exit 1; }
}

# cryptopp_vectors DIR: runs every test vector of the library (cryptest.exe tv all) under Wine;
# true when all passed. About 12 s on 8 cores; its validation suite ("v") is not used, since it
# hangs in ECGDSA under Wine, assembly or not.
cryptopp_vectors() {
  local out=$1/vectors.log
  (cd "$1" && wine_env && timeout 1200 wine ./cryptest.exe tv all > "$out" 2>&1; wineserver -w) || true
  tail -n 1 "$out" | tr -d '\r' | tee -a "$PREFIX/cryptopp-vectors.txt" >&2
  tail -n 1 "$out" | tr -d '\r' | grep -Eq '^Tests complete\. Total tests = [1-9][0-9]*\. Failed tests = 0\.$'
}

if ! done_ cryptopp; then
  # With its assembly (SSE2 to AVX2, AES-NI, CLMUL, SHA), chosen at run time by the CPU, when its
  # test vectors all pass under Wine on this machine; otherwise the plain C++ build, checked the
  # same way.
  b=$WORK/build-cryptopp
  : > "$PREFIX/cryptopp-vectors.txt"
  log "Crypto++ with its assembly: building, then its test vectors under Wine"
  cryptopp_build "$b"
  if cryptopp_vectors "$b"; then
    echo "installed: with assembly" >> "$PREFIX/cryptopp-vectors.txt"
  else
    log "Crypto++'s test vectors failed with its assembly (see $PREFIX/cryptopp-vectors.txt); building it without"
    cp "$b/vectors.log" "$PREFIX/cryptopp-vectors-asm.log"
    cryptopp_build "$b" CRYPTOPP_DISABLE_ASM
    cryptopp_vectors "$b" || { log "Crypto++'s test vectors fail without assembly too"; exit 1; }
    echo "installed: without assembly (CRYPTOPP_DISABLE_ASM)" >> "$PREFIX/cryptopp-vectors.txt"
  fi
  rm -rf "$PREFIX/include/cryptopp"; mkdir -p "$PREFIX/include/cryptopp"
  cp "$b"/*.h "$PREFIX/include/cryptopp/"
  cp "$b/libcrypto++.a" "$PREFIX/lib/libcryptopp.a"
  rm -rf "$b"
  stamp cryptopp
fi

if ! done_ tinyxml; then
  src=$(apt_source tinyxml)
  b=$WORK/build-tinyxml; rm -rf "$b"; mkdir -p "$b"
  for f in tinyxml tinyxmlparser tinyxmlerror tinystr; do
    echo "$CXX -std=c++17 -O2 -DTIXML_USE_STL -c $src/$f.cpp -o $b/$f.o"
  done | xargs -P "$JOBS" -I{} sh -c '{}'
  rm -f "$PREFIX/lib/libtinyxml.a"
  $AR rcs "$PREFIX/lib/libtinyxml.a" "$b"/*.o
  mkdir -p "$PREFIX/include/tinyxml"
  cp "$src/tinyxml.h" "$src/tinystr.h" "$PREFIX/include/tinyxml/"
  rm -rf "$b"
  stamp tinyxml
fi

if ! done_ googletest; then
  b=$WORK/build-googletest; rm -rf "$b"
  cmake -S /usr/src/googletest -B "$b" -DCMAKE_TOOLCHAIN_FILE="$ORVAN_ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_CXX_STANDARD=17 >/dev/null
  cmake --build "$b" -j "$JOBS" >/dev/null
  cmake --install "$b" >/dev/null
  rm -rf "$b"
  stamp googletest
fi

rm -rf "$WORK"
touch "$PREFIX/.complete"
log "dependencies ready in $PREFIX"
