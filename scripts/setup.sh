#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; with --demo, only those the demo
# needs: the tool's own, Python for its sample producer and ffprobe. Safe to run again: it does
# nothing when everything is there.
set -euo pipefail

# What the tool alone builds with.
tool=(
  build-essential cmake pkg-config
  libavformat-dev libavcodec-dev libavutil-dev
  libdeflate-dev libpng-dev liblcms2-dev
)
# The demo's sample producer is a Python script; ffprobe (in ffmpeg) says what it made.
demo=(python3 ffmpeg)
rest=(
  # The Debian package: cpack finds its Depends with dpkg-shlibdeps, its binaries with file.
  dpkg-dev file
  # The conversion benchmark's comparison (bench/convert_bench.cpp, built by bench/run.sh); the
  # tool does without it.
  libswscale-dev
  # zlib: the fuzz mutator's deflate at every level, window and strategy.
  zlib1g-dev
  libgtest-dev libgmock-dev
  # The sanitized, ThreadSanitizer and fuzz builds: clang with its sanitizer and libFuzzer runtimes.
  clang-14 libclang-rt-14-dev
  # For tests: ffprobe and decoders no one here wrote (ffmpeg, above), a container inspector, ICC
  # profiles, and producers of PNG streams no one here wrote (ImageMagick, Pillow, cairo,
  # rsvg-convert; ffmpeg is one too).
  mediainfo icc-profiles-free
  imagemagick python3-pil python3-cairo librsvg2-bin
)

packages=("${tool[@]}" "${demo[@]}")
case "${1:-}" in
  --demo) ;;
  "") packages+=("${rest[@]}") ;;
  *) echo "usage: scripts/setup.sh [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "setup: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
