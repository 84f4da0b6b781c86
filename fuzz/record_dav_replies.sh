#!/usr/bin/env bash
# Records the multistatus replies of Debian's radicale and xandikos to the
# requests the CardDAV client makes (discovery, listing, sync-collection,
# multiget) into fuzz/corpus/dav_reply/, the seeds of fuzz_dav_reply. Each
# server runs on 127.0.0.1 at a free port with a temporary folder and is
# stopped by its PID. Run again only to add replies of a new server version.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus/dav_reply
mkdir -p "$out"
tmp=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; return 1; }

# dav <name> <method> <url> <depth> <body>: keeps a 207 reply's body.
dav() {
  local code
  code=$(curl -s -u alice:s3cret-pw -X "$2" -H "Depth: $4" -H 'Content-Type: application/xml; charset=utf-8' \
    --data-binary "$5" -o "$tmp/reply" -w '%{http_code}' "$3")
  if [ "$code" = 207 ]; then cp "$tmp/reply" "$out/$server-$1.xml"; else echo "$server $1: HTTP $code" >&2; fi
}

card() {
  printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:%s\r\nN:%s;;;;\r\nTEL;TYPE=CELL:139%s\r\nEND:VCARD\r\n' "$1" "$2" "$2" "$1"
}

record() {
  local base=$1 book=$2
  dav principal PROPFIND "$base/" 0 '<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:current-user-principal/></d:prop></d:propfind>'
  dav home PROPFIND "$base/alice/" 0 '<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:prop><c:addressbook-home-set/></d:prop></d:propfind>'
  curl -s -o /dev/null -u alice:s3cret-pw -X MKCOL -H 'Content-Type: application/xml' --data-binary \
    '<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype><d:displayname>通讯录</d:displayname></d:prop></d:set></d:mkcol>' "$book"
  dav books PROPFIND "$(dirname "$book")/" 1 '<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>'
  dav empty-sync REPORT "$book" 1 '<?xml version="1.0" encoding="utf-8"?><d:sync-collection xmlns:d="DAV:"><d:sync-token/><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>'
  for i in 1 2 3; do
    card "uid-$i" "联系人$i" | curl -s -o /dev/null -u alice:s3cret-pw -X PUT -H 'Content-Type: text/vcard; charset=utf-8' --data-binary @- "$book/card-$i.vcf"
  done
  dav list PROPFIND "$book" 1 '<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:getetag/><d:resourcetype/></d:prop></d:propfind>'
  dav sync REPORT "$book" 1 '<?xml version="1.0" encoding="utf-8"?><d:sync-collection xmlns:d="DAV:"><d:sync-token/><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>'
  local token
  token=$(grep -o '<[^>]*sync-token>[^<]*' "$out/$server-sync.xml" | sed 's/.*>//' | tail -1)
  curl -s -o /dev/null -u alice:s3cret-pw -X DELETE "$book/card-2.vcf"
  card uid-1 "联系人1改" | curl -s -o /dev/null -u alice:s3cret-pw -X PUT -H 'Content-Type: text/vcard; charset=utf-8' --data-binary @- "$book/card-1.vcf"
  dav sync-since REPORT "$book" 1 "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>$token</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>"
  dav multiget REPORT "$book" 1 "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:addressbook-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop><d:getetag/><c:address-data/></d:prop><d:href>$(echo "$book" | sed 's|^http://[^/]*||')/card-1.vcf</d:href><d:href>$(echo "$book" | sed 's|^http://[^/]*||')/card-3.vcf</d:href><d:href>$(echo "$book" | sed 's|^http://[^/]*||')/missing.vcf</d:href></c:addressbook-multiget>"
}

server=radicale
port=$(free_port)
printf 'alice:s3cret-pw\n' >"$tmp/users"
cat >"$tmp/config" <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = htpasswd
htpasswd_filename = $tmp/users
htpasswd_encryption = plain
delay = 0
[rights]
type = owner_only
[storage]
filesystem_folder = $tmp/radicale
[logging]
level = warning
CONF
/usr/bin/radicale --config "$tmp/config" >/dev/null 2>&1 &
pid=$!
wait_port "$port"
record "http://127.0.0.1:$port" "http://127.0.0.1:$port/alice/contacts/"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""

server=xandikos
port=$(free_port)
/usr/bin/xandikos -d "$tmp/xandikos" -l 127.0.0.1 -p "$port" --defaults --current-user-principal /alice/ >/dev/null 2>&1 &
pid=$!
wait_port "$port"
record "http://127.0.0.1:$port" "http://127.0.0.1:$port/alice/contacts/addressbook/"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
ls "$out"
