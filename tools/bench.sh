#!/bin/sh
# Benchmarks of qv_vidunpack and qv_vidpack against libmpeg2 (mpeg2dec) and
# ffmpeg, all measured in one run (make bench).  Not part of the tests.
#
#   sh tools/bench.sh            full run: RUNS=5 decoder samples per stream
#                                and ERUNS=5 encoder runs; medians
#   RUNS=9 ERUNS=7 sh tools/bench.sh
#
# Quick runs while working on the decoder (any combination):
#   DEC_ONLY=1   decoder only: no encoder runs (and no build if QV_DEC is set)
#   QUICK=1      DEC_ONLY=1, and times only our decoder and mpeg2dec without
#                output (no ffmpeg runs, no -o0 runs)
#   QV_DEC=path  time this qv_vidunpack instead of building build/bench-fast
#   QV_DEC_PORTABLE=path
#                check QV_DEC's pictures against this build (e.g. a
#                QV_PORTABLE_ONLY build); with QV_DEC and without it, there
#                is no fast/portable check
#   MATRIX=a,b   only these streams (names below)
#   e.g.  QUICK=1 RUNS=3 QV_DEC=build/release/qv_vidunpack sh tools/bench.sh
#         DEC_ONLY=1 MATRIX=zoom-i-6M,hd-i-20M sh tools/bench.sh
#
# Builds two release variants side by side: build/bench-fast (kernels chosen
# for this machine) and build/bench-portable (QV_PORTABLE_ONLY=ON, reference
# kernels only), with at most JOBS=6 parallel jobs.  Generates its inputs
# under build/bench with ffmpeg, once (each stream is remade only when the
# command that makes it changes):
#   - the decoder matrix, all 4:2:0 at 25 pictures/s, constant rate
#     (-b:v = -minrate = -maxrate, bufsize legal for the level), GOP 12 with
#     2 B pictures unless intra only; interlaced streams are 50 fields/s
#     woven into frames (field DCT and field prediction, top field first):
#       prog, inter   10 s 720x576 MPEG-2 at 6 Mbit/s, progressive and
#                     interlaced, of testsrc2 (the original bench streams)
#       cif-1.15M     8 s 352x288 MPEG-1 at 1.15 Mbit/s (constrained
#                     parameters, 40 KiB VBV buffer), zoom
#       zoom-p-1.5M, zoom-p-6M, zoom-i-1.5M, zoom-i-6M
#                     6 s 720x576 MPEG-2: a zoom (1x to 2x) into a detailed
#                     still (a mosaic of testsrc2, mandelbrot, a blurred
#                     cellauto and sierpinski), progressive (p) and
#                     interlaced (i)
#       bars-p-1.5M, bars-p-6M, bars-i-1.5M, bars-i-6M
#                     6 s 720x576: panning SMPTE bars under temporal noise
#       mandel-p-6M   6 s 720x576: a pan over a detailed mandelbrot still
#       intra-p-6M    6 s 720x576 intra only (-g 1), zoom
#       hd-i-20M      4 s 1920x1080 interlaced MPEG-2 at 20 Mbit/s, zoom
#     The 1.5 Mbit/s streams use the non-linear quantiser scale (with the
#     linear one ffmpeg cannot get this content down to the rate).
#     The stream lengths and the defaults keep the whole of make bench to
#     about 8 minutes on a 2-core machine (minutes: builds 1, first making
#     of the streams 1, decoding checks 0.5, decoder 4.5, encoder 1);
#     QUICK=1 RUNS=3 on the whole matrix takes about 1.5.
#   - frames/: a 50-frame 720x576 interlaced moving sequence from qvframes;
#   - bench.par: 720x576 interlaced 4:2:0 MPEG-2, N 12, M 3, frame pictures
#     with frame_pred_frame_dct 0, P search 15x15 (f_code 2), B search 7x7
#     (f_code 1) toward the nearer and 15x15 (f_code 2) toward the farther
#     reference.
# Every matrix stream is first decoded once by each decoder: all must decode
# it, our pictures are compared with ffmpeg's (PSNR: they differ by the
# inverse DCT rounding only) and the fast and portable builds must write
# identical pictures.  Decoded pictures are written into a RAM-backed
# directory (/dev/shm), as frames (-f) like ffmpeg's rawvideo.
set -e

