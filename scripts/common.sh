# Shared by the project's scripts: package installs, the dependency cache, the Wine environment.
# Sourced, not run.

ORVAN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ORVAN_CACHE=${ORVAN_CACHE:-/var/cache/orvan}
JOBS=${JOBS:-$(nproc)}

log() { printf '[orvan] %s\n' "$*" >&2; }

# set -e ends a script at the first command that fails, without a word of its own: every such
# stop says which command failed, with its exit code and where. -E carries the trap into
# functions, where set -e would otherwise stop the script before any trap runs. A function that
# returns a failure is reported at its call, whose line is quoted (the command is then its return).
say_why_on_stop() {
  set -E
  trap 'report_stop $? "$BASH_COMMAND" "${BASH_SOURCE[0]}" "$LINENO"' ERR
}
report_stop() {
  local code=$1 command=$2 file=$3 line=$4 text
  text=$(sed -n "${line}s/^[[:space:]]*//p" "$file" 2>/dev/null || true)
  if [ -n "$text" ] && [ "$text" != "$command" ]; then
    log "stopped: \`$command\` failed with exit code $code (${file##*/}, line $line: $text)"
  else
    log "stopped: \`$command\` failed with exit code $code (${file##*/}, line $line)"
  fi
}

# Wine 8's loader is a program at a fixed address (0x7d000000), and the kernel puts its heap
# anywhere in the gigabyte above it. That gigabyte holds the page where every Wine process maps
# the shared user data (0x7ffe0000): when the heap lands on it, the new process ends before its
# program runs ("failed to map the shared user data: c0000018" on Wine's err channel, error 1359
# from CreateProcess), about one start in 7,000. Without address randomisation the heap stays
# right above the loader. Runs the calling script again under setarch -R: every process it
# starts, Wine's own included, inherits that.
without_address_randomisation() {
  local script=$1; shift
  [ -n "${ORVAN_NO_ASLR:-}" ] && return 0
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    export ORVAN_NO_ASLR=1
    exec setarch "$(uname -m)" -R bash "$script" "$@"
  fi
  log "setarch -R refused: address randomisation stays on, and about one Wine process start in 7,000 fails"
}

# Everything the build, the tests and the run need from Debian.
ORVAN_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  libz-mingw-w64-dev cmake make dpkg-dev xz-utils libboost1.74-dev googletest
  wine wine64 libwine-dev fonts-wine wixl msitools xvfb imagemagick xdotool locales procps
  python3 python3-cryptography
)

_apt_updated=0
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  if [ "$_apt_updated" = 0 ]; then apt-get -o DPkg::Lock::Timeout=600 update -qq; _apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
}

# apt-get source needs deb-src entries; only the type is added, the machine's list names the archive.
enable_deb_src() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && grep -q '^Types: deb$' "$f"; then
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    _apt_updated=0
  fi
  if [ "$_apt_updated" = 0 ]; then apt-get -o DPkg::Lock::Timeout=600 update -qq; _apt_updated=1; fi
}

# Wine picks code page 1251 only when the glibc locale exists.
ensure_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
    log "generating the ru_RU.UTF-8 locale"
    localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
  fi
}

# The dependency prefix is keyed by the script that builds it and the toolchain file.
deps_prefix() {
  local key
  key=$(cat "$ORVAN_ROOT/scripts/build-deps.sh" "$ORVAN_ROOT/cmake/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-12)
  echo "$ORVAN_CACHE/deps-$key"
}

wine_env() {
  export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
  export WINEARCH=win64
}

# One prefix per machine, made once; its boot must end before a session starts, or a second
# services.exe can appear and COM activation hangs. The boot's log goes beside the prefix it
# made ("<prefix>.wineboot.log"), so that runs with prefixes of their own never write over
# one another's.
ensure_wineprefix() {
  wine_env
  if [ ! -f "$WINEPREFIX/.orvan-ready" ]; then
    log "creating the Wine prefix $WINEPREFIX"
    rm -rf "$WINEPREFIX"; mkdir -p "$(dirname "$WINEPREFIX")"
    wine wineboot -i >"${WINEPREFIX%/}.wineboot.log" 2>&1 || true
    wineserver -w
    touch "$WINEPREFIX/.orvan-ready"
  fi
  ensure_wine_fonts
}

# Wine's own fonts (Debian's fonts-wine), the ones its defaults are made for: Marlett, with which
# Wine draws the caption buttons (the letters "0 1 r" without it), Tahoma, the face of its dialogs
# and captions, which its message boxes are sized for (in the machine's fallback, DejaVu Sans, a
# box's caption reaches its close box), and the faces that its stock objects and its registry
# name (System, Courier, MS Sans Serif, Small Fonts), with Cyrillic. This Wine looks for them at its
# data folder followed by "../fonts", an NT path it cannot open (STATUS_OBJECT_NAME_INVALID), so
# none loads from there. Every Wine process loads the fonts it finds in the prefix's Windows\Fonts
# when it starts, with no registry entry and no new wineserver: they are copied there, into a
# prefix made by an earlier run too, and one that the package has changed is replaced, through a
# new file renamed over the old one, since a running Wine process may have the old one mapped.
WINE_FONTS_SOURCE=/usr/share/wine/fonts
ensure_wine_fonts() {
  local fonts=$WINEPREFIX/drive_c/windows/Fonts stale tmp
  if [ ! -f "$WINE_FONTS_SOURCE/marlett.ttf" ]; then
    log "no Wine fonts in $WINE_FONTS_SOURCE (the package fonts-wine)"
    return 1
  fi
  mkdir -p "$fonts"
  # One comparison of the two folders (a process per font costs more than the copies): the
  # package's fonts that the prefix lacks or holds otherwise.
  stale=$(cd "$WINE_FONTS_SOURCE" && { LC_ALL=C diff -q . "$fonts" || true; } |
    sed -n -e 's|^Only in \.: ||p' -e 's|^Files \./\([^ ]*\) and .* differ$|\1|p')
  [ -n "$stale" ] || return 0
  log "copying $(echo "$stale" | wc -l) of Wine's fonts into $fonts"
  tmp=$(mktemp -d "$WINEPREFIX/.orvan-fonts.XXXXXX")
  # The package's names hold no spaces: the list splits at its line ends.
  (cd "$WINE_FONTS_SOURCE" && cp $stale "$tmp/")
  mv -f "$tmp"/* "$fonts/"
  rmdir "$tmp"
}

# The wineservers that serve WINEPREFIX: each works in the folder named after the prefix's
# device and inode ("server-<dev>-<inode>", in hex).
prefix_wineservers() {
  local dev inode id pid
  read -r dev inode < <(stat -c '%D %i' "$WINEPREFIX" 2>/dev/null) || return 0
  id=$(printf 'server-%s-%x' "$dev" "$inode")
  for pid in $(pgrep -x 'wineserver|wineserver64' || true); do
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in */"$id") echo "$pid" ;; esac
  done
}

