#!/usr/bin/env bash
# Cuts and encodes the three preview-background photographs into ui/backgrounds/.
# The photographs come from Debian's plasma-workspace-wallpapers; what each one shows
# and who took it is in ui/backgrounds/SOURCES.md. The encoded files are committed, so
# this runs only when the pictures change. It needs imagemagick and webp and fetches
# the package with apt-get download:
#   apt-get install imagemagick webp && ui/tools/make-backgrounds.sh
set -euo pipefail
out="$(cd "$(dirname "$0")/../backgrounds" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && apt-get download plasma-workspace-wallpapers >/dev/null)
dpkg-deb -x "$work"/plasma-workspace-wallpapers_*.deb "$work/x"
wallpapers="$work/x/usr/share/wallpapers"

# make NAME SOURCE CROP WIDTHxHEIGHT (of the 1920 file) QUALITY
# The crop (W x H + X + Y, in the source's pixels) has the files' aspect ratio; the
# sources are 2560 px wide, so the 3840 file is an enlargement.
make() {
  local name=$1 source=$2 crop=$3 size=$4 quality=$5
  local w=${size%x*} h=${size#*x}
  convert "$source" -crop "$crop" +repage -colorspace RGB -filter Lanczos \
    -resize "$((w * 2))x$((h * 2))!" -colorspace sRGB "$work/$name-3840.png"
  convert "$source" -crop "$crop" +repage -colorspace RGB -filter Lanczos \
    -resize "${w}x${h}!" -colorspace sRGB "$work/$name-1920.png"
  convert "$source" -crop "$crop" +repage -colorspace RGB -filter Lanczos \
    -resize "320x$((h * 320 / w))!" -colorspace sRGB "$work/$name-thumb.png"
  for variant in 3840 1920 thumb; do
    cwebp -quiet -m 6 -sharp_yuv -metadata none -q "$quality" "$work/$name-$variant.png" -o "$out/$name-$variant.webp"
  done
}

# Rowing boats on a lake shore at sunset ("Evening Glow", Ian Hex): 3:2 from 16:10.
make mcway-falls "$wallpapers/EveningGlow/contents/images/2560x1600.jpg" 2400x1600+80+0 1920x1280 62
# Footpath through a conifer forest ("Path", Risto Saukonpää): 3:2 from 16:10.
make forest "$wallpapers/Path/contents/images/2560x1600.jpg" 2400x1600+80+0 1920x1280 58
# Lake with reeds at summer twilight ("summer 1am", Risto Saukonpää): 1920:843 from 16:10.
make louisville "$wallpapers/summer_1am/contents/images/2560x1600.jpg" 2560x1124+0+427 1920x843 82

for f in "$out"/*.webp; do
  printf '%-28s %s %8d bytes\n' "$(basename "$f")" "$(webpinfo "$f" | awk '/Width|Height/ {printf "%s ", $2}')" "$(stat -c %s "$f")"
done
