#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws the images compiled into the application (src/app/Resources):
#   upnp-big.png  128x128 router: a box with two antennas, status lights and an arrow
#   icon1.ico     the same drawing at 16, 32 and 48 pixels
#   busy.gif      48x48 spinner, 12 frames, looping
# and the installed desktop icon (data/icons/hicolor/SIZE/apps/velmora.png): the same drawing at
# 16 to 64 pixels scaled down from 128, and at 256 drawn at that size.
# Needs ImageMagick 6 (`convert`) and awk. The output is committed; rerun after changing a drawing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/src/app/Resources"
icons="$root/data/icons/hicolor"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Keeps the files byte-identical between runs: no time stamps or other metadata.
png_opts=(-strip -define png:exclude-chunks=date,time)

# router FILE [SIZE]: the drawing is made on a 128-pixel grid and scaled by SIZE/128.
router() {
    local size=${2:-128}
    convert -size ${size}x${size} xc:none -affine "$((size / 128)),0,0,$((size / 128)),0,0" \
        -stroke '#30363d' -strokewidth 5 -draw 'line 34,62 24,14' -draw 'line 94,62 104,14' \
        -fill '#30363d' -stroke none -draw 'circle 24,14 24,8' -draw 'circle 104,14 104,8' \
        -fill '#2f6fb3' -stroke '#1b3f66' -strokewidth 3 -draw 'roundrectangle 8,58 120,112 12,12' \
        -fill '#4f8fd3' -stroke none -draw 'roundrectangle 14,64 114,78 6,6' \
        -fill '#7cf07c' -draw 'circle 26,96 26,91' -draw 'circle 44,96 44,91' \
        -fill '#f0c040' -draw 'circle 62,96 62,91' \
        -fill '#ffffff' -draw 'polygon 80,90 96,90 96,84 108,94 96,104 96,98 80,98' \
        "${png_opts[@]}" "PNG32:$1"
}

router "$out/upnp-big.png"

for s in 16 32 48; do
    convert "$out/upnp-big.png" -resize ${s}x${s} "${png_opts[@]}" "PNG32:$tmp/icon-$s.png"
done
convert "$tmp/icon-16.png" "$tmp/icon-32.png" "$tmp/icon-48.png" "$out/icon1.ico"

for s in 16 22 24 32 48 64 128; do
    mkdir -p "$icons/${s}x${s}/apps"
    convert "$out/upnp-big.png" -resize ${s}x${s} "${png_opts[@]}" "PNG32:$icons/${s}x${s}/apps/velmora.png"
done
mkdir -p "$icons/256x256/apps"
router "$icons/256x256/apps/velmora.png" 256

# Spinner: twelve dots on a circle; the largest, darkest one leads clockwise, one step per frame.
frames=()
for f in $(seq 0 11); do
    args=()
    for d in $(seq 0 11); do
        age=$(((f - d + 12) % 12))
        shade=$((40 + age * 17))
        x=$(awk -v a="$d" 'BEGIN { printf "%.1f", 24 + 17 * sin(a * 3.14159265 / 6) }')
        y=$(awk -v a="$d" 'BEGIN { printf "%.1f", 24 - 17 * cos(a * 3.14159265 / 6) }')
        r=$(awk -v g="$age" 'BEGIN { printf "%.1f", 4.5 - g * 0.2 }')
        args+=(-fill "rgb($shade,$((shade + 30 > 255 ? 255 : shade + 30)),255)")
        args+=(-draw "circle $x,$y $(awk -v x="$x" -v r="$r" 'BEGIN { printf "%.1f", x + r }'),$y")
    done
    convert -size 48x48 xc:none "${args[@]}" "$tmp/frame-$f.gif"
    frames+=("$tmp/frame-$f.gif")
done
convert -delay 8 -loop 0 -dispose background "${frames[@]}" -layers optimize "$out/busy.gif"

echo "images written to $out and $icons"
