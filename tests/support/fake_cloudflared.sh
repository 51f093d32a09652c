#!/bin/sh
# Stands in for the tunnel program in tests. FAKE_TUNNEL_MODE picks how it prints its address;
# it leaves its arguments and pid in "$FAKE_TUNNEL_RECORD.args" and "$FAKE_TUNNEL_RECORD.pids".
if [ "$1" = "--version" ]; then
  echo "cloudflared version 2025.2.1 (built 2025-02-04-1200 UTC)"
  exit 0
fi
echo "$*" > "$FAKE_TUNNEL_RECORD.args"
echo $$ >> "$FAKE_TUNNEL_RECORD.pids"
url="https://quiet-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')-fox.trycloudflare.com"
log() { printf '%s INF %s\n' "2025-02-04T12:00:00Z" "$1" >&2; }
log "Thank you for trying Cloudflare Tunnel."
log "Requesting new quick Tunnel on trycloudflare.com..."
banner() {
  printf '%s%s\n' "+--------------------------------------------------------------+" "$2" >&2
  printf '|  Your quick Tunnel has been created! Visit it at:%s\n' "$2" >&2
  printf '|  %s                                  |%s\n' "$1" "$2" >&2
}
case "$FAKE_TUNNEL_MODE" in
  stdout) echo "$url" ;;
  silent) ;;
  api) printf '%s\n' 'failed to request quick Tunnel: Post "https://api.trycloudflare.com/tunnel": dial tcp: lookup api.trycloudflare.com: no such host' >&2 ;;
  noise)
    printf 'bad \377\376 bytes \300\n' >&2
    head -c 1048576 /dev/urandom >&2
    printf '\n' >&2
    banner "$url" ;;
  crlf) banner "$url" "$(printf '\r')" ;;
  late) sleep 2; banner "$url" ;;
  split)
    # A line that passes 64 KiB with an address that a read ends in and that goes on after a
    # pause with another host.
    head -c 65520 /dev/zero | tr '\000' a >&2
    sleep 0.5
    printf ' https://abc.trycloudflare.com' >&2
    sleep 1
    printf 'x.attacker.example\n' >&2
    printf 'https://def.trycloudflare.com' >&2
    sleep 1
    printf ':8443/\n' >&2
    banner "$url" ;;
  *) banner "$url" ;;
esac
exec sleep 600