src=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
ERUNS=${ERUNS:-5}
DREPS=${DREPS:-2}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$JOBS" -le 6 ] || JOBS=6
fast=$src/build/bench-fast
port=$src/build/bench-portable
work=$src/build/bench
shmroot=${SHM:-/dev/shm}
quick=${QUICK:-}
[ "$quick" != 0 ] || quick=
deconly=${DEC_ONLY:-$quick}
[ "$deconly" != 0 ] || deconly=

allstreams="prog inter cif-1.15M zoom-p-1.5M zoom-p-6M zoom-i-1.5M zoom-i-6M bars-p-1.5M
  bars-p-6M bars-i-1.5M bars-i-6M mandel-p-6M intra-p-6M hd-i-20M"

# stream NAME: sets the stream's content, picture size (w, h), scan (p or i),
# rate (bps, bit/s), length (secs) and coding (mpeg1, mpeg2 or intra); fails
# for an unknown name.
stream() {
  case $1 in
    prog) set -- testsrc2 720 576 p 6000000 10 mpeg2 ;;
    inter) set -- testsrc2 720 576 i 6000000 10 mpeg2 ;;
    cif-1.15M) set -- zoom 352 288 p 1150000 8 mpeg1 ;;
    zoom-p-1.5M) set -- zoom 720 576 p 1500000 6 mpeg2 ;;
    zoom-p-6M) set -- zoom 720 576 p 6000000 6 mpeg2 ;;
    zoom-i-1.5M) set -- zoom 720 576 i 1500000 6 mpeg2 ;;
    zoom-i-6M) set -- zoom 720 576 i 6000000 6 mpeg2 ;;
    bars-p-1.5M) set -- bars 720 576 p 1500000 6 mpeg2 ;;
    bars-p-6M) set -- bars 720 576 p 6000000 6 mpeg2 ;;
    bars-i-1.5M) set -- bars 720 576 i 1500000 6 mpeg2 ;;
    bars-i-6M) set -- bars 720 576 i 6000000 6 mpeg2 ;;
    mandel-p-6M) set -- mandel 720 576 p 6000000 6 mpeg2 ;;
    intra-p-6M) set -- zoom 720 576 p 6000000 6 intra ;;
    hd-i-20M) set -- zoom 1920 1080 i 20000000 4 mpeg2 ;;
    *) return 1 ;;
  esac
  content=$1 w=$2 h=$3 scan=$4 bps=$5 secs=$6 coding=$7
}

matrix=$(echo "${MATRIX:-$allstreams}" | tr ',' ' ')
for s in $matrix; do
  stream "$s" || { echo "bench: unknown stream $s; the streams are:" $allstreams >&2; exit 1; }
done

