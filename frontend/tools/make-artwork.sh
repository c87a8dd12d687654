#!/usr/bin/env bash
# Draws the placeholder product artwork and the maker's icon in public/assets
# with ImageMagick. The pictures are abstract and made here from nothing but
# gradients, noise and shapes; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")/../public/assets"
size=640
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Grey pictures are coloured through a gradient from dark to light.
palette() { convert -size 1x256 gradient:"$2"-"$1" "$work/$3.png"; }
palette '#0d1226' '#e4e9ff' blue
palette '#1c0806' '#ffb3a8' red
palette '#08120a' '#e2f0e3' green

convert -size ${size}x${size} -seed 11 plasma:grey50-grey50 -colorspace gray -blur 0x18 -auto-level -swirl 200 \
  -colorspace sRGB -type TrueColor "$work/blue.png" -clut -depth 8 -type TrueColor -strip oblena-art.png
convert -size ${size}x${size} radial-gradient:'#c89a6d'-'#1a120c' \
  -fx 'u*(0.75+0.25*sin(60*hypot(i/w-0.5,j/h-0.5)))' -depth 8 -type TrueColor -strip ulmari-art.png
# This one is a JPEG under a .png name; the server tells images apart by content.
convert -size ${size}x${size} xc:gray -fx '0.5+0.5*sin(28*(i+j)/w)*(1-0.6*j/h)' \
  -colorspace sRGB -type TrueColor "$work/red.png" -clut -type TrueColor -quality 86 -strip jpg:hespel-art.png
convert -size ${size}x${size} xc:'#120c08' -fill '#e9875f' -draw 'rectangle 80,80 300,560' \
  -fill '#f2b08f' -draw 'circle 440,260 440,130' -fill '#8a4a31' -draw 'rectangle 340,420 560,560' \
  -blur 0x2 -depth 8 -type TrueColor -strip quorve-art.png
convert -size ${size}x${size} -seed 5 plasma:grey50-grey50 -colorspace gray -blur 0x24 -auto-level -implode 0.7 \
  -colorspace sRGB -type TrueColor "$work/green.png" -clut -type TrueColor -quality 86 -strip tavrin-art.jpg
convert -size 256x256 xc:none -fill none -stroke '#f2f3f1' -strokewidth 28 -draw 'circle 128,128 128,40' \
  -depth 8 -strip PNG32:zelvo-icon.png
