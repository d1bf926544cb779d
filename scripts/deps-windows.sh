#!/usr/bin/env bash
# The Windows build's toolchain and libraries. Installs MinGW-w64 (posix threads) and Wine from Debian,
# then cross-builds static OpenSSL, libsodium, libcurl (Schannel), libqrencode and GoogleTest from
# Debian's source packages into a cache outside the checkout. Each library is cached under a stamp of
# its version, its build steps in this script and the compiler, so later runs reuse it and a change
# rebuilds only what it touches; the prefix handed out joins them (hard links) under a stamp of all.
#
# Prints the prefix holding include/, lib/ and lib/pkgconfig/ on standard output; progress goes to
# standard error. Runs as root when something must be installed.
set -Eeuo pipefail
shopt -s inherit_errexit

CACHE_ROOT=${VANTELO_WINDOWS_DEPS_CACHE:-/var/cache/vantelo/windows-deps}
HOST=x86_64-w64-mingw32
JOBS=${VANTELO_WINDOWS_DEPS_JOBS:-2}
# Other builds share these machines: the dependency builds run at low priority.
NICE=(nice -n 15)
# The quick ones first, so a failure shows early.
SOURCE_PACKAGES=(qrencode libsodium googletest curl openssl)

say() { echo "windows-deps: $*" >&2; }

install_tools() {
  local wanted=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
                dpkg-dev curl autoconf automake libtool make perl cmake ninja-build pkg-config
                libboost1.81-dev nlohmann-json3-dev)
  local missing=() p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  say "installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    say "run as root (or install the packages above by hand)"
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# A private apt configuration that knows Debian's source packages; the system's sources stay as they are.
APT_DIR=$CACHE_ROOT/apt
APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache" -o Debug::NoLocking=1
          -o APT::Sandbox::User=root)

setup_sources() {
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$APT_DIR/sources.list" <<EOF
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$key] http://deb.debian.org/debian-security bookworm-security main
EOF
  # Offline, the lists of an earlier run still name the versions that run built.
  apt-get "${APT_OPTS[@]}" -qq update >&2 || say "apt-get update failed; using the lists at hand"
}

