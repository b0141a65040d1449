#!/usr/bin/env bash
# build-deps.sh PREFIX
# Builds the third-party libraries for x86_64-w64-mingw32 (static, posix threads) from Debian's
# source packages into PREFIX: Crypto++ 8.7, TinyXML 2.6.2, Boost 1.74 headers with Boost.Thread
# and Boost.Chrono, GoogleTest 1.12. A step whose stamp exists is skipped; PREFIX/.complete
# marks the whole set. zlib comes from Debian's libz-mingw-w64-dev, nothing to build.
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

if ! done_ cryptopp; then
  src=$(apt_source libcrypto++)
  b=$WORK/build-cryptopp; rm -rf "$b"; cp -a "$src" "$b"
  # Its SIMD code fails several of its own suites under Wine; the plain C++ build passes them.
  # The define is baked into the installed header so that the project and the library agree.
  sed -i 's|^#define CRYPTOPP_CONFIG_ASM_H\r*$|&\n#ifndef CRYPTOPP_DISABLE_ASM\n# define CRYPTOPP_DISABLE_ASM 1\n#endif|' "$b/config_asm.h"
  grep -q '# define CRYPTOPP_DISABLE_ASM 1' "$b/config_asm.h"
  make -C "$b" -j"$JOBS" CXX="$CXX" AR="$AR" RANLIB="$RANLIB" \
       CXXFLAGS="-DNDEBUG -O2 -std=c++17 -D_WIN32_WINNT=$WINNT -DCRYPTOPP_DISABLE_ASM" \
       libcrypto++.a > "$b/build.log" 2>&1 || { tail -n 30 "$b/build.log" >&2; exit 1; }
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