# The decoders: given ones (made absolute, the script works in build/bench)
# or the two builds.  The fast build is needed for the encoder part or when
# no decoder is given, the portable one for the encoder part or when neither
# decoder is given.
abspath() { case $1 in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
skip_fast=$deconly skip_port=$deconly
dec=$fast/qv_vidunpack
decp=$port/qv_vidunpack
if [ -n "${QV_DEC:-}" ]; then
  dec=$(abspath "$QV_DEC")
  decp=
else
  skip_fast=
fi
if [ -n "${QV_DEC_PORTABLE:-}" ]; then
  decp=$(abspath "$QV_DEC_PORTABLE")
elif [ -z "${QV_DEC:-}" ]; then
  skip_port=
fi
for d in "${QV_DEC:+$dec}" "${QV_DEC_PORTABLE:+$decp}"; do
  [ -z "$d" ] || [ -x "$d" ] || { echo "bench: $d is not a program" >&2; exit 1; }
done

for tool in ffmpeg mpeg2dec; do
  command -v $tool >/dev/null 2>&1 || { echo "bench: $tool is needed" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
  echo "bench: /usr/bin/time is needed for the processor times (apt-get install time)" >&2
  exit 1
fi
[ -d "$shmroot" ] || { echo "bench: $shmroot (RAM-backed directory) not found" >&2; exit 1; }

# build DIR CMAKE-OPTIONS...
build() {
  command -v cmake >/dev/null 2>&1 || { echo "bench: cmake is needed" >&2; exit 1; }
  d=$1
  shift
  cmake -S "$src" -B "$d" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF "$@" >/dev/null
  cmake --build "$d" -j "$JOBS" >/dev/null
}
if [ -z "$skip_fast" ]; then
  echo "== Building the fast variant"
  build "$fast"
fi
if [ -z "$skip_port" ]; then
  echo "== Building the portable variant"
  build "$port" -DQV_PORTABLE_ONLY=ON
fi

mkdir -p "$work"
cd "$work"
shm=$(mktemp -d "$shmroot/qvbench.XXXXXX")
tdir=$work/times
rm -rf "$tdir"
mkdir -p "$tdir"
trap 'rm -rf "$shm"' EXIT INT TERM

ffopts="-nostdin -loglevel error -y"
rate="-b:v 6M -minrate 6M -maxrate 6M -bufsize 1835008"
# ffmpeg as a decoder: -threads 1 goes before -i (an option of the input's
# decoder), and these output options write every decoded picture once
# (without passthrough it repeats one at the start of the MPEG-1 stream to
# fill a gap in its time stamps).
ffdec="-fps_mode passthrough"

# mosaic TILE: a detailed still, 2x2 tiles of TILE (WxH) each: testsrc2,
# mandelbrot, a blurred cellauto and sierpinski (fixed seeds).
mosaic() {
  t=$1
  echo "testsrc2=s=$t:r=25,format=yuv420p[a];mandelbrot=s=$t:r=25:maxiter=256,format=yuv420p[b];cellauto=s=$t:r=25:rule=110:random_fill_ratio=0.5:random_seed=1:scroll=0,trim=start_frame=200,format=gray,gblur=sigma=1.2,format=yuv420p[c];sierpinski=s=$t:r=25:type=triangle:seed=1,format=yuv420p[d];[a][b][c][d]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0,trim=end_frame=1"
}
# graph CONTENT W H FPS N: a lavfi graph of N WxH pictures at FPS
# pictures/s.
graph() {
  case $1 in
    testsrc2) echo "testsrc2=size=${2}x$3:rate=$4" ;;
    zoom)
      # 720x576 tiles, or the picture size when larger.
      tw=$2 th=$3
      [ "$tw" -ge 720 ] || tw=720 th=576
      echo "$(mosaic "${tw}x$th"),zoompan=z='1+on/$5':x='(iw-iw/zoom)*0.4':y='(ih-ih/zoom)*0.6':d=$5:s=${2}x$3:fps=$4"
      ;;
    bars) echo "smptebars=s=$(($2 + 240))x$3:r=$4,crop=$2:$3:x='min(t*40\\,240)':y=0,noise=alls=24:allf=t+u" ;;
    mandel)
      echo "mandelbrot=s=$(($2 + 560))x$(($3 + 384)):r=$4:maxiter=512:start_scale=0.03,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/$4/TB,crop=$2:$3:x='t*560/$5*$4':y='t*384/$5*$4'"
      ;;
  esac
}

