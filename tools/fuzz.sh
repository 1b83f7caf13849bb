#!/bin/sh
# make fuzz: builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), generates their seed corpora from our
# encoder's and ffmpeg's streams, and runs every target.
#
#   FUZZ_TIME=60      seconds per target
#   FUZZ_JOBS=1       parallel processes per target (libFuzzer fork mode)
#   FUZZ_PARALLEL     targets run at the same time (default: as many as the
#                     processors hold with FUZZ_JOBS processes each, so that
#                     every target still has its processors for FUZZ_TIME)
#   FUZZ_TARGETS      targets to run (default: all three)
#   FUZZ_BUILD_DIR    build directory (default build/fuzz)
#   JOBS              parallel compilations of the build (default: one per
#                     processor)
#
# The corpora grow in BUILD_DIR/work/corpus/TARGET and are kept between
# runs; the seeds are made anew each time.  Anything a target finds (crash,
# leak, timeout, out of memory) is written to BUILD_DIR/work/findings/TARGET
# and makes the script fail.  Turn a finding into a regression case under
# tests/regress/ (see tests/robust_test.cpp).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$src/build/fuzz}
time=${FUZZ_TIME:-60}
jobs=${FUZZ_JOBS:-1}
targets=${FUZZ_TARGETS:-"fuzz_decoder fuzz_layers fuzz_encoder"}
work=$build/work

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DQV_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The targets to run, what makes their seeds, and nothing else.
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target $targets qv_fuzz_seeds qv_vidpack qvframes qvlayers qvspatial

seeds=$work/seeds
gen=$work/gen
rm -rf "$seeds" "$gen"
mkdir -p "$gen" "$work/findings"
for t in fuzz_decoder fuzz_layers fuzz_encoder; do
  mkdir -p "$seeds/$t" "$work/corpus/$t" "$work/findings/$t"
done

# --- Source pictures -------------------------------------------------------
frames=$build/qvframes
"$frames" -w 64 -h 48 -n 4 -t 1 -m objects "$gen/p%d" >/dev/null
"$frames" -w 64 -h 48 -n 4 -t 1 -m objects -i "$gen/i%d" >/dev/null
"$frames" -w 64 -h 48 -n 4 -t 1 -c 422 -i "$gen/c422_%d" >/dev/null
"$frames" -w 64 -h 48 -n 4 -t 1 -c 444 "$gen/c444_%d" >/dev/null
"$frames" -w 48 -h 32 -n 2 -t 2 "$gen/rgb%d" >/dev/null
"$frames" -w 32 -h 24 -n 1 -t 1 "$gen/low%d" >/dev/null

# --- Our encoder's streams ------------------------------------------------
# par NAME TEMPLATE W H MPEG1 FIELDPIC PROGSEQ PROGFRAME CHROMA N M
#     FPDCT CONCEAL QSCALE INTRAVLC ALTSCAN DCPREC PROFILE LEVEL [INPUT]
par() {
  name=$1 tpl=$2 w=$3 h=$4 mpeg1=$5 fieldpic=$6 progseq=$7 progframe=$8 chroma=$9
  shift 9
  n=$1 m=$2 fpdct=$3 conceal=$4 qscale=$5 ivlc=$6 alt=$7 dcprec=$8 profile=$9
  shift 9
  level=$1 input=${2:-1} nf=${3:-4}
  {
    echo "fuzz seed $name"
    echo "$tpl"
    echo "-"
    echo "-"
    echo "-"
    echo "$gen/$name.stat"
    echo "$input"
    echo "$nf"
    echo "0"
    echo "00:00:00:00"
    echo "$n"
    echo "$m"
    echo "$mpeg1"
    echo "$fieldpic"
    echo "$w"
    echo "$h"
    echo "2"
    echo "3"
    echo "300000.0"
    echo "112"
    echo "0"
    echo "0"
    echo "$profile"
    echo "$level"
    echo "$progseq"
    echo "$chroma"
    echo "1"
    echo "5"
    echo "5"
    echo "5"
    echo "$w"
    echo "$h"
    echo "$dcprec"
    echo "1"
    echo "$fpdct $fpdct $fpdct"
    echo "$conceal 0 0"
    echo "$qscale $qscale $qscale"
    echo "$ivlc 0 0"
    echo "$alt $alt $alt"
    echo "0"
    echo "$progframe"
    echo "0"
    for k in 1 2 3 4 5 6 7 8; do echo "0"; done
    echo "2 2 7 7"
    i=1
    while [ $i -lt "$m" ]; do
      echo "1 1 3 3"
      echo "1 1 3 3"
      i=$((i + 1))
    done
  } >"$gen/$name.par"
}

