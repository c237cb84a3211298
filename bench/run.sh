#!/usr/bin/env bash
# The end-to-end benchmark: quilbo-encode against the ffmpeg command line that makes the same
# file, and against the encoder alone on frames already in its input format. Sets up, builds,
# generates its input streams once into a cache, runs every command round by round and prints
# medians. Tables go to standard output, progress to standard error. See bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bench/run.sh [--quick] [--cpus LIST] [--rounds N] [--frames-hd N] [--frames-4k N]
                    [--cache DIR] [--baseline BINARY] [--only TABLE]
  --quick        smoke run: 1 round, 12 frames at 1080p, 6 at 2160p, lengths 100 and 200 (and
                 100 and 1,000 small frames)
  --cpus LIST    run every measured command under taskset -c LIST (e.g. 0-1 for two cores)
  --rounds N     rounds per command, the median is reported (default 5)
  --frames-hd N  frames per 1920x1080 stream (default 120)
  --frames-4k N  frames per 3840x2160 stream (default 48)
  --cache DIR    where generated streams are kept between runs (default build/bench-cache)
  --baseline BINARY  also time this other build of quilbo-encode in every round of the main
                 and colour tables, right after ours, and report ours over it round by round
  --only TABLE   measure one table: main, stages, startup, length, tiny (500 frames of 64x48)
                 or colour (ICC-tagged frames, 48 of 1080p, 12 with --quick)
EOF
}

die() {
  echo "bench: $*" >&2
  exit 1
}

quick=0 cpus="" rounds="" frames_hd="" frames_4k="" cache=build/bench-cache baseline="" only=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --cpus | --rounds | --frames-hd | --frames-4k | --cache | --baseline | --only)
      [ $# -ge 2 ] || die "missing value for $1"
      case $1 in
        --cpus) cpus=$2 ;;
        --rounds) rounds=$2 ;;
        --frames-hd) frames_hd=$2 ;;
        --frames-4k) frames_4k=$2 ;;
        --cache) cache=$2 ;;
        --baseline) baseline=$2 ;;
        --only) only=$2 ;;
      esac
      shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option $1" ;;
  esac
done
if [ $quick = 1 ]; then
  : "${rounds:=1}" "${frames_hd:=12}" "${frames_4k:=6}"
  lengths=(100 200)
  small_lengths=(100 1000)
  colour_frames=12
else
  : "${rounds:=5}" "${frames_hd:=120}" "${frames_4k:=48}"
  lengths=(100 1000)
  small_lengths=(1000 10000)
  colour_frames=48
fi
case $only in
  "" | main | stages | startup | length | tiny | colour) ;;
  *) usage >&2; die "unknown table $only" ;;
esac
# Whether the run measures the table: all of them unless --only names one.
measures() { [ -z "$only" ] || [ "$only" = "$1" ]; }
for v in "$rounds" "$frames_hd" "$frames_4k"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || die "not a positive whole number: $v"
done
if [ -n "$baseline" ]; then
  [ -x "$baseline" ] || die "--baseline: not an executable file: $baseline"
  baseline=$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")
fi

# --- What is compared -------------------------------------------------------------------------

fps=24
gop=$((fps * 2))  # the tool's H.264 key-frame interval: the rounded rate times two
crf=16.81         # quality 0.9 through the tool's mapping CRF = 1 + 50 x sqrt(1 - quality)
x264_preset=medium  # libx264's own default, which the tool leaves in place

