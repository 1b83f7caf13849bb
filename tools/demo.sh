#!/bin/sh
# Demo: generates a short moving test sequence with qvframes, encodes it with
# both example parameter files, decodes the streams again and makes a PNG
# contact sheet of the decoded pictures (qvcontact) to look at.  Where
# ffmpeg is installed it also runs the programs in pipelines: ffmpeg's test
# picture as YUV4MPEG2 into the encoder, the stream into the decoder, its
# YUV4MPEG2 pictures into ffmpeg and into qvcontact.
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

for p in qvframes qv_vidpack qv_vidunpack qvcontact; do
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
echo "  \$ qv_vidpack cif.par cif.m1v 2> cif.log"
"$build/qv_vidpack" cif.par cif.m1v 2> cif.log

# The MPEG-2 example is 720x576 interlaced.
echo "Generating $nframes interlaced frames of 720x576 into $demo/pal/frames ..."
(cd pal && "$build/qvframes" -w 720 -h 576 -n $nframes -m objects -i frames/f%03d)
sed -e "8s/^[0-9]*/$nframes/" "$src/examples/mpeg2_pal.par" > pal/pal.par
echo "Encoding MPEG-2 (examples/mpeg2_pal.par) ..."
echo "  \$ qv_vidpack pal.par pal.m2v 2> pal.log"
(cd pal && "$build/qv_vidpack" pal.par pal.m2v 2> pal.log)

echo "Decoding both streams with qv_vidunpack ..."
echo "  \$ qv_vidunpack -b cif.m1v -o0 decoded/cif%d"
"$build/qv_vidunpack" -b cif.m1v -o0 decoded/cif%d > /dev/null 2>&1 ||
  echo "demo: decoding cif.m1v failed" >&2
echo "  \$ qv_vidunpack -b pal/pal.m2v -o0 decoded/pal%d"
"$build/qv_vidunpack" -b pal/pal.m2v -o0 decoded/pal%d > /dev/null 2>&1 ||
  echo "demo: decoding pal.m2v failed" >&2

echo "Contact sheets of the decoded pictures (YUV4MPEG2 from the decoder into qvcontact) ..."
echo "  \$ qv_vidunpack -b cif.m1v -o6 - | qvcontact - contact.png"
"$build/qv_vidunpack" -b cif.m1v -o6 - 2> /dev/null | "$build/qvcontact" - contact.png
echo "  \$ qv_vidunpack -b pal/pal.m2v -o6 - | qvcontact - pal/contact.png"
"$build/qv_vidunpack" -b pal/pal.m2v -o6 - 2> /dev/null | "$build/qvcontact" - pal/contact.png

# Pipelines with ffmpeg: its test picture into the encoder as YUV4MPEG2
# (input form 3, line 2 "-": standard input), the stream on standard
# output into the decoder, and the decoder's YUV4MPEG2 on to ffmpeg and
# qvcontact.  Encoders without input form 3 refuse the one-frame probe;
# the pipelines are then left out.
pipes=none
if command -v ffmpeg > /dev/null 2>&1; then
  mkdir -p pipe
  testsrc="ffmpeg -v error -f lavfi -i testsrc=size=352x288:rate=25 -pix_fmt yuv420p"
  sed -e "2s/^[^ ]*/-/" -e "7s/^[0-9]*/3/" -e "8s/^[0-9]*/1/" -e "6s/^[^ ]*/probe.stat/" \
    "$src/examples/mpeg1_cif.par" > pipe/probe.par
  if (cd pipe && $testsrc -frames:v 1 -f yuv4mpegpipe - 2> /dev/null |
    "$build/qv_vidpack" probe.par probe.m1v > /dev/null 2>&1); then
    sed -e "2s/^[^ ]*/-/" -e "7s/^[0-9]*/3/" -e "8s/^[0-9]*/50/" -e "6s/^[^ ]*/pipe.stat/" \
      "$src/examples/mpeg1_cif.par" > pipe/pipe.par
    echo "Pipelines (ffmpeg's test picture, 50 frames) ..."
    cd pipe
    echo "  \$ $testsrc -frames:v 50 -f yuv4mpegpipe - | qv_vidpack pipe.par - | qv_vidunpack -b - -o6 - | qvcontact - contact.png"
    $testsrc -frames:v 50 -f yuv4mpegpipe - | "$build/qv_vidpack" pipe.par - 2> pipe.log |
      "$build/qv_vidunpack" -b - -o6 - | "$build/qvcontact" - contact.png
    echo "  \$ $testsrc -frames:v 50 -f yuv4mpegpipe - | qv_vidpack pipe.par pipe.m1v"
    $testsrc -frames:v 50 -f yuv4mpegpipe - | "$build/qv_vidpack" pipe.par pipe.m1v 2>> pipe.log
    echo "  \$ qv_vidunpack -b pipe.m1v -o6 - | ffmpeg -f yuv4mpegpipe -i - -update 1 last.png"
    "$build/qv_vidunpack" -b pipe.m1v -o6 - | ffmpeg -v error -y -f yuv4mpegpipe -i - -update 1 last.png
    cd ..
    pipes=ran
  else
    pipes=no-form-3
  fi
fi

echo
echo "MPEG-1 stream:     $demo/cif.m1v ($(wc -c < cif.m1v) bytes)"
echo "  statistics:      $demo/cif.stat"
echo "  progress:        $demo/cif.log"
echo "MPEG-2 stream:     $demo/pal/pal.m2v ($(wc -c < pal/pal.m2v) bytes)"
echo "  statistics:      $demo/pal/pal.stat"
echo "  progress:        $demo/pal/pal.log"
echo "Decoded pictures:  $demo/decoded/ (raw .Y/.U/.V planes)"
case $pipes in
  ran)
    echo "Pipelines:         $demo/pipe/ (pipe.m1v, contact.png, last.png from ffmpeg)" ;;
  no-form-3)
    echo "Pipelines:         left out (this encoder does not read YUV4MPEG2, input form 3)" ;;
  none)
    echo "Pipelines:         left out (no ffmpeg)" ;;
esac
echo "MPEG-2 pictures:   $demo/pal/contact.png"
echo "Contact sheet:     $demo/contact.png"
