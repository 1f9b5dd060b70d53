#!/usr/bin/env bash
# Makes the sample archive's thumbnails with ImageMagick: 320 x 240 JPEG
# pictures, each a flat colour of its own (tests look for it in the middle of
# the picture) with a landscape band at the bottom and the file name at the top.
set -euo pipefail
cd "$(dirname "$0")/thumbnails"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
make() { # name background band
  convert -size 320x240 "xc:$2" \
    -fill "$3" -draw "polygon 0,240 0,200 60,170 120,195 190,160 260,190 320,175 320,240" \
    -fill white -font "$font" -pointsize 18 -annotate +10+26 "$1" \
    -strip -quality 85 "$1.jpg"
}
make koli_1932     "rgb(40,90,200)"   "rgb(235,240,250)"
make koli_1950     "rgb(40,160,70)"   "rgb(20,90,40)"
make pielinen_1938 "rgb(30,170,190)"  "rgb(10,80,100)"
make satama_1932   "rgb(230,140,30)"  "rgb(90,50,20)"
make satama_1910   "rgb(170,60,40)"   "rgb(70,30,20)"
make kivi_1947     "rgb(130,60,170)"  "rgb(60,30,80)"
make postikortti   "rgb(230,210,60)"  "rgb(120,100,20)"