tags=(-color_primaries bt709 -color_trc bt709 -colorspace bt709)
# The ffmpeg command is the common line, with prores_ks searching for each slice's quantiser;
# the encoder alone is given the tool's fixed quantiser, 1, so that it stays the floor.
encoder_options() {  # format [alone] -> enc
  case $1 in
    prores4444) enc=(-c:v prores_ks -profile:v 4444 -alpha_bits 16 -vendor apl0
                  -pix_fmt yuva444p10le "${tags[@]}")
                [ "${2:-}" != alone ] || enc+=(-qscale:v 1) ;;
    h264) enc=(-c:v libx264 -preset "$x264_preset" -profile:v high -crf "$crf" -g "$gop"
            -pix_fmt yuv420p -movflags +faststart "${tags[@]}") ;;
  esac
}
declare -A raw_pix_fmt=([prores4444]=yuva444p10le [h264]=yuv420p)
declare -A extension=([prores4444]=mov [h264]=mp4)
declare -A codec=([prores4444]=prores [h264]=h264)
to_bt709=scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int
declare -A has_alpha=([soft]=1 [noise]=0)
# ProRes keeps straight alpha; H.264 has none, so the tool composites over black, and ffmpeg must
# do the same to encode the same picture (its conversion alone would drop alpha and keep the
# colour of transparent pixels).
over_black() { [ "$2" = h264 ] && [ "${has_alpha[$1]}" = 1 ]; }  # content format
# The filter graph that makes the picture each format carries. Of the ways to composite over
# black, an overlay in planar RGB measured cheapest (premultiply, which wants planar input too,
# cost 30 % more).
picture_filter() {  # content format size
  if over_black "$1" "$2"; then
    echo "color=black:s=$3:r=$fps,format=gbrp[black];[black][0:v]overlay=format=gbrp:shortest=1,$to_bt709"
  else
    echo "[0:v]$to_bt709"
  fi
}
ffmpeg=(ffmpeg -nostdin -hide_banner -loglevel error -nostats -y)

contents=(soft noise)
sizes=(1920x1080 3840x2160)
formats=(prores4444 h264)
levels=(1 6)

# --- Set-up and build ---------------------------------------------------------------------------

scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DQUILBO_BENCH=ON >/dev/null
tool=$PWD/build/quilbo-encode
measure=$PWD/build/bench/bench_measure
stage_bench=$PWD/build/bench/stage_bench
pin=()
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || die "--cpus needs taskset (util-linux)"
  taskset -c "$cpus" true 2>/dev/null || die "taskset refuses the CPU list $cpus"
  pin=(taskset -c "$cpus")
fi

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
work=$cache/run
rm -rf "$work"
mkdir -p "$work"
results=$work/results.tsv
: >"$results"

# --- Input streams, generated once --------------------------------------------------------------

frames_for() { [ "$1" = 1920x1080 ] && echo "$frames_hd" || echo "$frames_4k"; }
name_of() { echo "$1-${2#*x}p"; }  # soft 1920x1080 -> soft-1080p
stream_path() { echo "$cache/$(name_of "$1" "$2")-z$3-n$4.png-stream"; }
raw_path() {  # content size format frames
  local over=""
  ! over_black "$1" "$3" || over=-over-black
  echo "$cache/$(name_of "$1" "$2")-n$4-${raw_pix_fmt[$3]}$over.raw"
}
# The colour table's streams: the soft 1080p one at level 1 as it is, and with an ICC profile
# embedded in every frame, the sRGB profile or Adobe RGB (1998)'s.
profiles=(srgb-icc adobe-rgb)
declare -A profile_file=([srgb-icc]=/usr/share/color/icc/sRGB.icc
                         [adobe-rgb]=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc)
tagged_path() { echo "$cache/soft-1080p-$1-n$2.png-stream"; }  # profile frames

# Every file the run needs, with its size estimate in bytes, so disk space is checked before
# anything is generated. PNG streams are estimated at 4 bytes a pixel, which the noisy content
# comes close to at level 1.
needed=()
declare -A estimate
want() { needed+=("$1"); estimate[$1]=$2; }
for size in "${sizes[@]}"; do
  w=${size%x*} h=${size#*x} n=$(frames_for "$size")
  for content in "${contents[@]}"; do
    if measures main || measures stages; then
      for level in "${levels[@]}"; do
        want "$(stream_path "$content" "$size" "$level" "$n")" $((w * h * 4 * n))
      done
    fi
    if measures main; then
      want "$(raw_path "$content" "$size" prores4444 "$n")" $((w * h * 8 * n))
      want "$(raw_path "$content" "$size" h264 "$n")" $((w * h * 3 * n / 2))
    fi
  done
done
startup_frames=$((frames_hd * 4))
if measures startup; then
  for content in "${contents[@]}"; do
    want "$(stream_path "$content" 1920x1080 1 "$startup_frames")" $((1920 * 1080 * 4 * startup_frames))
    want "$(raw_path "$content" 1920x1080 h264 "$startup_frames")" $((1920 * 1080 * 3 * startup_frames / 2))
  done
fi
if measures length; then
  for n in "${lengths[@]}"; do
    want "$(stream_path soft 1920x1080 1 "$n")" $((1920 * 1080 * 4 * n))
  done
  for n in "${small_lengths[@]}"; do
    want "$(stream_path soft 320x180 1 "$n")" $((320 * 180 * 4 * n))
  done
fi
tiny_frames=500
if measures tiny; then
  want "$(stream_path soft 64x48 1 "$tiny_frames")" $((64 * 48 * 4 * tiny_frames))
fi
if measures colour; then
  want "$(stream_path soft 1920x1080 1 "$colour_frames")" $((1920 * 1080 * 4 * colour_frames))
  for profile in "${profiles[@]}"; do
    want "$(tagged_path "$profile" "$colour_frames")" $((1920 * 1080 * 4 * colour_frames))
  done
fi
missing=0
for f in "${needed[@]}"; do
  [ -e "$f" ] || missing=$((missing + estimate[$f]))
done
gib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 2^30 }'; }
avail=$(($(df --output=avail -k "$cache" | tail -n 1) * 1024))
margin=$((4 * 2 ** 30))  # outputs of the largest commands, and room for everyone else
[ $((missing + margin)) -le "$avail" ] ||
  die "the streams need about $(gib $missing) GiB more in $cache (and $(gib $margin) GiB to spare);" \
    "$(gib "$avail") GiB are free"

