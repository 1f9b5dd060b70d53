#!/usr/bin/env bash
# Makes the example videos of video.smil with ffmpeg: 960 x 540 H.264
# (yuv420p, 25 frames per second, 6 s), the size the example's region shows
# at about its own size on 1280 x 720 and 1920 x 1080 screens. The bench clips
# (bench_clip1.mp4, bench_clip2.mp4) are the benchmarks' and tests' own.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
# Colour bars with the video's own clock.
ffmpeg -v error -y -f lavfi -i "smptehdbars=size=960x540:rate=25:duration=6" \
  -vf "drawtext=fontfile=$font:text='%{pts\:hms}':fontsize=48:fontcolor=white:box=1:boxcolor=black@0.7:boxborderw=12:x=(w-tw)/2:y=h*0.08" \
  -c:v libx264 -pix_fmt yuv420p -preset slow -crf 30 -an -movflags +faststart bars_960x540.mp4
# A slow zoom across the example landscape.
ffmpeg -v error -y -loop 1 -i ../images/koli_finland2.jpg \
  -filter_complex "[0:v]scale=1920:1080,zoompan=z='1.0+0.25*on/150':x='(iw-iw/zoom)*on/150':y='(ih-ih/zoom)/2':d=150:s=960x540:fps=25" \
  -t 6 -c:v libx264 -pix_fmt yuv420p -preset slow -crf 28 -an -movflags +faststart koli_pan_960x540.mp4
