#!/bin/bash
# Image Resize: each image given, resized with ImageMagick, written beside it as <name>-<w>x<h>.<ext>.
set -uo pipefail

fail() { echo "Image Resize: $*" >&2; exit 2; }
whole() {  # value, default, min, max, label
  local v=${1:-$2}
  v=${v%.0}
  [[ $v =~ ^[0-9]+$ ]] && [ "$v" -ge "$3" ] && [ "$v" -le "$4" ] || fail "$5 must be a whole number from $3 to $4 (got '$1')."
  echo "$v"
}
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
width=$(whole "${PLUGIN_INPUT_WIDTH:-}" 800 1 20000 "Width") || exit 2
height=$(whole "${PLUGIN_INPUT_HEIGHT:-}" 0 0 20000 "Height") || exit 2
keep=${PLUGIN_INPUT_KEEP_ASPECT:-True}

if [ "$height" -eq 0 ]; then
  geometry="${width}x"
elif [ "${keep,,}" = "true" ]; then
  geometry="${width}x${height}"
else
  geometry="${width}x${height}!"
fi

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
  # Upload paths are absolute, so no name reads as an option.
  if ! size=$("$tool" "$image" -auto-orient -resize "$geometry" "$image.tmp.$ext" 2>&1 &&
    "$tool" "$image.tmp.$ext" -format '%wx%h' info: 2>&1); then
    echo "$name: $size" >&2
    rm -f -- "$image.tmp.$ext"
    failed=$((failed + 1))
    continue
  fi
  out="$(dirname -- "$image")/$stem-$size.$ext"
  mv -f -- "$image.tmp.$ext" "$out"
  echo "$name -> $(basename -- "$out") ($size)"
done
[ "$failed" -eq 0 ] || fail "$failed of $# images could not be resized."
