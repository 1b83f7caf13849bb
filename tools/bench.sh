#!/bin/sh
# Benchmarks of qv_vidunpack and qv_vidpack against libmpeg2 (mpeg2dec) and
# ffmpeg, all measured in one run (make bench).  Not part of the tests.
#
#   sh tools/bench.sh            RUNS=7 decoder samples (each DREPS=4 runs in a
#                                row) and ERUNS=5 encoder runs by default;
#                                medians
#   RUNS=9 sh tools/bench.sh
#
# Builds two release variants side by side: build/bench-fast (kernels chosen
# for this machine) and build/bench-portable (QV_PORTABLE_ONLY=ON, reference
# kernels only).  Generates its inputs under build/bench:
#   - prog.m2v / inter.m2v: 10 s of 720x576 25 fps 4:2:0 MPEG-2 at about
#     6 Mbit/s made by ffmpeg (GOP 12, 2 B pictures), progressive and
#     interlaced (field DCT and field prediction, top field first);
#   - frames/: a 50-frame 720x576 interlaced moving sequence from qvframes;
#   - bench.par: 720x576 interlaced 4:2:0 MPEG-2, N 12, M 3, frame pictures
#     with frame_pred_frame_dct 0, P search 15x15 (f_code 2), B search 7x7
#     (f_code 1) toward the nearer and 15x15 (f_code 2) toward the farther
#     reference.
# Decoded pictures are written into a RAM-backed directory (/dev/shm).
set -e

src=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-7}
ERUNS=${ERUNS:-5}
DREPS=${DREPS:-4}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$JOBS" -le 6 ] || JOBS=6
fast=$src/build/bench-fast
port=$src/build/bench-portable
work=$src/build/bench
shmroot=${SHM:-/dev/shm}

for tool in cmake ffmpeg mpeg2dec; do
  command -v $tool >/dev/null 2>&1 || { echo "bench: $tool is needed" >&2; exit 1; }
done
if [ ! -x /usr/bin/time ]; then
  echo "bench: /usr/bin/time is needed for the peak memory (apt-get install time)" >&2
  exit 1
fi
[ -d "$shmroot" ] || { echo "bench: $shmroot (RAM-backed directory) not found" >&2; exit 1; }

echo "== Building the fast and the portable variant"
cmake -S "$src" -B "$fast" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$fast" -j "$JOBS" >/dev/null
cmake -S "$src" -B "$port" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_PORTABLE_ONLY=ON >/dev/null
cmake --build "$port" -j "$JOBS" >/dev/null

mkdir -p "$work"
cd "$work"
shm=$(mktemp -d "$shmroot/qvbench.XXXXXX")
tdir=$work/times
rm -rf "$tdir"
mkdir -p "$tdir"
trap 'rm -rf "$shm"' EXIT INT TERM

echo "== Generating the inputs"
ffopts="-nostdin -loglevel error -y"
rate="-b:v 6M -minrate 6M -maxrate 6M -bufsize 1835008"
if [ ! -s prog.m2v ]; then
  ffmpeg $ffopts -f lavfi -i testsrc2=size=720x576:rate=25 -t 10 -pix_fmt yuv420p \
    -c:v mpeg2video $rate -g 12 -bf 2 prog.m2v
fi
if [ ! -s inter.m2v ]; then
  # 50 fields/s woven into 25 interlaced frames/s.
  ffmpeg $ffopts -f lavfi -i testsrc2=size=720x576:rate=50 \
    -vf tinterlace=mode=interleave_top,setfield=tff -t 10 -pix_fmt yuv420p \
    -c:v mpeg2video $rate -g 12 -bf 2 -flags +ilme+ildct -top 1 inter.m2v
fi
# Twice the progressive stream back to back: memory must not grow with length.
cat prog.m2v prog.m2v > prog2.m2v

nframes=50
if [ ! -s frames/f049.yuv ]; then
  mkdir -p frames
  "$fast/qvframes" -w 720 -h 576 -n $nframes -m objects -i frames/f%03d
fi
cat frames/f0*.yuv > source.yuv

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
makepar fast.stat > bench.par
makepar port.stat > bench-portable.par
makepar half.stat | sed -e "8s/^[0-9]*/25/" > bench-half.par