# gen NAME: makes NAME.m2v unless it was made by the same command.
gen() {
  stream "$1"
  n=$((secs * 25))
  if [ "$content" = testsrc2 ]; then
    # The original bench streams, made as they always were.
    if [ "$scan" = p ]; then
      g=$(graph testsrc2 $w $h 25)
      enc="-t $secs -pix_fmt yuv420p -c:v mpeg2video $rate -g 12 -bf 2"
    else
      g="$(graph testsrc2 $w $h 50),tinterlace=mode=interleave_top,setfield=tff"
      enc="-t $secs -pix_fmt yuv420p -c:v mpeg2video $rate -g 12 -bf 2 -flags +ilme+ildct -top 1"
    fi
  else
    if [ "$scan" = p ]; then
      g=$(graph $content $w $h 25 $n)
      flags="-flags +bitexact"
    else
      g="$(graph $content $w $h 50 $((2 * n))),tinterlace=mode=interleave_top,setfield=tff"
      flags="-flags +bitexact+ilme+ildct -top 1"
    fi
    case $coding in
      mpeg1) codec="mpeg1video" buf=327680 ;;
      *) codec="mpeg2video" buf=1835008 ;;
    esac
    [ "$w" -le 720 ] || buf=9781248
    [ "$coding" = mpeg1 ] || [ "$bps" -gt 3000000 ] || codec="$codec -non_linear_quant 1 -qmax 28"
    gop="-g 12 -bf 2"
    [ "$coding" != intra ] || gop="-g 1 -bf 0"
    enc="-frames:v $n -pix_fmt yuv420p -threads 1 -fflags +bitexact $flags -c:v $codec -b:v $bps -minrate $bps -maxrate $bps -bufsize $buf $gop"
  fi
  how="-f lavfi -i $g $enc"
  if [ -s "$1.m2v" ] && [ "$(cat "$1.how" 2>/dev/null)" = "$how" ]; then
    return 0
  fi
  echo "   $1"
  rm -f "$1.m2v" "$1.how"
  if ! ffmpeg $ffopts -f lavfi -i "$g" $enc "$1.tmp.m2v" 2>"$1.log"; then
    echo "bench: ffmpeg could not make $1:" >&2
    cat "$1.log" >&2
    exit 1
  fi
  mv "$1.tmp.m2v" "$1.m2v"
  echo "$how" > "$1.how"
}

echo "== Generating the inputs"
for s in $matrix; do
  gen "$s"
done
# Twice the progressive stream back to back: memory must not grow with length.
twice=
case " $matrix " in
  *" prog "*) [ -n "$quick" ] || { cat prog.m2v prog.m2v > prog2.m2v; twice=1; } ;;
esac

nframes=50
if [ -z "$deconly" ]; then
  if [ ! -s frames/f049.yuv ]; then
    mkdir -p frames
    "$fast/qvframes" -w 720 -h 576 -n $nframes -m objects -i frames/f%03d
  fi
  cat frames/f0*.yuv > source.yuv
fi

# Parameter file: the MPEG-2 example with 50 frames at 6 Mbit/s and the
# bench search ranges.  $1: statistics file name.
makepar() {
  head -n 51 "$src/examples/mpeg2_pal.par" | sed \
    -e "1s/.*/qv_vidpack bench: 720x576 interlaced 4:2:0 MPEG-2, N 12, M 3/" \
    -e "8s/^[0-9]*/$nframes/" \
    -e "19s/^[0-9.]*/6000000.0/" \
    -e "6s/^[^ ]*/$1/" \
    -e "51s/^[0-9 ]*  /2 2 15 15       /"
  cat <<'EOF'
1 1 7 7         1st B picture: forward f_codes and search half-widths (nearer reference)
2 2 15 15       1st B picture: backward f_codes and search half-widths (farther reference)
2 2 15 15       2nd B picture: forward f_codes and search half-widths (farther reference)
1 1 7 7         2nd B picture: backward f_codes and search half-widths (nearer reference)
EOF
}
if [ -z "$deconly" ]; then
  makepar fast.stat > bench.par
  makepar port.stat > bench-portable.par
  makepar half.stat | sed -e "8s/^[0-9]*/25/" > bench-half.par
fi

