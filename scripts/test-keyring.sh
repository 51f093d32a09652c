#!/usr/bin/env bash
# The credential store against a real Secret Service: private home and runtime directories,
# a gnome-keyring per D-Bus session, unlocked with a password on standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/tests/test_keyring
[[ -x $bin ]] || { echo "test-keyring: $bin is missing; build first" >&2; exit 1; }
for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "test-keyring: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$HOME" "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export MIREVOLT_KEYRING_VALUE="mirevolt-probe-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
export KEYRING_PASSWORD="mirevolt-test-password"

# In a fresh session: start the daemon (unlocked when asked), check that it owns the Secret
# Service name, then run the selected cases.
run_in_session() {
  local unlock=$1 filter=$2
  dbus-run-session -- bash -c '
    set -euo pipefail
    if [[ $1 == unlock ]]; then
      eval "$(printf "%s" "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
    else
      eval "$(gnome-keyring-daemon --start --components=secrets)"
    fi
    for _ in $(seq 50); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.ListNames | grep -q "\"org.freedesktop.secrets\""; then
        exec "$2" --gtest_filter="$3"
      fi
      sleep 0.1
    done
    echo "test-keyring: gnome-keyring-daemon did not come up" >&2
    exit 1
  ' _ "$unlock" "$bin" "$filter"
}

run_in_session unlock 'Keyring.PutGetDelete:Keyring.StorePersistentValue:KeyringController.*'
# A new daemon over the same data directory and password still finds the value.
run_in_session unlock 'Keyring.FindPersistentValue'
# No session bus at all.
"$bin" --gtest_filter='KeyringNoBus.*'
# A bus with a running daemon whose keyring was never unlocked or created.
rm -rf "$XDG_DATA_HOME/keyrings"
run_in_session locked 'KeyringLocked.*'

# The same keyring with a display: gcr's prompter shows the dialog and nobody answers it.
for tool in Xvfb /usr/libexec/gcr-prompter; do
  command -v "$tool" >/dev/null || { echo "test-keyring: $tool is not installed" >&2; exit 1; }
done
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  [[ -s $tmp/display ]] && break
  sleep 0.1
done
[[ -s $tmp/display ]] || { echo "test-keyring: Xvfb did not start" >&2; exit 1; }
rm -rf "$XDG_DATA_HOME/keyrings"
DISPLAY=":$(head -n1 "$tmp/display")" NO_AT_BRIDGE=1 run_in_session locked 'KeyringPrompt.*'
kill "$xvfb_pid" 2>/dev/null || true

# No file under the private home may hold the key text.
if grep -rqF -- "$MIREVOLT_KEYRING_VALUE" "$HOME" "$XDG_RUNTIME_DIR" 2>/dev/null; then
  echo "test-keyring: the key text was found in a plain file" >&2
  exit 1
fi
echo "test-keyring: all cases passed"