enc() {
  if ! "$build/qv_vidpack" "$gen/$1.par" "$gen/$1.m2v" >/dev/null 2>"$gen/$1.log"; then
    echo "fuzz: seed encode $1 failed:" >&2
    cat "$gen/$1.log" >&2
    exit 1
  fi
}

#   name     template        W  H  m1 fp ps pf ch N M fpd cmv qs ivlc alt dc prof lev
par m1       "$gen/p%d"      64 48 1  0  1  1  1  3 3 1   0   0  0    0   0  4    8
par m1ip     "$gen/p%d"      64 48 1  0  1  1  1  2 1 1   0   0  0    0   0  4    8
par m2prog   "$gen/p%d"      64 48 0  0  1  1  1  3 3 1   0   1  1    0   1  4    8
par m2intl   "$gen/i%d"      64 48 0  0  0  0  1  3 3 0   1   0  0    1   2  4    8
par m2field  "$gen/i%d"      64 48 0  1  0  0  1  3 3 0   0   1  1    0   0  4    8
par m2fieldp "$gen/i%d"      64 48 0  1  0  0  1  2 1 0   1   0  0    1   3  1    4
par m2c422   "$gen/c422_%d"  64 48 0  0  0  0  2  3 3 0   0   1  1    1   1  1    4
par m2c444   "$gen/c444_%d"  64 48 0  0  1  1  3  2 1 1   0   0  0    0   0  8    4
for s in m1 m1ip m2prog m2intl m2field m2fieldp m2c422 m2c444; do
  enc $s
  cp "$gen/$s.m2v" "$seeds/fuzz_decoder/ours_$s.m2v"
done

# --- ffmpeg's streams: elementary, MPEG-1 system, MPEG-2 program and transport
if command -v ffmpeg >/dev/null 2>&1; then
  ff() {
    out=$1
    shift
    ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 6 \
      "$@" "$seeds/fuzz_decoder/$out" || echo "fuzz: ffmpeg seed $out not made" >&2
  }
  ff ff_m1.m1v -c:v mpeg1video -g 6 -bf 2 -f mpeg1video
  ff ff_m1sys.mpg -c:v mpeg1video -g 3 -bf 1 -f mpeg
  ff ff_m2.m2v -c:v mpeg2video -g 6 -bf 2 -f mpeg2video
  ff ff_m2intl.m2v -c:v mpeg2video -g 6 -bf 2 -flags +ilme+ildct -top 1 -f mpeg2video
  ff ff_m2q.m2v -c:v mpeg2video -g 4 -bf 1 -non_linear_quant 1 -qmax 28 -intra_vlc 1 -alternate_scan 1 \
    -dc 10 -f mpeg2video
  ff ff_m2c422.m2v -c:v mpeg2video -pix_fmt yuv422p -g 4 -f mpeg2video
  ff ff_m2ps.mpg -c:v mpeg2video -g 3 -bf 1 -f vob
  ff ff_m2dvd.mpg -c:v mpeg2video -g 3 -f dvd
  ff ff_m2ts.ts -c:v mpeg2video -g 3 -bf 1 -f mpegts
  ff ff_m1ts.ts -c:v mpeg1video -g 3 -f mpegts
