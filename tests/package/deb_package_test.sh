#!/usr/bin/env bash
# deb_package_test.sh BUILD WORK SOURCE VERSION: runs `cpack -G DEB` on the build folder BUILD
# into WORK and checks the package as dpkg sees it: its fields, Depends from the libraries the
# binary links, exactly the files a user gets, and that the binary it holds encodes a stream.
set -euo pipefail
build=$1 work=$2 source=$3 version=$4

die() {
  echo "deb_package_test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
  die "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
debs=("$work"/quilbo-encode_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "expected one quilbo-encode_*.deb in $work"
deb=${debs[0]}
[ "$(basename "$deb")" = "quilbo-encode_${version}_$(dpkg --print-architecture).deb" ] ||
  die "unexpected file name $(basename "$deb")"

info=$(dpkg-deb --info "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = quilbo-encode ] || die "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || die "Version is '$(field Version)', expected $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || die "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || die "no Maintainer"

root=$work/root
dpkg-deb -x "$deb" "$root"
binary=$root/usr/bin/quilbo-encode
[ -x "$binary" ] || die "no executable usr/bin/quilbo-encode in the package"

# Depends as dpkg-shlibdeps wrote it: package names with version bounds, comma-separated. It
# names the package of each library the tool is built on; zlib where the binary links it.
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/ //g')
wanted=('libavformat[0-9]+' 'libavcodec[0-9]+' 'libavutil[0-9]+' 'libdeflate[0-9]+' 'libpng16-16'
  'liblcms2-2' 'libc6')
linked=$(readelf -d "$binary" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
! grep -q '^libz\.' <<<"$linked" || wanted+=('zlib1g')
for want in "${wanted[@]}"; do
  grep -Eqx "$want" <<<"$names" || die "Depends names no $want: $depends"
done
# Only the tool's own libraries: the benchmark's and the tests' stay out.
! grep -Eq 'swscale|gtest|gmock' <<<"$names" || die "Depends names a library the tool does not use: $depends"
grep -q '(>= ' <<<"$depends" || die "Depends carries no version bounds: $depends"

# Every file, with its mode and owner: the binary, the man page compressed, the licence.
listing=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
expected=$(printf '%s\n' \
  '-rw-r--r-- root/root ./usr/share/doc/quilbo-encode/copyright' \
  '-rw-r--r-- root/root ./usr/share/man/man1/quilbo-encode.1.gz' \
  '-rwxr-xr-x root/root ./usr/bin/quilbo-encode' | sort)
[ "$listing" = "$expected" ] || die "the package holds"$'\n'"$listing"$'\n'"expected"$'\n'"$expected"

zcat "$root/usr/share/man/man1/quilbo-encode.1.gz" | cmp -s - "$source/app/quilbo-encode.1" ||
  die "the packaged man page is not app/quilbo-encode.1"
cmp -s "$root/usr/share/doc/quilbo-encode/copyright" "$source/LICENSE" || die "copyright is not LICENSE"
file -b "$binary" | grep -q ', stripped' || die "the binary is not stripped"

# The packaged binary on a two-frame stream, judged by ffprobe.
frame=$source/tests/data/pngsuite/basn6a08.png
cat "$frame" "$frame" | "$binary" --format prores4444 --out "$work/out.mov" ||
  die "the packaged binary failed"
got=$(ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$work/out.mov")
[ "$got" = prores,32,32,2 ] || die "ffprobe reads the packaged binary's output as $got"
