#!/usr/bin/env bash
# Makes the sample archive's thumbnails with ImageMagick: 800 x 600 JPEG
# pictures (the sample show's picture region, 48 % x 64 % of the screen, is
# 614 x 461 pixels on 1280 x 720 and 922 x 691 on 1920 x 1080), each a flat
# colour of its own (tests look for it in the middle and at the corners of the
# picture) with a landscape band at the bottom and the file name on a dark
# backing in the upper middle, inside the part that the show's zoom keeps
# (the middle 80 %).
set -euo pipefail
cd "$(dirname "$0")/thumbnails"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
make() { # name background band
  convert -size 800x600 "xc:$2" \
    -fill "$3" -draw "polygon 0,600 0,500 150,425 300,488 475,400 650,475 800,438 800,600" \
    \( +size -background none -fill white -font "$font" -pointsize 40 label:"$1" -bordercolor none -border 14x6 \
       \( +clone -alpha transparent -background "rgba(0,0,0,0.6)" -flatten \) +swap -composite \) \
    -gravity north -geometry +0+120 -composite \
    -strip -quality 80 "$1.jpg"
}
make koli_1932     "rgb(40,90,200)"   "rgb(235,240,250)"
make koli_1950     "rgb(40,160,70)"   "rgb(20,90,40)"
make pielinen_1938 "rgb(30,170,190)"  "rgb(10,80,100)"
make satama_1932   "rgb(230,140,30)"  "rgb(90,50,20)"
make satama_1910   "rgb(170,60,40)"   "rgb(70,30,20)"
make kivi_1947     "rgb(130,60,170)"  "rgb(60,30,80)"
make postikortti   "rgb(230,210,60)"  "rgb(120,100,20)"