# The run's own Wine session: a persistent wineserver of WINEPREFIX (a program start then costs no
# new server, and services outlive the program that started them), ended with the run. While
# another wineserver serves the prefix, `wineserver -p` fails with exit code 2 and says nothing:
# one that stays a few seconds after its last program, a prefix's boot, a run stopped before its
# clean-up, or another run's session. It is waited for, up to the seconds given (default 20).
# Then, with "end" (a prefix that is the caller's own), it is ended; otherwise the run stops,
# naming it.
#   start_wine_session wait|end [SECONDS]
start_wine_session() {
  local mode=$1 limit=${2:-20} rc holders
  wine_env
  for _ in 1 2 3; do
    rc=0
    wineserver -p || rc=$?
    if [ "$rc" = 0 ]; then
      WINE_SESSION_OWN=1
      wine cmd /c exit >/dev/null 2>&1 || true
      return 0
    fi
    if [ "$rc" != 2 ]; then
      log "wineserver -p failed with exit code $rc for $WINEPREFIX"
      return 1
    fi
    holders=$(prefix_wineservers | paste -sd ' ' -)
    log "a wineserver of $WINEPREFIX still runs (pid ${holders:-unknown}): waiting up to $limit s for it to end"
    timeout "$limit" wineserver -w && continue
    if [ "$mode" != end ]; then
      log "it still runs after $limit s: end it (WINEPREFIX=$WINEPREFIX wineserver -k) or give this run a prefix of its own (WINEPREFIX=...)"
      return 1
    fi
    log "it still runs after $limit s: ending it"
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  done
  log "another wineserver of $WINEPREFIX keeps starting: giving up"
  return 1
}

# Ends the session that start_wine_session started for this run, with everything started in it;
# a wineserver that the run found serving the prefix and left running is not its own to end.
WINE_SESSION_OWN=0
end_own_wine_session() {
  [ "$WINE_SESSION_OWN" = 1 ] || return 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  WINE_SESSION_OWN=0
}

# One line for a benchmark's output: the time and the machine's load averages (1, 5 and 15
# minutes) at that moment, so that every figure can be read beside the load it was measured under.
load_line() { echo "$1: $(date '+%Y-%m-%d %H:%M:%S'), load $(cut -d' ' -f1-3 /proc/loadavg)"; }

setup_all() {
  mkdir -p "$ORVAN_CACHE"
  apt_install "${ORVAN_PACKAGES[@]}"
  ensure_locale
  # Before the dependencies: Crypto++'s test vectors run in it.
  ensure_wineprefix
  ORVAN_DEPS=$(deps_prefix)
  export ORVAN_DEPS
  if [ ! -f "$ORVAN_DEPS/.complete" ]; then
    # Runs side by side share the cache: one builds a new set, the others wait for it.
    (
      flock 9
      if [ ! -f "$ORVAN_DEPS/.complete" ]; then
        log "building the MinGW dependencies into $ORVAN_DEPS (once)"
        bash "$ORVAN_ROOT/scripts/build-deps.sh" "$ORVAN_DEPS"
      fi
    ) 9>"$ORVAN_CACHE/deps.lock"
  fi
}