# run LABEL COMMAND...: one timed sample of REPS runs of COMMAND in a row
# (REPS=1 unless set).  The processor time per run (user + system, seconds)
# goes to LABEL.t, the wall time per run to LABEL.w, the peak resident set
# of any run (KiB) to LABEL.m.  Processor time is what the ratios use: all
# programs here run on one thread, and it is far less disturbed than the
# wall time by other work on a shared machine.  The decoder runs take a
# fraction of a second and the processor times are counted in hundredths,
# so their samples repeat the run to keep that rounding small.
run() {
  label=$1
  shift
  reps=${REPS:-1}
  t0=$(date +%s%N)
  if ! /usr/bin/time -f "%U %S %M" -o "$tdir/time.tmp" \
      sh -c 'n=$1; shift; while [ "$n" -gt 0 ]; do "$@" || exit 1; n=$((n - 1)); done' \
      sh "$reps" "$@" >/dev/null 2>"$tdir/err.tmp"; then
    echo "bench: $label failed:" >&2
    cat "$tdir/err.tmp" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  echo $((t1 - t0)) | awk -v r="$reps" '{ printf "%.4f\n", $1 / 1e9 / r }' >> "$tdir/$label.w"
  tail -n 1 "$tdir/time.tmp" | awk -v r="$reps" '{ printf "%.4f\n", ($1 + $2) / r }' >> "$tdir/$label.t"
  tail -n 1 "$tdir/time.tmp" | awk '{ print $3 }' >> "$tdir/$label.m"
}
# Median of a file of numbers.
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# Median of a label's processor times (or, with a second argument w, wall
# times) in seconds, and its largest peak memory in MiB; "-" if not measured.
med() { if [ -s "$tdir/$1.${2:-t}" ]; then median "$tdir/$1.${2:-t}"; else echo -; fi; }
mem() { if [ -s "$tdir/$1.m" ]; then sort -n "$tdir/$1.m" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; else echo -; fi; }
ratio() {
  case "$1$2" in *-*) echo - ;; *) awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' ;; esac
}

