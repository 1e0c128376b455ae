#!/usr/bin/env bash
# sandbox.sh leaves the host alone. Run in a mount namespace of its own in
# which the product's folders do not exist (hidden from the parents, as on a
# host without the product), it creates none of them, every parent lists the
# same entries afterwards, and inside it the command finds each folder and
# the private /dev. Needs root; exits 77 (skipped) otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for namespaces"; exit 77; }
if [ "${1:-}" != "--inside" ]; then
  exec unshare -m --propagation private -- bash "$0" --inside
fi

folders="/etc/opt/tamrik /opt/tamrik /var/opt/tamrik /etc/ssl/servercerts /run/telemetry-agent"

# Hides $1 from its parent: a tmpfs over the parent with its other entries
# bound back.
hide() {
  local parent stage entry name
  parent=$(dirname "$1")
  stage=$(mktemp -d)
  mount -n --rbind "$parent" "$stage"
  mount -n -t tmpfs -o mode=0755 hide "$parent"
  for entry in "$stage"/* "$stage"/.[!.]* "$stage"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    [ "$parent/$name" = "$1" ] && continue
    if [ -L "$entry" ]; then
      cp -P "$entry" "$parent/$name"
    elif [ -d "$entry" ]; then
      mkdir -p "$parent/$name"
      mount -n --rbind "$entry" "$parent/$name"
    else
      [ -e "$parent/$name" ] || : >"$parent/$name"
      mount -n --bind "$entry" "$parent/$name"
    fi
  done
  umount -n -R -l "$stage"
  rmdir "$stage"
}

listing() {
  local d
  for d in $folders; do
    printf '%s: ' "$(dirname "$d")"
    ls -A "$(dirname "$d")" | tr '\n' ' '
    echo
  done
  ls -A /dev | tr '\n' ' '
}

for d in $folders; do
  [ -e "$d" ] && hide "$d"
done
before=$(listing)
for d in $folders; do
  [ ! -e "$d" ] || { echo "FAIL: could not hide $d"; exit 1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
inside='
  for d in '"$folders"' /var/tmp; do [ -d "$d" ] || { echo "missing inside: $d"; exit 1; }; done
  ls -A /dev | tr "\n" " "
'
status=0
seen=$("$here/sandbox.sh" "$root" --net --pid -- bash -c "$inside" 2>&1) || {
  echo "FAIL: the run inside the sandbox failed: $seen"
  status=1
}
after=$(listing)

if [ "$before" != "$after" ]; then
  echo "FAIL: the host's folders changed"
  diff <(echo "$before") <(echo "$after") || true
  status=1
fi
if [ "$seen" != "fd full null random shm stderr stdin stdout tty urandom zero " ]; then
  echo "FAIL: /dev inside the sandbox: $seen"
  status=1
fi
for d in $folders /var/tmp; do
  [ -d "$root$d" ] || { echo "FAIL: $root$d was not made"; status=1; }
done
[ $status -eq 0 ] && echo "ok: nothing made on the host; inside: $seen"
exit $status
