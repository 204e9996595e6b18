#!/usr/bin/env bash
# keyring_session.sh CMD [ARGS...]
# Test fixture: runs CMD inside a private D-Bus session whose Secret Service is a
# throwaway gnome-keyring. The temporary HOME holds a pre-made "login" keyring in
# gnome-keyring's unencrypted format, so it is unlocked without a password or a
# prompt. Never use this for real secrets.
set -euo pipefail
if [ "$#" -eq 0 ]; then echo "usage: keyring_session.sh CMD [ARGS...]" >&2; exit 2; fi

home="$(mktemp -d "${TMPDIR:-/tmp}/lumivex-keyring.XXXXXX")"
cleanup() { rm -rf "$home"; }
trap cleanup EXIT

mkdir -p "$home/.local/share/keyrings" "$home/.config" "$home/.cache" "$home/run"
chmod 700 "$home/run" "$home/.local/share/keyrings"
cat >"$home/.local/share/keyrings/login.keyring" <<'KEYRING'
[keyring]
display-name=login
ctime=0
mtime=0
lock-on-idle=false
lock-after=false
KEYRING
echo login >"$home/.local/share/keyrings/default"

export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
       XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
export LUMIVEX_KEYRING_SESSION=1

# gnome-keyring-daemon leaves when its session bus goes away with dbus-run-session.
set +e
dbus-run-session -- bash -c '
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || exit 97
  export GNOME_KEYRING_CONTROL
  "$@"' keyring-session "$@"
status=$?
exit "$status"