# yuvfiles N DIR: our -o0 file names of N frames in DIR, in order (Y, U, V
# of each).
yuvfiles() { awk -v n="$1" -v d="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s/f%d.Y %s/f%d.U %s/f%d.V\n", d, i, d, i, d, i }'; }
# check NAME: decodes the stream once with every decoder.  Writes the frame
# count to NAME.frames (none if a decoder fails) and a line to the report.
check() {
  s=$1
  stream "$s"
  fsize=$((w * h * 3 / 2))
  note=
  rm -rf "$shm/qv" "$shm/ff.yuv"
  mkdir -p "$shm/qv"
  if ! ffmpeg $ffopts -threads 1 -i "$s.m2v" $ffdec -f rawvideo -pix_fmt yuv420p "$shm/ff.yuv" 2>"$tdir/$s.fferr"; then
    echo "$s: ffmpeg FAILED: $(head -n 1 "$tdir/$s.fferr")" >> "$tdir/problems"
    return 0
  fi
  [ ! -s "$tdir/$s.fferr" ] || note="$note; ffmpeg: $(head -n 1 "$tdir/$s.fferr")"
  ffn=$(($(wc -c < "$shm/ff.yuv") / fsize))
  if ! mpeg2dec -o null "$s.m2v" >"$tdir/$s.m2derr" 2>&1; then
    echo "$s: mpeg2dec FAILED: $(tail -n 1 "$tdir/$s.m2derr")" >> "$tdir/problems"
    return 0
  fi
  m2n=$(sed -n 's/^\([0-9]*\) frames decoded.*/\1/p' "$tdir/$s.m2derr")
  st=0
  "$dec" -b "$s.m2v" -f -o0 "$shm/qv/f%d" >/dev/null 2>"$tdir/$s.qverr" || st=$?
  if [ $st -ne 0 ]; then
    echo "$s: qv_vidunpack FAILED (exit status $st): $(head -n 1 "$tdir/$s.qverr")" >> "$tdir/problems"
    return 0
  fi
  [ ! -s "$tdir/$s.qverr" ] ||
    note="$note; ours wrote $(wc -l < "$tdir/$s.qverr") lines to stderr: $(head -n 1 "$tdir/$s.qverr")"
  n=$(($(ls "$shm/qv" | wc -l) / 3))
  files=$(yuvfiles $n "$shm/qv")
  if [ "$n" -ne "$ffn" ]; then
    echo "$s: ours $n frames, ffmpeg $ffn" >> "$tdir/problems"
    vsff="frame counts differ"
  elif cat $files | cmp -s - "$shm/ff.yuv"; then
    vsff="identical to ffmpeg's"
  else
    vsff=$(cat $files | ffmpeg -nostdin -loglevel info -f rawvideo -pix_fmt yuv420p -s ${w}x$h -i pipe:0 \
      -f rawvideo -pix_fmt yuv420p -s ${w}x$h -i "$shm/ff.yuv" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
      sed -n 's/.*PSNR .*average:\([0-9.inf]*\) min:\([0-9.inf]*\).*/\1 \2/p' |
      awk '{ printf "%.1f %.1f", $1, $2 }')
    set -- $vsff
    if awk -v m="$2" 'BEGIN { exit !(m < 40) }'; then
      echo "$s: our pictures are far from ffmpeg's (worst frame $2 dB)" >> "$tdir/problems"
    fi
    vsff="$1 dB from ffmpeg's (worst frame $2 dB)"
  fi
  rm -f "$shm/ff.yuv"
  if [ -n "$decp" ]; then
    sum=$(cat $files | md5sum)
    rm -rf "$shm/qv"
    mkdir -p "$shm/qv"
    "$decp" -b "$s.m2v" -f -o0 "$shm/qv/f%d" >/dev/null 2>&1 || true
    if [ "$(ls "$shm/qv" | wc -l)" -eq $((3 * n)) ] && [ "$(cat $files | md5sum)" = "$sum" ]; then
      same="fast and portable pictures identical"
    else
      same="fast and portable pictures DIFFER"
      echo "$s: the fast and portable decoder pictures differ" >> "$tdir/problems"
    fi
  else
    same="no fast/portable check"
  fi
  rm -rf "$shm/qv"
  echo "$s: $n frames (ffmpeg $ffn, mpeg2dec counts $m2n); ours $vsff; $same$note" >> "$tdir/report"
  echo $n > "$tdir/$s.frames"
  under=$(grep -c 'buffer underflow' "$s.log" 2>/dev/null || true)
  [ "${under:-0}" -eq 0 ] ||
    echo "$s: ffmpeg reported $under rate-control underflows when making it" >> "$tdir/report"
}

echo "== Decoding every stream once with each decoder"
: > "$tdir/report"
for s in $matrix; do
  check "$s"
done

# Each sample repeats the run so that it covers about DREPS times the 250
# 720x576 frames of prog.m2v: with DREPS=2, 2 runs of prog.m2v, 3 of a 6 s
# 720x576 stream, 10 of cif-1.15M, 1 of hd-i-20M.
if [ -n "$quick" ]; then
  echo "== Decoder, ours and mpeg2dec without output: $RUNS samples per stream"
else
  echo "== Decoder: $RUNS samples per stream"
fi
for s in $matrix; do
  [ -s "$tdir/$s.frames" ] || continue
  stream "$s"
  n=$(cat "$tdir/$s.frames")
  REPS=$(awk -v d="$DREPS" -v n="$n" -v p=$((w * h)) \
    'BEGIN { r = int(d * 250 * 720 * 576 / (n * p) + 0.5); print r < 1 ? 1 : r }')
  export REPS
  echo "   $s: $RUNS samples of $REPS runs"
  for i in $(seq "$RUNS"); do
    run "$s.qv" "$dec" -b $s.m2v
    run "$s.mpeg2dec" mpeg2dec -o null $s.m2v
    [ -z "$quick" ] || continue
    run "$s.ffnull" ffmpeg -nostdin -loglevel error -threads 1 -i $s.m2v $ffdec -f null -
    rm -rf "$shm/qv" "$shm/ff.yuv"
    mkdir -p "$shm/qv"
    run "$s.qvout" "$dec" -b $s.m2v -f -o0 "$shm/qv/f%d"
    run "$s.ffraw" ffmpeg $ffopts -threads 1 -i $s.m2v $ffdec -f rawvideo "$shm/ff.yuv"
  done
  rm -rf "$shm/qv" "$shm/ff.yuv"