# Soft: moving test pattern with a slowly turning black-to-white gradient as straight alpha, RGBA.
# Noise: the same pattern under strong temporal noise, RGB without alpha, which deflates about as
# badly as a photograph. Adaptive row filters, as most PNG writers choose them.
generate_stream() {  # content size level frames
  local out tmp
  out=$(stream_path "$@")
  [ -e "$out" ] && return
  tmp=$out.partial
  echo "bench: generating $(basename "$out")" >&2
  local source=(-f lavfi -i "testsrc2=s=$2:r=$fps")
  case $1 in
    soft) source+=(-f lavfi -i "gradients=s=$2:r=$fps:c0=black:c1=white:seed=7"
            -filter_complex "[0:v]format=rgba[c];[1:v]format=gray[a];[c][a]alphamerge") ;;
    noise) source=(-f lavfi -i "testsrc2=s=$2:r=$fps,format=gbrp,noise=alls=24:allf=t,format=rgb24") ;;
  esac
  "${ffmpeg[@]}" "${source[@]}" -frames:v "$4" \
    -f image2pipe -c:v png -pred mixed -compression_level "$3" "$tmp"
  mv "$tmp" "$out"
}

# The encoder's own input, converted the way the ffmpeg command converts it. PNG is lossless, so
# one raw file serves the streams of both levels.
generate_raw() {  # content size format frames
  local out tmp
  out=$(raw_path "$@")
  [ -e "$out" ] && return
  tmp=$out.partial
  echo "bench: converting to $(basename "$out")" >&2
  "${ffmpeg[@]}" -f image2pipe -c:v png -framerate "$fps" -i "$(stream_path "$1" "$2" 1 "$4")" \
    -filter_complex "$(picture_filter "$1" "$3" "$2")" -pix_fmt "${raw_pix_fmt[$3]}" -f rawvideo "$tmp"
  mv "$tmp" "$out"
}

# The same frames with a profile of their own.
generate_tagged() {  # profile frames
  local out tmp
  out=$(tagged_path "$@")
  [ -e "$out" ] && return
  tmp=$out.partial
  echo "bench: generating $(basename "$out")" >&2
  [ -r "${profile_file[$1]}" ] || die "no ${profile_file[$1]} (package icc-profiles-free)"
  python3 bench/tag_profile.py "${profile_file[$1]}" <"$(stream_path soft 1920x1080 1 "$2")" >"$tmp"
  mv "$tmp" "$out"
}

for size in "${sizes[@]}"; do
  n=$(frames_for "$size")
  for content in "${contents[@]}"; do
    if measures main || measures stages; then
      for level in "${levels[@]}"; do generate_stream "$content" "$size" "$level" "$n"; done
    fi
    if measures main; then
      for format in "${formats[@]}"; do generate_raw "$content" "$size" "$format" "$n"; done
    fi
  done
done
if measures startup; then
  for content in "${contents[@]}"; do
    generate_stream "$content" 1920x1080 1 "$startup_frames"
    generate_raw "$content" 1920x1080 h264 "$startup_frames"
  done
