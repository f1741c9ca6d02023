#!/bin/sh
# Draws the pages' own pictures with ImageMagick (the results are committed in
# static/; run again only to change them): the favicon, a 128x128 grey-and-alpha
# PNG, and the light theme's blurred background, 2048x1367.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../static"
mkdir -p "$out/assets"

# Favicon: a rounded square with a check mark, grey on transparent.
convert -size 128x128 xc:none \
  -fill 'gray30' -draw 'roundrectangle 8,8 119,119 24,24' \
  -stroke 'gray92' -strokewidth 14 -fill none -draw 'polyline 34,66 56,88 96,42' \
  -colorspace Gray -depth 8 -define png:color-type=4 "$out/favicon.png"

# Background: soft violet and orange clouds on white, heavily blurred.
convert -size 512x342 xc:white \
  -fill 'rgba(86,38,95,0.22)' -draw 'circle 90,60 90,190' \
  -fill 'rgba(241,90,36,0.16)' -draw 'circle 430,290 430,420' \
  -fill 'rgba(86,38,95,0.10)' -draw 'circle 380,40 380,120' \
  -fill 'rgba(241,90,36,0.08)' -draw 'circle 120,320 120,400' \
  -blur 0x60 -resize 2048x1367! -depth 8 -define png:compression-level=9 \
  "$out/assets/bg-white-blured.png"
convert "$out/assets/bg-white-blured.png" -resize 1024x684 -quality 80 "$out/assets/bg-white.webp"