done
export REPS=1
if [ -n "$twice" ] && [ -s "$tdir/prog.frames" ]; then
  run "prog2.qv" "$dec" -b prog2.m2v
fi

if [ -z "$deconly" ]; then
  echo "== Encoder: $ERUNS runs each"
  for i in $(seq "$ERUNS"); do
    run "enc.fast" "$fast/qv_vidpack" -j 1 bench.par fast.m2v
    run "enc.port" "$port/qv_vidpack" -j 1 bench-portable.par port.m2v
    # The same encode on 2 and 8 threads (the same stream): wall times.
    run "enc.j2" "$fast/qv_vidpack" -j 2 bench.par fast.j2.m2v
    run "enc.j8" "$fast/qv_vidpack" -j 8 bench.par fast.j8.m2v
    # -threads 1 after -i: an option of the encoder, not of the input.
    run "enc.ff" ffmpeg $ffopts -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i source.yuv \
      -threads 1 -c:v mpeg2video $rate -g 12 -bf 2 -flags +ilme+ildct -top 1 ffenc.m2v
  done
  run "enc.half" "$fast/qv_vidpack" -j 1 bench-half.par half.m2v
  if cmp -s fast.m2v port.m2v && cmp -s fast.stat port.stat && cmp -s fast.m2v fast.j2.m2v &&
      cmp -s fast.m2v fast.j8.m2v; then
    enc_same="identical"
  else
    enc_same="DIFFER"
  fi
fi
# PSNR against the source: the stream decoded by ffmpeg into raw pictures
# first, so that both inputs are compared picture by picture.
psnr() {
  ffmpeg $ffopts -i "$1" -f rawvideo -pix_fmt yuv420p "$shm/dec.yuv"
  ffmpeg -nostdin -loglevel info -f rawvideo -pix_fmt yuv420p -s 720x576 -i "$shm/dec.yuv" \
    -f rawvideo -pix_fmt yuv420p -s 720x576 -i source.yuv \
    -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.inf]*\) .*average:\([0-9.inf]*\).*/Y \1 dB, all \2 dB/p'
  rm -f "$shm/dec.yuv"
}
kbits() { awk -v b="$(wc -c < "$1")" -v n=$nframes 'BEGIN { printf "%.2f", b * 8 * 25 / n / 1e6 }'; }

echo
if [ -n "$deconly" ]; then
  echo "== Results (median of $RUNS decoder samples; processor seconds per run, user + system)"
else
  echo "== Results (median of $RUNS decoder samples, $ERUNS encoder runs; processor seconds per run, user + system)"
fi
echo "Machine: $(nproc) CPUs, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)"
echo "Decoder: $dec${decp:+ (pictures checked against $decp)}"
echo
echo "Decoder             frames  picture     Mbit/s     ours  mpeg2dec  ffmpeg  ours/m2d  ours/ff  ours -o0  ff raw  ratio"
: > "$tdir/ratios"
for s in $matrix; do
  [ -s "$tdir/$s.frames" ] || continue
  stream "$s"
  n=$(cat "$tdir/$s.frames")
  mbits=$(awk -v b="$(wc -c < $s.m2v)" -v n="$n" 'BEGIN { printf "%.2f", b * 8 * 25 / n / 1e6 }')
  q=$(med $s.qv) m=$(med $s.mpeg2dec) f=$(med $s.ffnull) qo=$(med $s.qvout) fo=$(med $s.ffraw)
  echo "$(ratio $q $m) $s" >> "$tdir/ratios"
  printf "  %-17s %6s  %-10s %6s  %7s  %8s  %6s  %8s  %7s  %8s  %6s  %5s\n" "$s" "$n" "${w}x$h$scan" "$mbits" \
    "$q" "$m" "$f" "$(ratio $q $m)" "$(ratio $q $f)" "$qo" "$fo" "$(ratio $qo $fo)"