# "VERSION full" for the newest version whose files are all on the mirror, else "VERSION orig" for the
# newest whose upstream tarball is (the mirror lacks some Debian parts; the build then goes unpatched).
choose_source() { # package
  local v uris fallback="" all url
  for v in $(apt-cache "${APT_OPTS[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -rVu); do
    uris=$(apt-get "${APT_OPTS[@]}" -qq --print-uris source "$1=$v" || true)
    [ -n "$uris" ] || continue
    all=1
    for url in $(echo "$uris" | awk '{print $1}' | tr -d "'"); do
      curl -sfI -o /dev/null "$url" || all=0
    done
    if [ $all = 1 ]; then echo "$v full"; return; fi
    url=$(echo "$uris" | grep '\.orig\.tar' | grep -v '\.asc'"'" | awk '{print $1}' | tr -d "'")
    [ -z "$fallback" ] && [ -n "$url" ] && curl -sfI -o /dev/null "$url" && fallback="$v orig"
  done
  echo "$fallback"
}

# Unpacks the chosen source into dest and prints its folder.
fetch_source() { # package version kind dest
  mkdir -p "$4"
  if [ "$3" = full ]; then
    (cd "$4" && apt-get "${APT_OPTS[@]}" -qq source "$1=$2" >&2)
  else
    local line url name sum
    line=$(apt-get "${APT_OPTS[@]}" -qq --print-uris source "$1=$2" | grep '\.orig\.tar' | grep -v '\.asc'"'")
    read -r url name _ sum <<<"$line"
    url=${url//\'/}
    (cd "$4" && curl -sfSL -o "$name" "$url" && echo "${sum#SHA256:}  $name" | sha256sum -c --quiet >&2 &&
     tar xf "$name")
  fi
  find "$4" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

build_openssl() { # srcdir prefix
  (cd "$1" &&
   "${NICE[@]}" ./Configure mingw64 no-shared no-tests no-dso no-engine no-legacy no-comp no-ssl3 no-dtls \
     no-srtp no-srp no-cms no-ts no-ocsp no-ct no-cmp no-rfc3779 no-gost no-camellia no-idea no-seed \
     no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-sm2 no-sm3 no-sm4 no-aria \
     --prefix="$2" --libdir=lib CC=$HOST-gcc-posix AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres >&2 &&
   "${NICE[@]}" make -j"$JOBS" build_libs >&2 &&
   make install_dev >&2)
}

build_autotools() { # srcdir prefix configure-arguments...
  local src=$1 prefix=$2
  shift 2
  # Some source packages ship only the autotools inputs; Debian's own build generates the rest too.
  if [ ! -x "$src/configure" ]; then (cd "$src" && "${NICE[@]}" autoreconf -fi >&2); fi
  (cd "$src" &&
   "${NICE[@]}" ./configure --host=$HOST --prefix="$prefix" --enable-static --disable-shared \
     CC=$HOST-gcc-posix "$@" >&2 &&
   "${NICE[@]}" make -j"$JOBS" >&2 &&
   make install >&2)
}

build_qrencode() { build_autotools "$1" "$2" --without-tools; }

build_libsodium() { build_autotools "$1" "$2"; }

build_curl() { # srcdir prefix
  # Debian's last two patches make its GnuTLS and NSS flavours; its default flavour builds without
  # them, as this one does. Then the build files are regenerated, as Debian's build does too.
  local patch
  for patch in 99_nss.patch 90_gnutls.patch; do
    if [ -f "$1/debian/patches/$patch" ]; then (cd "$1" && patch -R -p1 -s <"debian/patches/$patch" >&2); fi
  done
  # The library and its headers alone: the curl tool would double the build for nothing we use.
  (cd "$1" && "${NICE[@]}" autoreconf -fi >&2 &&
   "${NICE[@]}" ./configure --host=$HOST --prefix="$2" --enable-static --disable-shared CC=$HOST-gcc-posix \
     --with-schannel --without-openssl --without-zlib --without-brotli \
     --without-zstd --without-libidn2 --without-libpsl --without-nghttp2 --without-libssh2 \
     --without-librtmp --disable-ldap --disable-ldaps --disable-dict --disable-file --disable-ftp \
     --disable-gopher --disable-imap --disable-mqtt --disable-pop3 --disable-rtsp --disable-smb \
     --disable-smtp --disable-telnet --disable-tftp --disable-manual --disable-docs >&2 &&
   "${NICE[@]}" make -j"$JOBS" -C lib >&2 &&
   make -C lib install >&2 && make -C include install >&2 && make install-pkgconfigDATA >&2)
}

build_googletest() { # srcdir prefix
  "${NICE[@]}" cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER=$HOST-gcc-posix -DCMAKE_CXX_COMPILER=$HOST-g++-posix \
    -DCMAKE_RC_COMPILER=$HOST-windres -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$2" >&2
  "${NICE[@]}" cmake --build "$1/build" -j "$JOBS" >&2
  cmake --install "$1/build" >&2
}

main() {
  install_tools
  mkdir -p "$CACHE_ROOT"
  # One run at a time per cache; a second waits for the first and then reuses its result.
  exec 9>"$CACHE_ROOT/.lock"
  flock 9
  setup_sources

  local versions="" p v
  declare -A version kind
  for p in "${SOURCE_PACKAGES[@]}"; do
    read -r v k <<<"$(choose_source "$p")"
    [ -n "$v" ] || { say "no source of $p on Debian's mirror"; exit 1; }
    version[$p]=$v
    kind[$p]=$k
    versions+="$p=$v($k) "
  done
  local compiler
  compiler=$($HOST-g++-posix --version | head -n 1)
  # The steps that make a package: fetching, its own build function and the shared ones it calls.
  local common
  common=$(declare -f choose_source fetch_source build_autotools)
  declare -A dir
  local all="" stamp
  for p in "${SOURCE_PACKAGES[@]}"; do
    stamp=$( { echo "$p=${version[$p]} ${kind[$p]}"; echo "$compiler"; echo "$common"; declare -f "build_$p"; } |
             sha256sum | cut -c1-12)
    dir[$p]=$CACHE_ROOT/$p-$stamp
    all+="$p-$stamp "
  done
  local joined
  joined=$CACHE_ROOT/$( { echo "$all"; declare -f join_prefix; } | sha256sum | cut -c1-16)
  if [ -f "$joined/.complete" ]; then
    say "reusing $joined"
    echo "$joined"
    return
  fi

  say "building into $CACHE_ROOT: $versions"
  local start=$SECONDS src
  for p in "${SOURCE_PACKAGES[@]}"; do
    [ -f "${dir[$p]}/.complete" ] && continue
    # A package is usable only once its .complete is written: a failed or cut-off build starts over.
    rm -rf "${dir[$p]}" "${dir[$p]}.src"
    src=$(fetch_source "$p" "${version[$p]}" "${kind[$p]}" "${dir[$p]}.src")
    say "$p ${version[$p]} ($((SECONDS - start)) s)"
    "build_$p" "$src" "${dir[$p]}"
    rm -rf "${dir[$p]}.src"
    touch "${dir[$p]}/.complete"
  done
  local parts=()
  for p in "${SOURCE_PACKAGES[@]}"; do parts+=("${dir[$p]}"); done
  join_prefix "$joined" "${parts[@]}"
  say "done in $((SECONDS - start)) s"
  echo "$joined"
}

# One prefix with every package's files (hard links, so nothing is copied) and Debian's header-only
# libraries. Only their folders are linked in, so /usr/include (glibc's headers) never lands on the
# Windows include path. Package configs (CMake, pkg-config) name their own package's folder or find
# theirs relative to where they are, which both work from here.
join_prefix() { # joined part...
  local joined=$1 part
  shift
  rm -rf "$joined"
  mkdir -p "$joined/include"
  for part in "$@"; do
    cp -al "$part/." "$joined/"
  done
  rm -f "$joined/.complete"
  ln -sfn /usr/include/boost "$joined/include/boost"
  ln -sfn /usr/include/nlohmann "$joined/include/nlohmann"
  touch "$joined/.complete"
}

main "$@"