fi

# --- Two-layer, spatial and substitution seeds ----------------------------
tool=$build/fuzz/qv_fuzz_seeds
lay=$seeds/fuzz_layers
"$tool" scalable "$gen/m2prog.m2v" "$gen/dp.m2v" dp
"$tool" scalable "$gen/m2intl.m2v" "$gen/snr.m2v" snr
"$tool" scalable "$gen/m2prog.m2v" "$gen/spat.m2v" spatial
"$tool" scalable "$gen/m2field.m2v" "$gen/spatf.m2v" spatial
"$tool" pack 0 "$gen/dp.m2v" "$gen/m2prog.m2v" "$lay/dp"
"$tool" pack 2 "$gen/m2intl.m2v" "$gen/snr.m2v" "$lay/snr"
"$tool" pack 9 "$gen/m2intl.m2v" "$gen/snr.m2v" "$lay/snr_o0"
"$tool" pack 1 "$gen/dp.m2v" "$gen/m2prog.m2v" "$lay/dp_ref"
"$tool" pack 2 "$gen/spat.m2v" "$gen/low0.yuv" "$lay/spatial"
"$tool" pack 6 "$gen/spatf.m2v" "$gen/low0.yuv" "$lay/spatial_f"
"$tool" pack 3 "$gen/m2prog.m2v" "$gen/p0.yuv" "$lay/subst"
"$tool" pack 19 "$gen/m2intl.m2v" "$gen/i0.yuv" "$lay/subst_g"
# Real two-layer and spatial streams of our test generators.
if [ -x "$build/qvlayers" ]; then
  for bp in 1 2 3 64; do
    for s in m2prog m2intl m2field; do
      "$build/qvlayers" split "$bp" "$gen/$s.m2v" "$gen/dp_b.m2v" "$gen/dp_e.m2v" >/dev/null 2>&1 &&
        "$tool" pack 0 "$gen/dp_b.m2v" "$gen/dp_e.m2v" "$lay/split_${bp}_$s"
    done
  done
  for m in normal skip short beyond holes; do
    "$build/qvlayers" snr -w 48 -h 32 -n 3 -m $m "$gen/snr_b.m2v" "$gen/snr_e.m2v" "$gen/exp%d" \
      >/dev/null 2>&1 && "$tool" pack 0 "$gen/snr_b.m2v" "$gen/snr_e.m2v" "$lay/snr_$m"
  done
  "$build/qvlayers" snr -w 48 -h 32 -n 3 -c 422 "$gen/snr_b.m2v" "$gen/snr_e.m2v" "$gen/exp%d" \
    >/dev/null 2>&1 && "$tool" pack 1 "$gen/snr_b.m2v" "$gen/snr_e.m2v" "$lay/snr_422"
fi
if [ -x "$build/qvspatial" ]; then
  k=0
  for o in "-m mixed -F" "-m spatial -B -F" "-m intra" "-i -F" "-e -m mixed" "-P 1" \
    "-r 1/2,2/3 -o 4,-2 -F"; do
    # shellcheck disable=SC2086
    if "$build/qvspatial" -w 48 -h 32 -n 3 $o "$gen/sp.m2v" "$gen/sl_%d%c" "$gen/sr%d" \
      >/dev/null 2>&1; then
      low=$(ls "$gen"/sl_0*.Y | head -1)
      case $o in *-F*) mode=6 ;; *) mode=2 ;; esac
      "$tool" pack $mode "$gen/sp.m2v" "$low" "$lay/qvspatial_$k"
      cp "$gen/sp.m2v" "$seeds/fuzz_decoder/qvspatial_$k.m2v"
    fi
    k=$((k + 1))
  done