fi
if measures length; then
  for n in "${lengths[@]}"; do generate_stream soft 1920x1080 1 "$n"; done
  for n in "${small_lengths[@]}"; do generate_stream soft 320x180 1 "$n"; done
fi
if measures tiny; then generate_stream soft 64x48 1 "$tiny_frames"; fi
if measures colour; then
  generate_stream soft 1920x1080 1 "$colour_frames"
  for profile in "${profiles[@]}"; do generate_tagged "$profile" "$colour_frames"; done
fi

# --- Measuring ----------------------------------------------------------------------------------

# Steal and all time, in ticks, of the CPUs the commands run on (/proc/stat): on a virtual
# machine, steal is the time its host gave to others while a CPU had work to do.
measured_cpus=$("${pin[@]}" grep Cpus_allowed_list /proc/self/status | cut -f2)
cpu_ticks() {
  awk -v list="$measured_cpus" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) {
      m = split(parts[i], ends, "-"); for (c = ends[1]; c <= ends[m]; c++) on["cpu" c] = 1 } }
    $1 in on { for (f = 2; f <= 9; f++) all += $f; steal += $9 }
    END { print steal + 0, all + 0 }' /proc/stat
}
read -r steal_before all_before < <(cpu_ticks)

command_ours() {  # format out [binary]
  cmd=("${3:-$tool}" --format "$1" --fps "$fps" --out "$2")
}
command_ffmpeg() {  # format out content size
  encoder_options "$1"
  cmd=("${ffmpeg[@]}" -f image2pipe -c:v png -framerate "$fps" -i -
    -filter_complex "$(picture_filter "$3" "$1" "$4"),setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv"
    "${enc[@]}" "$2")
}
command_encoder() {  # format out size raw
  encoder_options "$1" alone
  cmd=("${ffmpeg[@]}" -f rawvideo -pix_fmt "${raw_pix_fmt[$1]}" -s "$3" -framerate "$fps" -i "$4"
    "${enc[@]}" "$2")
}

# Why an output does not count, or nothing when it has the expected codec, size and frames.
output_problem() {  # file codec size frames
  local got want
  want="$2,${3%x*},${3#*x},$4"
  if ! got=$(ffprobe -v error -select_streams v:0 -count_packets \
    -show_entries stream=codec_name,width,height,nb_read_packets -of csv=p=0 "$1" 2>&1); then
    echo "unreadable output: ${got%%$'\n'*}"
  elif [ "$got" != "$want" ]; then
    echo "output has codec,width,height,frames $got, expected $want"
  fi
}

