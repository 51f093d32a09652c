#!/usr/bin/env bash
# Installs what building, running and testing need; does nothing that is already done.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev nlohmann-json3-dev libsimdjson-dev libssl-dev libcurl4-openssl-dev libre2-dev
  libbrotli-dev brotli libsecret-1-dev libcrypt-dev gnome-keyring dbus dbus-x11
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libdbusmenu-gtk3-dev librsvg2-bin
  xvfb xauth webkit2gtk-driver chromium x11-utils fonts-noto-color-emoji xdotool
  locales minisign python3-bcrypt apache2-utils libxcb1-dev xclip xterm
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node.js may come from another packaging that bundles npm; only add Debian's when absent.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A comma-decimal locale for the tests that check numbers are written without the C locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# Front-end packages, from the committed lock file; only when the lock changed.
if [[ -f package.json ]]; then
  stamp=node_modules/.lock-stamp
  if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