fi
if [ -f "$seeds/fuzz_decoder/ff_m2ps.mpg" ]; then
  "$tool" pack 0 "$seeds/fuzz_decoder/ff_m2ps.mpg" "$seeds/fuzz_decoder/ff_m2ps.mpg" "$lay/ps"
fi

# --- Encoder front end: parameter file, matrices, PPM picture --------------
encs=$seeds/fuzz_encoder
matrix() {
  i=0
  while [ $i -lt 64 ]; do
    printf '%d ' $(( $1 + (i * $2) % 50 ))
    i=$((i + 1))
    [ $((i % 8)) -eq 0 ] && echo
  done
}
matrix 8 7 >"$gen/iq.mat"
matrix 16 3 >"$gen/niq.mat"
encseed() {
  # encseed NAME PAR IQ NIQ
  { cat "$gen/$2.par"; echo "=="; cat "$3"; echo "=="; cat "$4"; echo "=="; cat "$gen/rgb0.ppm"; } \
    >"$encs/$1"
}
par e1 "rgb%d" 48 32 1 0 1 1 1 3 3 1 0 0 0 0 0 4 8 2 2
par e2 "rgb%d" 48 32 0 0 0 0 1 2 2 0 1 1 1 1 1 4 8 2 2
par e3 "rgb%d" 48 32 0 1 0 0 1 1 1 0 0 0 0 0 2 4 8 2 2
par e4 "rgb%d" 48 32 0 0 0 0 2 2 1 0 0 1 0 0 0 1 4 2 2
par e5 "rgb%d" 48 32 0 0 1 1 3 2 1 1 0 0 0 0 0 8 4 2 2
encseed e1 e1 "$gen/iq.mat" "$gen/niq.mat"
encseed e2 e2 "$gen/iq.mat" "$gen/niq.mat"
encseed e3 e3 "$gen/iq.mat" "$gen/niq.mat"
encseed e4 e4 "$gen/iq.mat" "$gen/niq.mat"
encseed e5 e5 "$gen/iq.mat" "$gen/niq.mat"
# Lines 4 and 5 name the matrix parts; e3 keeps the default matrices ("-").
for s in e1 e2 e4 e5; do
  sed -i -e '4s/.*/iq.mat/' -e '5s/.*/niq.mat/' "$encs/$s"
done

# --- Runs -------------------------------------------------------------------
cpus=$(nproc 2>/dev/null || echo 1)
parallel=${FUZZ_PARALLEL:-$((cpus / jobs))}
[ "$parallel" -ge 1 ] || parallel=1
run_target() {
  t=$1
  case $t in
    fuzz_encoder) dict=$src/fuzz/par.dict ;;
    *) dict=$src/fuzz/mpeg.dict ;;
  esac
  mode=""
  [ "$jobs" -gt 1 ] && mode="-fork=$jobs -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0"
  # shellcheck disable=SC2086
  (cd "$work" && "$build/fuzz/$t" $mode -max_total_time="$time" -timeout=25 \
    -rss_limit_mb=2560 -max_len=65536 -dict="$dict" -print_final_stats=1 \
    -artifact_prefix="$work/findings/$t/" "$work/corpus/$t" "$seeds/$t") >"$work/$t.log" 2>&1 || true
}
running=0
for t in $targets; do
  echo "fuzz: $t for ${time}s with $jobs process(es) ..."
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait
    running=0
  fi
done
wait

status=0
for t in $targets; do
  log=$work/$t.log
  echo "fuzz: $t:"
  grep -E "^#[0-9]+.*(DONE|cov:)" "$log" | tail -1 || true
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" || true
  if [ -n "$(ls -A "$work/findings/$t")" ]; then
    echo "fuzz: $t FOUND A FAULT (see $log and $work/findings/$t):" >&2
    ls -l "$work/findings/$t" >&2
    grep -E "ERROR|SUMMARY|runtime error" "$log" | head -5 >&2 || true
    status=1
  fi
done
exit $status
