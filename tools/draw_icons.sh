#!/usr/bin/env bash
# Draws the client's icons into resources/icons/. Each picture is drawn at four
# times its size and scaled down, which gives clean anti-aliased edges.
# Run by hand after changing a picture; the PNGs are committed.
set -euo pipefail
CONVERT=/usr/bin/convert
out="${1:-$(dirname "$0")/../resources/icons}"
mkdir -p "$out"

# icon NAME SIZE DRAW... : RGBA, 8 bits per channel.
icon() {
  local name=$1 size=$2; shift 2
  local big=$((size * 4))
  "$CONVERT" -size ${big}x${big} xc:none "$@" -resize ${size}x${size} \
    -define png:bit-depth=8 "PNG32:$out/$name"
}

# The USB trident, drawn on a 512 canvas; $1 = extra draw arguments (pulse).
trident() {
  local name=$1; shift
  icon "$name" 128 \
    -fill '#e8eef8' -stroke '#1f4e9c' -strokewidth 10 -draw 'circle 256,256 256,16' \
    -fill none -stroke '#1f4e9c' -strokewidth 28 -draw 'line 256,410 256,120' \
    -draw 'polyline 256,340 160,270 160,215' -draw 'polyline 256,290 352,225 352,180' \
    -stroke none -fill '#1f4e9c' -draw 'polygon 256,50 206,130 306,130' \
    -draw 'circle 256,410 256,448' -draw 'circle 160,195 160,227' \
    -draw 'rectangle 326,134 378,186' "$@"
}

trident usb.png
trident usb_vert1.png -fill '#3cb043' -stroke white -strokewidth 6 -draw 'circle 256,370 256,400'
trident usb_vert2.png -fill '#3cb043' -stroke white -strokewidth 6 -draw 'circle 256,260 256,290'
trident usb_vert3.png -fill '#3cb043' -stroke white -strokewidth 6 -draw 'circle 256,150 256,180'

bullet() {
  icon "$1" 16 -fill "$2" -stroke "$3" -strokewidth 3 -draw 'circle 32,32 32,12' \
    -stroke none -fill '#ffffffa0' -draw 'circle 26,25 26,19'
}
bullet bullet_red.png '#e53935' '#8e1c1a'
bullet bullet_orange.png '#fb8c00' '#a65c00'
bullet bullet_green.png '#43a047' '#1b5e20'

icon lock_yellow.png 16 \
  -fill none -stroke '#7a7a7a' -strokewidth 7 -draw 'path "M 20,32 L 20,20 A 12,12 0 0 1 44,20 L 44,32"' \
  -fill '#f2c200' -stroke '#8a6d00' -strokewidth 3 -draw 'roundrectangle 10,28 54,60 5,5' \
  -stroke none -fill '#5a4500' -draw 'circle 32,40 32,45' -draw 'rectangle 30,42 34,52'

icon star.png 16 -fill '#ffd21f' -stroke '#b88a00' -strokewidth 3 -draw \
  'polygon 32,5 39,24 60,25 43,38 49,57 32,46 15,57 21,38 4,25 25,24'

icon webcam.png 16 \
  -fill '#666666' -stroke none -draw 'polygon 18,60 46,60 40,48 24,48' \
  -fill '#3a3a3a' -stroke '#111111' -strokewidth 2 -draw 'circle 32,26 32,4' \
  -fill '#9cd3ff' -stroke '#111111' -strokewidth 3 -draw 'circle 32,26 32,14' \
  -fill '#063a7a' -stroke none -draw 'circle 32,26 32,20' \
  -fill '#ffffffc0' -draw 'circle 28,22 28,19' -fill '#e53935' -draw 'circle 48,10 48,7'

icon iphone.png 16 \
  -fill '#2b2b2b' -stroke '#111111' -strokewidth 2 -draw 'roundrectangle 16,2 48,62 7,7' \
  -fill '#8cc8ff' -stroke none -draw 'rectangle 20,10 44,50' \
  -fill '#bbbbbb' -draw 'circle 32,56 32,53' -draw 'rectangle 28,5 36,6'

# Grey with alpha: a drive box with a light and its slots.
"$CONVERT" -size 64x64 xc:none \
  -fill '#a0a0a0' -stroke '#404040' -strokewidth 3 -draw 'roundrectangle 4,18 60,48 6,6' \
  -fill '#e8e8e8' -stroke none -draw 'circle 50,38 50,34' \
  -stroke '#505050' -strokewidth 3 -draw 'line 10,28 40,28' -draw 'line 10,38 40,38' \
  -resize 16x16 -colorspace Gray -define png:color-type=4 -define png:bit-depth=8 \
  "$out/mass_storage.png"

