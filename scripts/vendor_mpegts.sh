#!/usr/bin/env bash
# Takes mpegts.js at the pinned version from npm into dist/web (the player script and its
# licence), after checking the package against the integrity npm recorded for it.
set -euo pipefail
version=1.8.2
integrity=sha512-cZYMa5muASH55wrS6JK5IGkUqnCA96c0f+WdnW91jIK9s/N6NzjmTQDJNYg9A5u/G2Q5nj2b3w1Zwzze/9guxA==
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "mpegts.js@$version" >/dev/null)
archive="$work/mpegts.js-$version.tgz"
actual="sha512-$(openssl dgst -sha512 -binary "$archive" | base64 -w0)"
[ "$actual" = "$integrity" ] || { echo "mpegts.js $version: integrity $actual, expected $integrity" >&2; exit 1; }
tar -xzf "$archive" -C "$work"
cp "$work/package/dist/mpegts.js" "$work/package/dist/mpegts.js.LICENSE.txt" dist/web/
cp "$work/package/LICENSE" dist/web/LICENSE-mpegts.js
sha256sum dist/web/mpegts.js