# run LABEL COMMAND...: one timed sample of REPS runs of COMMAND in a row
# (REPS=1 unless set).  The processor time per run (user + system, seconds)
# goes to LABEL.t, the wall time per run to LABEL.w, the peak resident set
# of any run (KiB) to LABEL.m.  Processor time is what the ratios use: all
# programs here run on one thread, and it is far less disturbed than the
# wall time by other work on a shared machine.  The decoder runs take a
# fraction of a second and the processor times are counted in hundredths,
# so their samples repeat the run (DREPS) to keep that rounding small.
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
# Median of a label's processor times (or, with a second argument w, wall
# times) in seconds, and its largest peak memory in MiB.
med() { sort -n "$tdir/$1.${2:-t}" | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
mem() { sort -n "$tdir/$1.m" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== Decoder: $RUNS samples of $DREPS runs each"
export REPS=$DREPS
for s in prog inter; do
  for i in $(seq "$RUNS"); do
    run "$s.qv" "$fast/qv_vidunpack" -b $s.m2v
    run "$s.mpeg2dec" mpeg2dec -o null $s.m2v
    run "$s.ffnull" ffmpeg -nostdin -loglevel error -threads 1 -i $s.m2v -f null -
    rm -rf "$shm/qv" "$shm/ff.yuv"
    mkdir -p "$shm/qv"
    run "$s.qvout" "$fast/qv_vidunpack" -b $s.m2v -o0 "$shm/qv/f%d"
    run "$s.ffraw" ffmpeg $ffopts -threads 1 -i $s.m2v -f rawvideo "$shm/ff.yuv"
  done
  # The portable decoder must write the same pictures.
  mkdir -p "$shm/qvp"
  "$port/qv_vidunpack" -b $s.m2v -o0 "$shm/qvp/f%d" >/dev/null 2>&1
  if diff -r "$shm/qv" "$shm/qvp" >/dev/null; then
    echo "$s: fast and portable decoder pictures identical ($(ls "$shm/qv" | wc -l) files)" >> "$tdir/identity"
  else
    echo "$s: fast and portable decoder pictures DIFFER" >> "$tdir/identity"
  fi
  rm -rf "$shm/qvp" "$shm/qv" "$shm/ff.yuv"
done
for i in $(seq "$RUNS"); do
  run "prog2.qv" "$fast/qv_vidunpack" -b prog2.m2v
done

export REPS=1
echo "== Encoder: $ERUNS runs each"
for i in $(seq "$ERUNS"); do
  run "enc.fast" "$fast/qv_vidpack" bench.par fast.m2v
  run "enc.port" "$port/qv_vidpack" bench-portable.par port.m2v
  # -threads 1 after -i: an option of the encoder, not of the input.
  run "enc.ff" ffmpeg $ffopts -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i source.yuv \
    -threads 1 -c:v mpeg2video $rate -g 12 -bf 2 -flags +ilme+ildct -top 1 ffenc.m2v
done
run "enc.half" "$fast/qv_vidpack" bench-half.par half.m2v
if cmp -s fast.m2v port.m2v && cmp -s fast.stat port.stat; then
  enc_same="identical"
else
  enc_same="DIFFER"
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
echo "== Results (median of $RUNS decoder samples of $DREPS runs, $ERUNS encoder runs; processor seconds per run, user + system)"
echo "Machine: $(nproc) CPUs, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)"
echo
echo "Decoder, no output            qv_vidunpack  mpeg2dec -o null  ffmpeg -f null  qv/mpeg2dec  qv/ffmpeg"
for s in prog inter; do
  q=$(med $s.qv) m=$(med $s.mpeg2dec) f=$(med $s.ffnull)
  printf "  %-26s %12s  %16s  %14s  %11s  %9s\n" "$s.m2v (250 frames)" "$q" "$m" "$f" "$(ratio $q $m)" "$(ratio $q $f)"
done
for s in prog inter; do
  q=$(med $s.qv w) m=$(med $s.mpeg2dec w) f=$(med $s.ffnull w)
  printf "  %-26s %12s  %16s  %14s  %11s  %9s\n" "$s.m2v, wall seconds" "$q" "$m" "$f" "$(ratio $q $m)" "$(ratio $q $f)"
done
echo
echo "Decoder, pictures to /dev/shm qv -o0         ffmpeg rawvideo                qv/ffmpeg"
for s in prog inter; do
  q=$(med $s.qvout) f=$(med $s.ffraw)
  printf "  %-26s %12s  %16s  %14s  %11s\n" "$s.m2v" "$q" "$f" "" "$(ratio $q $f)"
done
for s in prog inter; do
  q=$(med $s.qvout w) f=$(med $s.ffraw w)
  printf "  %-26s %12s  %16s  %14s  %11s\n" "$s.m2v, wall seconds" "$q" "$f" "" "$(ratio $q $f)"
done
echo
echo "Peak memory (MiB)             qv_vidunpack  mpeg2dec -o null  ffmpeg -f null  qv/mpeg2dec"
for s in prog inter; do
  q=$(mem $s.qv) m=$(mem $s.mpeg2dec) f=$(mem $s.ffnull)
  printf "  %-26s %12s  %16s  %14s  %11s\n" "$s.m2v" "$q" "$m" "$f" "$(ratio $q $m)"
done
printf "  %-26s %12s\n" "prog.m2v twice (500 fr.)" "$(mem prog2.qv)"
printf "  %-26s %12s\n" "qv -o0 prog / inter" "$(mem prog.qvout) / $(mem inter.qvout)"
echo
ef=$(med enc.fast) ep=$(med enc.port) efo=$(med enc.ff)
echo "Encoder, bench.par ($nframes frames)   seconds   frames/s"
printf "  %-32s %8s  %9s\n" "qv_vidpack fast" "$ef" "$(ratio $nframes $ef)"
printf "  %-32s %8s  %9s\n" "qv_vidpack portable" "$ep" "$(ratio $nframes $ep)"
printf "  %-32s %8s  %9s\n" "ffmpeg mpeg2video -threads 1" "$efo" "$(ratio $nframes $efo)"
echo "  fast / portable speed:  $(ratio $ep $ef)x (wall: $(med enc.fast w) s and $(med enc.port w) s, $(ratio $(med enc.port w) $(med enc.fast w))x)"
echo "  fast and portable streams and statistics files: $enc_same"
echo "  peak memory: qv_vidpack $(mem enc.fast) MiB ($nframes frames), $(mem enc.half) MiB (25 frames); ffmpeg $(mem enc.ff) MiB"
echo "  qv_vidpack:  $(kbits fast.m2v) Mbit/s, PSNR $(psnr fast.m2v)"
echo "  ffmpeg:      $(kbits ffenc.m2v) Mbit/s, PSNR $(psnr ffenc.m2v)"
echo
cat "$tdir/identity"