icon printer.png 16 \
  -fill white -stroke '#555555' -strokewidth 3 -draw 'rectangle 18,4 46,26' \
  -fill '#777777' -stroke '#333333' -strokewidth 3 -draw 'roundrectangle 4,22 60,46 4,4' \
  -fill '#6fd36f' -stroke none -draw 'circle 52,30 52,28' \
  -fill white -stroke '#555555' -strokewidth 3 -draw 'rectangle 15,40 49,61' \
  -stroke '#999999' -strokewidth 2 -draw 'line 20,48 44,48' -draw 'line 20,54 40,54'

icon bluetooth.png 16 \
  -fill '#1565c0' -stroke '#0b3d7a' -strokewidth 2 -draw 'roundrectangle 12,1 52,63 18,18' \
  -fill none -stroke white -strokewidth 5 -draw 'polyline 20,20 44,42 32,53 32,11 44,22 20,44'

icon keyboard.png 16 \
  -fill '#e0e0e0' -stroke '#444444' -strokewidth 3 -draw 'roundrectangle 2,16 62,50 5,5' \
  -fill '#555555' -stroke none \
  -draw 'rectangle 8,22 14,28' -draw 'rectangle 18,22 24,28' -draw 'rectangle 28,22 34,28' \
  -draw 'rectangle 38,22 44,28' -draw 'rectangle 48,22 56,28' \
  -draw 'rectangle 8,32 16,38' -draw 'rectangle 20,32 26,38' -draw 'rectangle 30,32 36,38' \
  -draw 'rectangle 40,32 46,38' -draw 'rectangle 50,32 56,38' -draw 'rectangle 16,42 48,46'

icon mouse.png 16 \
  -fill none -stroke '#444444' -strokewidth 3 -draw 'path "M 32,12 C 32,4 42,6 44,1"' \
  -fill '#f2f2f2' -stroke '#444444' -strokewidth 3 -draw 'ellipse 32,38 16,24 0,360' \
  -draw 'line 16,32 48,32' -draw 'line 32,14 32,32' \
  -fill '#7a7a7a' -stroke none -draw 'roundrectangle 30,18 34,27 2,2'

icon connect.png 16 \
  -fill none -stroke '#3a3a3a' -strokewidth 6 -draw 'line 32,46 32,63' \
  -fill '#c8c8c8' -stroke '#555555' -strokewidth 2 -draw 'rectangle 22,4 28,22' -draw 'rectangle 36,4 42,22' \
  -fill '#43a047' -stroke '#1b5e20' -strokewidth 3 -draw 'roundrectangle 16,20 48,48 6,6'

icon audio.png 16 \
  -fill '#555555' -stroke '#222222' -strokewidth 2 -draw 'polygon 6,24 18,24 34,10 34,54 18,40 6,40' \
  -fill none -stroke '#2e7d32' -strokewidth 4 -draw 'path "M 41,23 A 13,13 0 0 1 41,41"' \
  -draw 'path "M 47,14 A 24,24 0 0 1 47,50"'

icon monitor_link.png 16 \
  -fill '#333333' -stroke none -draw 'roundrectangle 2,4 54,40 4,4' \
  -fill '#66aaff' -draw 'rectangle 7,9 49,35' \
  -fill '#555555' -draw 'polygon 22,40 34,40 38,50 18,50' \
  -fill none -stroke '#2e7d32' -strokewidth 5 -draw 'roundrectangle 30,42 48,54 6,6' \
  -draw 'roundrectangle 42,50 60,62 6,6'

icon smartcard.png 16 \
  -fill '#f5f0d8' -stroke '#666666' -strokewidth 3 -draw 'roundrectangle 3,12 61,52 6,6' \
  -fill '#d4af37' -stroke '#8a6d00' -strokewidth 2 -draw 'roundrectangle 10,24 28,40 3,3' \
  -draw 'line 10,32 28,32' -draw 'line 19,24 19,40' \
  -stroke '#999999' -strokewidth 3 -draw 'line 34,42 54,42' -draw 'line 34,47 48,47'

icon sign-error-icon.png 24 \
  -fill '#d32f2f' -stroke '#8e1c1a' -strokewidth 4 -draw 'circle 48,48 48,5' \
  -stroke white -strokewidth 12 -draw 'line 31,31 65,65' -draw 'line 65,31 31,65'

icon sign-warning-icon.png 24 \
  -fill '#fbc02d' -stroke '#8a6d00' -strokewidth 5 -draw 'polygon 48,6 92,88 4,88' \
  -stroke '#222222' -strokewidth 11 -draw 'line 48,34 48,62' \
  -stroke none -fill '#222222' -draw 'circle 48,76 48,70'

icon sign-info-icon.png 24 \
  -fill '#1976d2' -stroke '#0d47a1' -strokewidth 4 -draw 'circle 48,48 48,5' \
  -stroke none -fill white -draw 'circle 48,26 48,18' -draw 'roundrectangle 41,38 55,76 3,3'
