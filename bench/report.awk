# The tables of bench/run.sh: medians per command and the ratios the targets are stated in.
# Input: its results, tab-separated: table (main, startup, length or colour), stream, format, command
# (ours, baseline, ffmpeg or encoder), ok (1, or 0 with a note), wall s, CPU s, peak RSS KiB,
# output bytes, note, system CPU s. A command that failed in any round gets no figures: a failed run must
# never pass for a fast one. Rows of the stage table carry, in the same places, the main
# thread's milliseconds per frame for reading, decoding, drawing, the straight pass and in all,
# and the stream's frame count. The main table's frame counts come in as the
# variables hdFrames (1080p) and uhdFrames (2160p), the start-up table's as startupFrames, the
# length table's rounds as lengthRounds, the colour table's frame count as colourFrames, the CPUs
# the commands may use as cpusAllowed. A table
# the run did not measure is left out.
# The main table's ratios and the start-up table's gaps and ratios are taken round by round,
# between commands that ran within seconds of each other, and their median reported: the host of
# a virtual machine can slow every command by a fifth from one quarter hour to the next, which a
# ratio of medians over the whole run mixes in.

function median(list,    a, n, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) {
    t = a[i] + 0
    for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

# The rounds' figures of `k`, from at[key, round], as a list.
function figures(k, at,    r, list) {
  for (r = 1; r <= good[k]; r++) list = list " " at[k, r]
  return list
}

function ratio(of, to, fig) {
  return (of in fig) && (to in fig) && fig[to] > 0 ? sprintf("%.2f", fig[of] / fig[to]) : "-"
}

# `of`'s figure over `to`'s (or, with `difference`, less `to`'s) in each round, from
# at[key, round], as a list; empty where they cannot be compared.
function byRound(of, to, at, difference,    r, list) {
  if (!(of in good) || !(to in good) || good[of] != good[to]) return ""
  for (r = 1; r <= good[of]; r++) {
    if (!difference && at[to, r] <= 0) return ""
    list = list " " (difference ? at[of, r] - at[to, r] : at[of, r] / at[to, r])
  }
  return list
}

# The median of the rounds' ratios; with `spread`, their lowest and highest too.
function paired(of, to, at, spread,    list, q, n, i, lo, hi) {
  list = byRound(of, to, at)
  if (list == "") return "-"
  n = split(list, q, " ")
  lo = hi = q[1] + 0
  for (i = 2; i <= n; i++) {
    if (q[i] + 0 < lo) lo = q[i] + 0
    if (q[i] + 0 > hi) hi = q[i] + 0
  }
  return sprintf(spread ? "%.2f (%.2f-%.2f)" : "%.2f", median(list), lo, hi)
}

function mbitPerFrame(k, n) {
  return (k in out) && n > 0 ? sprintf("%.2f", out[k] * 2^20 * 8 / 1e6 / n) : "-"
}

function perFrame(k, n) {
  return (k in wall) && n > 0 ? sprintf("%.2f", wall[k] * 1000 / n) : "-"
}

function startupRow(table, content, n,    ours, enc, gaps) {
  ours = table SUBSEP content "-1080p-z1" SUBSEP "h264" SUBSEP "ours"
  enc = table SUBSEP content "-1080p-raw" SUBSEP "h264" SUBSEP "encoder"
  gaps = byRound(ours, enc, wallAt, 1)
  if (gaps != "")
    printf "%-16s %-11s %7d %8.2f %12.2f %8.2f %19s\n", content "-1080p-z1", "h264", n, wall[ours],
      wall[enc], median(gaps), paired(ours, enc, wallAt, 1)
  else
    printf "%-16s %-11s %7d FAILED: %s\n", content "-1080p-z1", "h264", n, note[ours] note[enc]
}

# The CPUs a command kept busy: its CPU time over its wall time times the CPUs it was allowed.
function busy(k) {
  return (k in wall) && wall[k] > 0 && cpusAllowed > 0 ? sprintf("%.2f", cpu[k] / (wall[k] * cpusAllowed)) : "-"
}

# The kernel's share of a command's CPU time, in per cent.
function kernel(k) {
  return (k in cpu) && cpu[k] > 0 ? sprintf("%.1f", 100 * sys[k] / cpu[k]) : "-"
}

# Ours over the baseline build on each stream and format of `table`, the median of the rounds' own
# ratios with the lowest and highest round; stream names padded to `width`.
function againstBaseline(table, width,    layout, i, k, f, base) {
  layout = "%-" width "s %-11s %19s %19s\n"
  printf layout, "stream", "format", "wall/baseline", "CPU/baseline"
  for (i = 1; i <= keys; i++) {
    k = order[i]
    split(k, f, SUBSEP)
    if (f[1] != table || f[4] != "ours") continue
    base = table SUBSEP f[2] SUBSEP f[3] SUBSEP "baseline"
    printf layout, f[2], f[3], paired(k, base, wallAt, 1), paired(k, base, cpuAt, 1)
  }
}

function row(k,    f) {
  split(k, f, SUBSEP)
  if (k in wall)
    printf "%-16s %-11s %-8s %8.2f %8.2f %8.0f %8.1f %6s %6s", f[2], f[3], f[4], wall[k], cpu[k], rss[k],
      out[k], busy(k), kernel(k)
  else
    printf "%-16s %-11s %-8s FAILED in %d of %d rounds: %s", f[2], f[3], f[4], failed[k],
      runs[k], note[k]
}

BEGIN { FS = "\t" }

$1 == "stage" {
  k = $2 SUBSEP $3
  stages[++stageKeys] = k
  reading[k] = $6; decode[k] = $7; draw[k] = $8; straight[k] = $9; mainTotal[k] = $10
  frames[k] = $11
  next
}

{
  k = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4
  tables[$1] = 1
  if (!(k in runs)) order[++keys] = k
  if ($4 == "baseline") hasBaseline = 1
  runs[k]++
  if ($5 == 1) {
    n = ++good[k]
    wallAt[k, n] = $6; cpuAt[k, n] = $7; rssAt[k, n] = $8; outAt[k, n] = $9; sysAt[k, n] = $11
  } else {
    failed[k]++
    note[k] = $10
  }
}

END {
  for (i = 1; i <= keys; i++) {
    k = order[i]
    if (failed[k]) {
      delete good[k]
      continue
    }
    wall[k] = median(figures(k, wallAt)); cpu[k] = median(figures(k, cpuAt)); sys[k] = median(figures(k, sysAt))
    rss[k] = median(figures(k, rssAt)) / 1024; out[k] = median(figures(k, outAt)) / 2^20
  }

  if ("main" in tables) {
    print ""
    printf "busy: CPU time over wall time times the %d CPUs allowed; sys %%: the kernel's share of the CPU time\n", cpusAllowed
    printf "%-16s %-11s %-8s %8s %8s %8s %8s %6s %6s\n", "stream", "format", "command", "wall s", "CPU s",
      "RSS MiB", "out MiB", "busy", "sys %"
    for (i = 1; i <= keys; i++) {
      k = order[i]
      split(k, f, SUBSEP)
      if (f[1] != "main") continue
      row(k)
      print ""
    }

    print ""
    print "ratios of ours (targets: wall <= 0.40 x ffmpeg for prores4444, whose ffmpeg line searches"
    print "each slice's quantiser, and <= 0.85 x for h264; wall <= 1.10 x encoder alone,"
    print "CPU and peak RSS <= 1.00 x ffmpeg), each the median of the rounds' own; wall/encoder with"
    print "its lowest and highest round. ffmpeg/encoder is ffmpeg's own wall time over the"
    print "encoder alone's, the floor: wherever it is under 1.18 (1 / 0.85), 0.85 x ffmpeg lies below it."
    print "The last two: ours' CPU time over the encoder alone's, and the cores the encoder alone keeps"
    print "busy (its CPU time over its wall time); where that is near the cores there are, the CPU"
    print "ours adds shows in its wall time"
    printf "%-16s %-11s %12s %19s %11s %11s %15s %12s %14s\n", "stream", "format", "wall/ffmpeg",
      "wall/encoder", "CPU/ffmpeg", "RSS/ffmpeg", "ffmpeg/encoder", "CPU/encoder", "encoder cores"
    for (i = 1; i <= keys; i++) {
      k = order[i]
      split(k, f, SUBSEP)
      if (f[1] != "main" || f[4] != "ours") continue
      ff = "main" SUBSEP f[2] SUBSEP f[3] SUBSEP "ffmpeg"
      stream = f[2]
      sub(/-z[0-9]+$/, "-raw", stream)
      enc = "main" SUBSEP stream SUBSEP f[3] SUBSEP "encoder"
      cores = (enc in cpu) && wall[enc] > 0 ? sprintf("%.1f", cpu[enc] / wall[enc]) : "-"
      printf "%-16s %-11s %12s %19s %11s %11s %15s %12s %14s\n", f[2], f[3], paired(k, ff, wallAt),
        paired(k, enc, wallAt, 1), paired(k, ff, cpuAt), paired(k, ff, rssAt), paired(ff, enc, wallAt),
        paired(k, enc, cpuAt), cores
    }

    if (hasBaseline) {
      print ""
      print "ours against the baseline build (run.sh --baseline), each the median of the rounds' own"
      print "ratios, with the lowest and highest round"
      againstBaseline("main", 16)
    }

    print ""
    print "ProRes 4444 data rate, Mbit per frame (median output size over the frames), beside the"
    print "target of about 330 Mb/s at 1920x1080 and 29.97 fps, 11 Mbit a frame, in proportion to the"
    print "pixels"
    printf "%-16s %8s %8s %8s %8s\n", "stream", "ours", "ffmpeg", "encoder", "target"
    for (i = 1; i <= keys; i++) {
      k = order[i]
      split(k, f, SUBSEP)
      if (f[1] != "main" || f[3] != "prores4444" || f[4] != "ours") continue
      uhd = f[2] ~ /-2160p-/
      n = uhd ? uhdFrames : hdFrames
      stream = f[2]
      sub(/-z[0-9]+$/, "-raw", stream)
      printf "%-16s %8s %8s %8s %8.1f\n", f[2], mbitPerFrame(k, n),
        mbitPerFrame("main" SUBSEP f[2] SUBSEP f[3] SUBSEP "ffmpeg", n),
        mbitPerFrame("main" SUBSEP stream SUBSEP f[3] SUBSEP "encoder", n), 330 / 29.97 * (uhd ? 4 : 1)
    }
  }
  if (stageKeys) {
    print ""
    print "main thread per frame (ms; measured alone on the same CPUs) against wall time per frame"
    printf "%-16s %-11s %8s %8s %8s %9s %8s %10s %13s\n", "stream", "format", "read", "decode",
      "draw", "straight", "main", "ours wall", "encoder wall"
    for (i = 1; i <= stageKeys; i++) {
      k = stages[i]
      split(k, f, SUBSEP)
      ours = "main" SUBSEP f[1] SUBSEP f[2] SUBSEP "ours"
      stream = f[1]
      sub(/-z[0-9]+$/, "-raw", stream)
      enc = "main" SUBSEP stream SUBSEP f[2] SUBSEP "encoder"
      printf "%-16s %-11s %8.2f %8.2f %8.2f %9.2f %8.2f %10s %13s\n", f[1], f[2], reading[k],
        decode[k], draw[k], straight[k], mainTotal[k], perFrame(ours, frames[k]),
        perFrame(enc, frames[k])
    }
  }
  if ("startup" in tables) {
    print ""
    print "start-up: ours and the encoder alone at two lengths (the gap and wall/encoder taken within"
    print "each round, as above); a gap (s) that does not grow with the length is the look-ahead"
    print "filling at the frame loop's pace, spread thinner by longer videos"
    printf "%-16s %-11s %7s %8s %12s %8s %19s\n", "stream", "format", "frames", "ours s", "encoder s",
      "gap s", "wall/encoder"
    split("soft noise", contents, " ")
    for (c = 1; c <= 2; c++) {
      if ("main" in tables) startupRow("main", contents[c], hdFrames)
      startupRow("startup", contents[c], startupFrames)
    }
  }
  if ("length" in tables) {
    print ""
    printf "peak RSS against length, %s (target: flat in length, <= 1.00 x ffmpeg)\n",
      (lengthRounds > 1 ? "the median of " lengthRounds " rounds" : "one round")
    printf "%-20s %-11s %-8s %8s %8s %8s %8s %13s %11s\n", "stream", "format", "command", "wall s",
      "CPU s", "RSS MiB", "out MiB", "RSS/shortest", "RSS/ffmpeg"
    for (i = 1; i <= keys; i++) {
      k = order[i]
      split(k, f, SUBSEP)
      if (f[1] != "length") continue
      # The shortest stream of a picture (its name less the frame count), format and command is
      # the first one measured.
      family = f[2]
      sub(/-n[0-9]+$/, "", family)
      fc = family SUBSEP f[3] SUBSEP f[4]
      if (!(fc in shortest)) shortest[fc] = k
      if (k in wall) {
        printf "%-20s %-11s %-8s %8.2f %8.2f %8.0f %8.1f %13s %11s\n", f[2], f[3], f[4], wall[k],
          cpu[k], rss[k], out[k], ratio(k, shortest[fc], rss),
          f[4] == "ours" ? ratio(k, "length" SUBSEP f[2] SUBSEP f[3] SUBSEP "ffmpeg", rss) : ""
      } else {
        printf "%-20s %-11s %-8s FAILED: %s\n", f[2], f[3], f[4], note[k]
      }
    }
  }
  if ("tiny" in tables) {
    print ""
    print "tiny frames: 500 of 64x48 (target: wall <= 1.00 x ffmpeg), ratios the median of the rounds' own"
    printf "%-16s %-11s %-8s %8s %8s %8s %8s %6s %6s %12s %14s\n", "stream", "format", "command", "wall s",
      "CPU s", "RSS MiB", "out MiB", "busy", "sys %", "wall/ffmpeg", "wall/baseline"
    for (i = 1; i <= keys; i++) {
      k = order[i]
      split(k, f, SUBSEP)
      if (f[1] != "tiny") continue
      row(k)
      if (f[4] == "ours")
        printf " %12s %14s", paired(k, "tiny" SUBSEP f[2] SUBSEP f[3] SUBSEP "ffmpeg", wallAt),
          paired(k, "tiny" SUBSEP f[2] SUBSEP f[3] SUBSEP "baseline", wallAt)
      print ""
    }
  }

  if ("colour" in tables) {
    print ""
    printf "ICC-tagged frames: the soft 1080p stream at zlib level 1, %d frames, untagged and with a\n", colourFrames
    print "profile in every frame (icc-profiles-free's sRGB.icc; compatibleWithAdobeRGB1998.icc); each"
    print "stream's wall and CPU time over the untagged stream's by the same command, the median of the"
    print "rounds' own with the lowest and highest (targets for ours: wall <= 1.05 x untagged with the"
    print "sRGB profile, <= 1.25 x with Adobe RGB)"
    printf "%-22s %-11s %-8s %8s %8s %6s %19s %19s\n", "stream", "format", "command", "wall s", "CPU s",
      "cores", "wall/untagged", "CPU/untagged"
    for (i = 1; i <= keys; i++) {
      k = order[i]
      split(k, f, SUBSEP)
      if (f[1] != "colour") continue
      plain = "colour" SUBSEP "soft-1080p-z1" SUBSEP f[3] SUBSEP f[4]
      if (k in wall)
        printf "%-22s %-11s %-8s %8.2f %8.2f %6.1f %19s %19s\n", f[2], f[3], f[4], wall[k], cpu[k],
          (wall[k] > 0 ? cpu[k] / wall[k] : 0), (k == plain ? "" : paired(k, plain, wallAt, 1)),
          (k == plain ? "" : paired(k, plain, cpuAt, 1))
      else
        printf "%-22s %-11s %-8s FAILED in %d of %d rounds: %s\n", f[2], f[3], f[4], failed[k], runs[k],
          note[k]
    }
    if (hasBaseline) {
      print ""
      print "ICC-tagged frames, ours against the baseline build, the median of the rounds' own ratios"
      againstBaseline("colour", 22)
    }
  }
}