# Runs cmd once and appends a line to the results: table, stream, format, command, ok, wall s,
# CPU s, peak RSS KiB, output bytes, note (why it failed), system CPU s.
measure_cmd() {  # table stream format command-name input output size frames
  local out=$6 status wall cpu rss sys note="" ok=1 bytes=0
  rm -f "$out"
  read -r status wall cpu rss sys < <("$measure" "$5" /dev/null "$work/stderr" "${pin[@]}" "${cmd[@]}")
  [ -n "${rss:-}" ] || die "bench_measure could not run: ${cmd[*]}"
  if [ "$status" != 0 ]; then
    note="exit $status: $(head -c 200 "$work/stderr" | head -n 1)"
  else
    note=$(output_problem "$out" "${codec[$3]}" "$7" "$8")
  fi
  [ -z "$note" ] || ok=0
  [ ! -e "$out" ] || bytes=$(stat -c %s "$out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    "$1" "$2" "$3" "$4" "$ok" "$wall" "$cpu" "$rss" "$bytes" "$note" "$sys" >>"$results"
}

# Each group (content, size, format) is measured round after round before the next begins, so
# that only its own files need to stay in the page cache; within a round the commands alternate.
if measures main; then
  for size in "${sizes[@]}"; do
    n=$(frames_for "$size")
    for content in "${contents[@]}"; do
      for format in "${formats[@]}"; do
        name=$(name_of "$content" "$size") ext=${extension[$format]}
        raw=$(raw_path "$content" "$size" "$format" "$n")
        cat "$raw" "$(stream_path "$content" "$size" 1 "$n")" \
          "$(stream_path "$content" "$size" 6 "$n")" >/dev/null
        for ((r = 1; r <= rounds; r++)); do
          echo "bench: $name $format round $r/$rounds" >&2
          for level in "${levels[@]}"; do
            stream=$(stream_path "$content" "$size" "$level" "$n")
            command_ours "$format" "$work/ours.$ext"
            measure_cmd main "$name-z$level" "$format" ours "$stream" "$work/ours.$ext" "$size" "$n"
            if [ -n "$baseline" ]; then
              command_ours "$format" "$work/baseline.$ext" "$baseline"
              measure_cmd main "$name-z$level" "$format" baseline "$stream" "$work/baseline.$ext" "$size" "$n"
            fi
            command_ffmpeg "$format" "$work/ffmpeg.$ext" "$content" "$size"
            measure_cmd main "$name-z$level" "$format" ffmpeg "$stream" "$work/ffmpeg.$ext" "$size" "$n"
          done
          command_encoder "$format" "$work/encoder.$ext" "$size" "$raw"
          measure_cmd main "$name-raw" "$format" encoder /dev/null "$work/encoder.$ext" "$size" "$n"
        done
      done
    done
  done
fi

# Where the main thread's time goes: reading, decoding, drawing and the straight pass per frame
# of each stream, on the same CPUs with nothing else running, against the wall time per frame
# above.
if measures stages; then
  for size in "${sizes[@]}"; do
    n=$(frames_for "$size")
    for content in "${contents[@]}"; do
      for level in "${levels[@]}"; do
        stream=$(stream_path "$content" "$size" "$level" "$n")
        for format in "${formats[@]}"; do
          echo "bench: stages $(name_of "$content" "$size")-z$level $format" >&2
          read -r _ reading _ decode _ draw _ straight _ total < <("${pin[@]}" "$stage_bench" "$format" "$stream") ||
            die "stage_bench could not read $stream"
          printf 'stage\t%s\t%s\tmain\t1\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(name_of "$content" "$size")-z$level" \
            "$format" "$reading" "$decode" "$draw" "$straight" "$total" "$n" >>"$results"
        done
      done
    done
  done
fi

# Start-up: the encoder alone has its look-ahead full at once, while the frame loop fills it at
# the pace of one decoded frame. H.264 of both 1080p streams at four times the length measured
# above: the alpha stream, which libx264 codes fastest, and the noisy one, whose decoding is the
# slowest. A gap over the encoder alone that stays as it was is a fixed cost at the start, which
# longer videos spread thinner.
if measures startup; then
  for content in "${contents[@]}"; do
    stream=$(stream_path "$content" 1920x1080 1 "$startup_frames")
    raw=$(raw_path "$content" 1920x1080 h264 "$startup_frames")
    name=$(name_of "$content" 1920x1080)
    cat "$stream" "$raw" >/dev/null
    for ((r = 1; r <= rounds; r++)); do
      echo "bench: start-up $name-z1-n$startup_frames h264 round $r/$rounds" >&2
      command_ours h264 "$work/ours.mp4"
      measure_cmd startup "$name-z1" h264 ours "$stream" "$work/ours.mp4" 1920x1080 "$startup_frames"
      command_encoder h264 "$work/encoder.mp4" 1920x1080 "$raw"
      measure_cmd startup "$name-raw" h264 encoder /dev/null "$work/encoder.mp4" 1920x1080 "$startup_frames"
    done
  done
fi

# Tiny frames: 500 of 64x48, where the per-frame costs of the run (waiting for the writer, handing
# frames between threads) outweigh the pixels' work. Ours, the baseline and ffmpeg alternate.
if measures tiny; then
  tiny=$(stream_path soft 64x48 1 "$tiny_frames")
  cat "$tiny" >/dev/null
  for ((r = 1; r <= rounds; r++)); do
    for format in "${formats[@]}"; do
      ext=${extension[$format]}
      echo "bench: tiny soft-48p-z1-n$tiny_frames $format round $r/$rounds" >&2
      command_ours "$format" "$work/ours.$ext"
      measure_cmd tiny soft-48p-z1 "$format" ours "$tiny" "$work/ours.$ext" 64x48 "$tiny_frames"
      if [ -n "$baseline" ]; then
        command_ours "$format" "$work/baseline.$ext" "$baseline"
        measure_cmd tiny soft-48p-z1 "$format" baseline "$tiny" "$work/baseline.$ext" 64x48 "$tiny_frames"
      fi
      command_ffmpeg "$format" "$work/ffmpeg.$ext" soft 64x48
      measure_cmd tiny soft-48p-z1 "$format" ffmpeg "$tiny" "$work/ffmpeg.$ext" 64x48 "$tiny_frames"
    done
  done
fi

# Peak memory against length, shortest first, 1080p frames and then many small ones; the median
# of up to three rounds, since a peak moves by a per cent or two from one run to the next.
length_rounds=$((rounds < 3 ? rounds : 3))
measure_length() {  # size frames format ext round
  local stream name
  stream=$(stream_path soft "$1" 1 "$2")
  name="$(name_of soft "$1")-z1-n$2"
  cat "$stream" >/dev/null
  echo "bench: length $name $3 round $5/$length_rounds" >&2
  command_ours "$3" "$work/ours.$4"
  measure_cmd length "$name" "$3" ours "$stream" "$work/ours.$4" "$1" "$2"
  command_ffmpeg "$3" "$work/ffmpeg.$4" soft "$1"
  measure_cmd length "$name" "$3" ffmpeg "$stream" "$work/ffmpeg.$4" "$1" "$2"
}
if measures length; then
  for ((r = 1; r <= length_rounds; r++)); do
    for format in "${formats[@]}"; do
      ext=${extension[$format]}
      for n in "${lengths[@]}"; do measure_length 1920x1080 "$n" "$format" "$ext" "$r"; done
      for n in "${small_lengths[@]}"; do measure_length 320x180 "$n" "$format" "$ext" "$r"; done
    done
  done
fi

# ICC-tagged frames: the same pictures untagged and with each profile, both formats, the commands
# of one round in turn, so that each tagged stream is compared with the untagged one seconds
# apart.
if measures colour; then
  untagged=$(stream_path soft 1920x1080 1 "$colour_frames")
  colour_streams=(soft-1080p-z1 "${profiles[@]/#/soft-1080p-}")
  declare -A colour_file=([soft-1080p-z1]=$untagged)
  for profile in "${profiles[@]}"; do colour_file[soft-1080p-$profile]=$(tagged_path "$profile" "$colour_frames"); done
  cat "${colour_file[@]}" >/dev/null
  for format in "${formats[@]}"; do
    ext=${extension[$format]}
    for ((r = 1; r <= rounds; r++)); do
      echo "bench: colour $format round $r/$rounds" >&2
      for name in "${colour_streams[@]}"; do
        command_ours "$format" "$work/ours.$ext"
        measure_cmd colour "$name" "$format" ours "${colour_file[$name]}" "$work/ours.$ext" 1920x1080 "$colour_frames"
        if [ -n "$baseline" ]; then
          command_ours "$format" "$work/baseline.$ext" "$baseline"
          measure_cmd colour "$name" "$format" baseline "${colour_file[$name]}" "$work/baseline.$ext" 1920x1080 \
            "$colour_frames"
        fi
      done
    done
  done
fi
rm -f "$work"/*.mov "$work"/*.mp4 "$work/stderr"

read -r steal_after all_after < <(cpu_ticks)

# --- Report -------------------------------------------------------------------------------------

echo "quilbo-encode benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc --all) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
[ -z "$baseline" ] || echo "baseline: $baseline"
echo "cpus: ${cpus:-all}; rounds: $rounds; frames: $frames_hd at 1080p, $frames_4k at 2160p; fps $fps"
awk -v s=$((steal_after - steal_before)) -v a=$((all_after - all_before)) 'BEGIN {
  printf "steal: %.0f %% of those CPUs'"'"' time while measuring went to other guests of the host\n",
    (a > 0 ? 100 * s / a : 0) }'
echo "H.264: libx264 preset $x264_preset, crf $crf, keyint $gop; $(ffmpeg -version | head -n 1)"
cpus_allowed=$("${pin[@]}" nproc)
awk -F '\t' -v hdFrames="$frames_hd" -v uhdFrames="$frames_4k" -v startupFrames="$startup_frames" \
  -v colourFrames="$colour_frames" -v lengthRounds="$length_rounds" -v cpusAllowed="$cpus_allowed" \
  -f bench/report.awk "$results"
echo "raw results: $results"