done
if [ -s "$tdir/ratios" ]; then
  cut -d ' ' -f 1 "$tdir/ratios" > "$tdir/ratios.only"
  sort -n "$tdir/ratios" | tail -n 1 | {
    read -r r s
    echo "  ours/mpeg2dec over $(wc -l < "$tdir/ratios") streams: median $(ratio "$(median "$tdir/ratios.only")" 1), maximum $r ($s)"
  }
fi
echo
echo "Wall seconds        ours  mpeg2dec  ffmpeg  ours -o0  ff raw"
for s in $matrix; do
  [ -s "$tdir/$s.frames" ] || continue
  printf "  %-17s %5s  %8s  %6s  %8s  %6s\n" "$s" "$(med $s.qv w)" "$(med $s.mpeg2dec w)" \
    "$(med $s.ffnull w)" "$(med $s.qvout w)" "$(med $s.ffraw w)"
done
echo
echo "Peak memory (MiB)   ours  mpeg2dec  ffmpeg  ours/m2d  ours -o0"
for s in $matrix; do
  [ -s "$tdir/$s.frames" ] || continue
  q=$(mem $s.qv) m=$(mem $s.mpeg2dec)
  printf "  %-17s %5s  %8s  %6s  %8s  %8s\n" "$s" "$q" "$m" "$(mem $s.ffnull)" "$(ratio $q $m)" "$(mem $s.qvout)"
done
[ ! -s "$tdir/prog2.qv.m" ] || printf "  %-17s %5s\n" "prog twice" "$(mem prog2.qv)"
if [ -z "$deconly" ]; then
  echo
  ef=$(med enc.fast) ep=$(med enc.port) efo=$(med enc.ff)
  echo "Encoder, bench.par ($nframes frames)   seconds   frames/s"
  printf "  %-32s %8s  %9s\n" "qv_vidpack fast" "$ef" "$(ratio $nframes $ef)"
  printf "  %-32s %8s  %9s\n" "qv_vidpack portable" "$ep" "$(ratio $nframes $ep)"
  printf "  %-32s %8s  %9s\n" "ffmpeg mpeg2video -threads 1" "$efo" "$(ratio $nframes $efo)"
  echo "  fast / portable speed:  $(ratio $ep $ef)x (wall: $(med enc.fast w) s and $(med enc.port w) s, $(ratio $(med enc.port w) $(med enc.fast w))x)"
  w1=$(med enc.fast w) w2=$(med enc.j2 w) w8=$(med enc.j8 w)
  echo "  fast on threads (wall):  1: $w1 s, $(ratio $nframes $w1) frames/s;  2: $w2 s, $(ratio $nframes $w2) frames/s, $(ratio $w1 $w2)x;  8: $w8 s, $(ratio $nframes $w8) frames/s, $(ratio $w1 $w8)x"
  echo "  fast and portable streams and statistics files (and the threaded streams): $enc_same"
  echo "  peak memory: qv_vidpack $(mem enc.fast) MiB ($nframes frames), $(mem enc.half) MiB (25 frames); ffmpeg $(mem enc.ff) MiB"
  echo "  qv_vidpack:  $(kbits fast.m2v) Mbit/s, PSNR $(psnr fast.m2v)"
  echo "  ffmpeg:      $(kbits ffenc.m2v) Mbit/s, PSNR $(psnr ffenc.m2v)"
fi
echo
echo "Decoding checks"
sed 's/^/  /' "$tdir/report"
if [ -s "$tdir/problems" ]; then
  echo
  echo "PROBLEMS"
  sed 's/^/  /' "$tdir/problems"
  exit 1
fi