# A build folder serves one run at a time: its build, the test servers' state and the fixtures
# that the tests copy into it, and ctest's records are the run's own. A second run on the same
# folder refuses at once and names the first, rather than spoil its build and its tests; runs
# side by side take a build folder each (BUILD_DIR). The lock is held by a flock process of its
# own, never by this shell: every program of the run would inherit the shell's descriptor and
# could keep the folder locked after the run. flock keeps the descriptor from its watcher (-o),
# which ends it with the run (at the latest a second after the run was killed); the release ends
# both at once, so that the next run may start the moment this one has ended.
BUILD_DIR_HOLDER_PID=
hold_build_dir() {
  local dir=$1 held
  mkdir -p "$dir"
  held=$(mktemp)
  setsid flock -n -o "$dir/.orvan-run.lock" sh -c \
    'echo held >"$1"; while kill -0 "$2" 2>/dev/null; do sleep 1; done' sh "$held" "$$" \
    </dev/null >/dev/null 2>&1 &
  BUILD_DIR_HOLDER_PID=$!
  # Either the watcher says that flock has the lock, or flock has refused and ended.
  while [ ! -s "$held" ] && kill -0 "$BUILD_DIR_HOLDER_PID" 2>/dev/null; do sleep 0.05; done
  if [ ! -s "$held" ]; then
    rm -f "$held"
    BUILD_DIR_HOLDER_PID=
    log "the build folder $dir is in use by another run ($(cat "$dir/.orvan-run.owner" 2>/dev/null || echo 'unknown'));" \
        "give this run a build folder of its own (BUILD_DIR=...) or wait for that run to end"
    return 1
  fi
  rm -f "$held"
  echo "$(basename "$0") pid $$ since $(date '+%Y-%m-%d %H:%M:%S'), WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix}" \
    >"$dir/.orvan-run.owner"
}
# Ends flock and its watcher, the session setsid made for them, and with flock the lock.
release_build_dir() {
  [ -n "$BUILD_DIR_HOLDER_PID" ] || return 0
  kill -TERM -- "-$BUILD_DIR_HOLDER_PID" 2>/dev/null || true
  while kill -0 "$BUILD_DIR_HOLDER_PID" 2>/dev/null; do sleep 0.01; done
  BUILD_DIR_HOLDER_PID=
}

# Configure and build the tree for Windows.
build_tree() {
  local dir=$1; shift
  cmake -S "$ORVAN_ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$ORVAN_ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DORVAN_DEPS="$ORVAN_DEPS" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log" >&2; return 1; }
  cmake --build "$dir" -j "$JOBS"
}

# Ends a process: TERM first, KILL when it is still there after the given seconds (default 5).
stop_pid() {
  local pid=$1 seconds=${2:-5} i
  { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; } || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < seconds * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# For a script with an Xvfb and a Wine session of its own: both, and everything started under
# them, end with the script, also on failure or Ctrl-C. start_own_display starts the Xvfb.
OWN_XVFB_PID=
end_own_session_and_display() {
  end_own_wine_session
  release_build_dir
  [ -n "$OWN_XVFB_PID" ] || return 0
  kill "$OWN_XVFB_PID" 2>/dev/null || true
  # Reaped here: once the script is gone nobody would, and it would stay in the process list.
  wait "$OWN_XVFB_PID" 2>/dev/null || true
}
end_own_session_and_display_on_exit() {
  trap end_own_session_and_display EXIT
  trap 'exit 130' INT TERM
}
start_own_display() {
  start_xvfb
  OWN_XVFB_PID=$XVFB_PID
}

# Starts an Xvfb on a display it picks itself (so runs side by side never race for one) and sets
# XVFB_PID and DISPLAY once it listens. Xvfb tells its display only once it is ready, which on a
# loaded machine takes a while (seen: more than 10 s, for 0.2 s of its own work, on a core shared
# with a busy loop while another run built the tree): it is waited for while it lives, up to two
# minutes. One that ends first, or is not ready by then, is ended here and its own words shown,
# rather than left running unnamed behind a run that gave up on it.
start_xvfb() {
  local display_file errors i
  display_file=$(mktemp)
  errors=$(mktemp)
  setsid Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp 9>"$display_file" </dev/null >/dev/null 2>"$errors" &
  XVFB_PID=$!
  for ((i = 0; i < 1200; i++)); do
    [ -s "$display_file" ] && break
    # An ended Xvfb stays a zombie until it is waited for: its state tells.
    [ "$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$XVFB_PID/stat" 2>/dev/null)" = Z ] && break
    sleep 0.1
  done
  if [ ! -s "$display_file" ]; then
    if [ $i -ge 1200 ]; then log "Xvfb told no display within 120 s: ending it"; else log "Xvfb ended before it told its display"; fi
    stop_pid "$XVFB_PID" 5
    wait "$XVFB_PID" 2>/dev/null || true
    sed 's/^/[Xvfb] /' "$errors" | tail -n 20 >&2
    rm -f "$display_file" "$errors"
    XVFB_PID=
    return 1
  fi
  DISPLAY=":$(head -n1 "$display_file")"
  export DISPLAY
  rm -f "$display_file" "$errors"
}
