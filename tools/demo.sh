#!/bin/sh
# Demo: generates a short moving test sequence with qvframes, encodes it with
# both example parameter files, and decodes the streams again.
#
#   sh tools/demo.sh BUILD_DIR        (make demo passes build/release)
#
# Everything is written under BUILD_DIR/demo.
set -e

build=${1:-build/release}
src=$(cd "$(dirname "$0")/.." && pwd)
case $build in
  /*) ;;
  *) build=$(pwd)/$build ;;
esac

for p in qvframes qv_vidpack qv_vidunpack; do
  if [ ! -x "$build/$p" ]; then
    echo "demo: $build/$p not found; build first (make)" >&2
    exit 1
  fi
done

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/frames" "$demo/pal/frames" "$demo/decoded"
cd "$demo"

nframes=25

# 352x288, moving objects over a detailed background.
echo "Generating $nframes frames of 352x288 into $demo/frames ..."
"$build/qvframes" -w 352 -h 288 -n $nframes -m objects frames/f%03d

# The example parameter files read frames/f%03d.yuv relative to the working
# directory, which is where the frames are; line 8 (number of frames) is set
# to what was generated.
sed -e "8s/^[0-9]*/$nframes/" "$src/examples/mpeg1_cif.par" > cif.par
echo "Encoding MPEG-1 (examples/mpeg1_cif.par) ..."
"$build/qv_vidpack" cif.par cif.m1v 2> cif.log

# The MPEG-2 example is 720x576 interlaced.
echo "Generating $nframes interlaced frames of 720x576 into $demo/pal/frames ..."
(cd pal && "$build/qvframes" -w 720 -h 576 -n $nframes -m objects -i frames/f%03d)
sed -e "8s/^[0-9]*/$nframes/" "$src/examples/mpeg2_pal.par" > pal/pal.par
echo "Encoding MPEG-2 (examples/mpeg2_pal.par) ..."
(cd pal && "$build/qv_vidpack" pal.par pal.m2v 2> pal.log)

echo "Decoding both streams with qv_vidunpack ..."
"$build/qv_vidunpack" -b cif.m1v -o0 decoded/cif%d > /dev/null 2>&1 || echo "demo: decoding cif.m1v failed" >&2
"$build/qv_vidunpack" -b pal/pal.m2v -o0 decoded/pal%d > /dev/null 2>&1 || echo "demo: decoding pal.m2v failed" >&2

echo
echo "MPEG-1 stream:     $demo/cif.m1v ($(wc -c < cif.m1v) bytes)"
echo "  statistics:      $demo/cif.stat"
echo "  progress:        $demo/cif.log"
echo "MPEG-2 stream:     $demo/pal/pal.m2v ($(wc -c < pal/pal.m2v) bytes)"
echo "  statistics:      $demo/pal/pal.stat"
echo "  progress:        $demo/pal/pal.log"
echo "Decoded pictures:  $demo/decoded/ (raw .Y/.U/.V planes)"
