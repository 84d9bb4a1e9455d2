#!/usr/bin/env bash
# Draws the game's icon and writes resources/game.ico.
#
# The art is a white "play" triangle on a blue rounded tile with transparent
# corners and a dark rim, so it reads on light and dark backgrounds alike.
#
# Each size has its own layout, given in its own pixels, with the tile's sides
# and the triangle's upright side on whole-pixel borders. It is drawn eight
# times larger and reduced by averaging each 8x8 block into one pixel: edges
# that lie on pixel borders stay perfectly sharp, and the slanted sides of the
# triangle get exact partial coverage instead of ImageMagick's approximate
# anti-aliasing.
#
# The .ico holds three BMP images (48, 32 and 16 pixels), 24-bit colour with a
# 1-bit transparency mask: the form every version of Windows reads. Colour and
# shape are drawn apart: the colour image is opaque everywhere (the rim colour
# runs into the corners), and the shape is cut to fully opaque or fully clear
# before icotool derives the mask from it. So the pixels at the rounded corners
# keep their true colour, and what a preview shows is what the mask holds.
#
# game.ico is committed; the build never runs this script. Run it again after
# changing the art. The output is the same bytes on every run.
#
# Needs: ImageMagick 6 (/usr/bin/convert) and icoutils (icotool).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
output="$here/game.ico"
convert=/usr/bin/convert
scale=8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tile_top='#46a3ff'
tile_bottom='#1848b0'
rim='#0c2462'
symbol='#ffffff'

# Maps "x,y x,y ..." from icon pixels (0,0 is the top-left corner of the top-left
# pixel) to ImageMagick drawing coordinates on the enlarged canvas, where 0,0 is
# the centre of the first pixel.
enlarge() {
  awk -v k="$scale" '{
    for (i = 1; i <= NF; i++) {
      split($i, p, ",")
      printf "%s%g,%g", (i > 1 ? " " : ""), p[1] * k - 0.5, p[2] * k - 0.5
    }
  }' <<<"$1"
}

# draw SIZE RADIUS RIM TRIANGLE, all in icon pixels:
#   RADIUS    corner radius of the tile
#   RIM       width of the dark rim inside the tile's edge
#   TRIANGLE  the three corners of the play symbol, "x,y x,y x,y"
draw() {
  local size=$1 radius=$2 rim_width=$3 triangle=$4
  local big=$((size * scale))
  local r=$((radius * scale))
  local inner_r=$(((radius - rim_width) * scale))
  local shape face symbol_shape
  shape="roundrectangle $(enlarge "0,0 $size,$size") $r,$r"
  face="roundrectangle $(enlarge "$rim_width,$rim_width $((size - rim_width)),$((size - rim_width))") $inner_r,$inner_r"
  symbol_shape="polygon $(enlarge "$triangle")"

  "$convert" \
    \( -size "${big}x${big}" "xc:$rim" \
       \( -size "${big}x${big}" "gradient:$tile_top-$tile_bottom" \
          \( -size "${big}x${big}" xc:black -strokewidth 0 -fill white -draw "$face" \) \
          -alpha off -compose CopyOpacity -composite \) \
       -compose Over -composite \
       -strokewidth 0 -fill "$symbol" -draw "$symbol_shape" \
       -scale "${size}x${size}" \) \
    \( -size "${big}x${big}" xc:black -strokewidth 0 -fill white -draw "$shape" \
       -scale "${size}x${size}" -threshold 50% \) \
    -alpha off -compose CopyOpacity -composite \
    -define png:exclude-chunks=date,time,tIME \
    +set date:create +set date:modify \
    "PNG32:$work/icon-$size.png"
}

# The triangle is a little right of centre: its visual weight sits near its
# upright side, so this is where it looks centred.
draw 48 10 2 "17,12 17,36 37.5,24"
draw 32 7 1 "11,8 11,24 25,16"
draw 16 4 1 "6,4 6,12 13,8"

icotool -c -b 24 -o "$output" "$work/icon-48.png" "$work/icon-32.png" "$work/icon-16.png"
