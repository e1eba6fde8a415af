#!/bin/bash
# Mirror Image: each image given, mirrored with ImageMagick, written beside it as <name>-mirrored.<ext>.
set -uo pipefail

fail() { echo "Mirror Image: $*" >&2; exit 2; }
# ImageMagick's converter: "magick" (version 7) or "convert" (version 6), each only when it says it is ImageMagick.
imagemagick() {
  local tool
  for tool in magick convert; do
    if command -v "$tool" >/dev/null && "$tool" -version 2>/dev/null | head -n 1 | grep -q '^Version: ImageMagick'; then
      echo "$tool"
      return 0
    fi
  done
  return 1
}

tool=$(imagemagick) || fail "ImageMagick is not installed (this plugin needs its 'magick' or 'convert' program). Install it (Debian/Ubuntu: sudo apt-get install imagemagick; macOS: brew install imagemagick), then run the plugin again."
[ $# -gt 0 ] || fail "choose at least one image."
case ${PLUGIN_INPUT_DIRECTION:-horizontal} in
  horizontal) flag=-flop ;;
  vertical) flag=-flip ;;
  *) fail "Mirror must be 'horizontal' or 'vertical' (got '${PLUGIN_INPUT_DIRECTION}')." ;;
esac

failed=0
for image in "$@"; do
  name=$(basename -- "$image")
  if [ ! -f "$image" ] || [[ $image != /* ]]; then
    echo "$name: not found" >&2
    failed=$((failed + 1))
    continue
  fi
  stem=${name%.*}
  ext=${name##*.}
  [ "$stem" = "$name" ] && ext=png
  out="$(dirname -- "$image")/$stem-mirrored.$ext"
  # Upload paths are absolute, so no name reads as an option.
  if ! why=$("$tool" "$image" -auto-orient "$flag" "$out.tmp.$ext" 2>&1); then
    echo "$name: $why" >&2
    rm -f -- "$out.tmp.$ext"
    failed=$((failed + 1))
    continue
  fi
  mv -f -- "$out.tmp.$ext" "$out"
  echo "$name -> $(basename -- "$out") (${PLUGIN_INPUT_DIRECTION:-horizontal})"
done
[ "$failed" -eq 0 ] || fail "$failed of $# images could not be mirrored."
