#!/usr/bin/env bash
# The main job: sets up what it needs, builds the tool alone into build-demo/, and encodes a
# sample stream (a moving, partly transparent animation from examples/producer.py) into both
# formats under demo-out/, saying each step on a line of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "demo: $*"; }

step "checking the Debian packages it needs (scripts/setup.sh --demo)"
scripts/setup.sh --demo
mkdir -p demo-out
step "building quilbo-encode into build-demo/ (log: demo-out/build.log)"
if ! scripts/build.sh build-demo -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  >demo-out/build.log 2>&1; then
  cat demo-out/build.log >&2
  exit 1
fi
tool=build-demo/quilbo-encode
step "making 96 frames of 1280x720 with examples/producer.py"
python3 examples/producer.py --size 1280x720 --frames 96 >demo-out/sample.pngs
step "encoding them as ProRes 4444 with alpha into demo-out/sample.mov"
"$tool" --format prores4444 --fps 23.976 --out demo-out/sample.mov <demo-out/sample.pngs
step "encoding them as H.264 into demo-out/sample.mp4"
"$tool" --format h264 --fps 23.976 --out demo-out/sample.mp4 <demo-out/sample.pngs
step "what ffprobe reads in them:"
for f in demo-out/sample.mov demo-out/sample.mp4; do
  ffprobe -v error -select_streams v:0 -show_entries \
    stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,nb_frames,color_primaries,color_transfer,color_space \
    -of compact=p=0 "$f" | sed "s|^|$f: |"
done
echo "Wrote $(pwd)/demo-out/sample.mov (ProRes 4444 with alpha) and $(pwd)/demo-out/sample.mp4 (H.264)."
