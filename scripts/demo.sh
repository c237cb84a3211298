#!/usr/bin/env bash
# The main job: sets up, builds, and encodes a sample stream (a moving, partly transparent
# animation from examples/producer.py) into both formats under demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
mkdir -p demo-out
tool=build/quilbo-encode
python3 examples/producer.py --size 1280x720 --frames 96 >demo-out/sample.pngs
"$tool" --format prores4444 --fps 23.976 --out demo-out/sample.mov <demo-out/sample.pngs
"$tool" --format h264 --fps 23.976 --out demo-out/sample.mp4 <demo-out/sample.pngs
for f in demo-out/sample.mov demo-out/sample.mp4; do
  ffprobe -v error -select_streams v:0 -show_entries \
    stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,nb_frames,color_primaries,color_transfer,color_space \
    -of compact=p=0 "$f" | sed "s|^|$f: |"
done
echo "Wrote $(pwd)/demo-out/sample.mov (ProRes 4444 with alpha) and $(pwd)/demo-out/sample.mp4 (H.264)."
