#!/usr/bin/env bash
# Installs the Debian packages that building and testing Vantelo need, only when one is missing.
# Runs as root, non-interactively; a machine that has everything is left untouched.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev libqrencode-dev
  libgtest-dev libgmock-dev clang libclang-rt-14-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  chromium xvfb xauth dbus nodejs npm
  socat time procps bc
  fonts-noto-color-emoji
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian's packages on some machines; accept what is there.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null || filtered+=("$p") ;;
    npm) command -v npm >/dev/null || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done

if [ ${#filtered[@]} -gt 0 ]; then
  echo "deps: installing ${filtered[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: run as root (or install the packages above by hand)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi
