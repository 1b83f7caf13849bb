// The test-sequence generator: sizes of every output form, determinism,
// motion between frames, and refusal of bad templates.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

using qvtest::read_file;
using qvtest::run;
using qvtest::TempDir;

const std::string kGen = std::string(QV_TOOLS_DIR) + "/qvframes";

TEST(Qvframes, FormsAndSizes) {
  struct {
    const char *chroma, *form;
    // File name suffix and exact size in bytes. For 50x30 in 4:2:0 that is 1500 luma and twice 25
    // * 15 = 375 chroma samples, 2250 in one .yuv file or split over three plane files.
    std::vector<std::pair<const char *, std::size_t>> files;
  } cases[] = {
      {"420", "1", {{".yuv", 50 * 30 * 3 / 2}}},
      {"422", "1", {{".yuv", 50 * 30 * 2}}},
      {"444", "0", {{".Y", 50 * 30}, {".U", 50 * 30}, {".V", 50 * 30}}},
      {"420", "0", {{".Y", 50 * 30}, {".U", 25 * 15}, {".V", 25 * 15}}},
      {"420", "2", {{".ppm", 50 * 30 * 3 + 13}}},  // "P6\n50 30\n255\n"
  };
  for (auto &c : cases) {
    TempDir dir;
    // -f sets the number of the first file, so two frames from 7 on must appear as a7 and a8.
    auto r = run({kGen, "-w", "50", "-h", "30", "-n", "2", "-f", "7", "-c", c.chroma, "-t", c.form,
                  dir.file("a%d")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (auto &f : c.files)
      for (const char *n : {"a7", "a8"})
        EXPECT_EQ(read_file(dir.file(std::string(n) + f.first)).size(), f.second) << n << f.first;
  }
  TempDir dir;
  // Without -f the numbering starts at 0. The 13 bytes compared are the header counted in the size
  // above: 3 + 6 + 4.
  ASSERT_EQ(run({kGen, "-w", "50", "-h", "30", "-n", "1", "-t", "2", dir.file("p%d")}).status, 0);
  EXPECT_EQ(read_file(dir.file("p0.ppm")).substr(0, 13), "P6\n50 30\n255\n");
}

TEST(Qvframes, DeterministicAndMoving) {
  for (const char *kind : {"pan", "objects", "noise", "zoom"}) {
    TempDir a, b;
    // Two runs with the same arguments write to separate directories, so equal files show that the
    // output depends on the arguments alone.
    for (TempDir *d : {&a, &b})
      ASSERT_EQ(run({kGen, "-w", "64", "-h", "48", "-n", "2", "-m", kind, "-s", "5", d->file("f%d")})
                    .status,
                0);
    EXPECT_EQ(read_file(a.file("f0.yuv")), read_file(b.file("f0.yuv"))) << kind;
    EXPECT_EQ(read_file(a.file("f1.yuv")), read_file(b.file("f1.yuv"))) << kind;
    // Without this check a generator repeating one picture would pass the two comparisons above.
    EXPECT_NE(read_file(a.file("f0.yuv")), read_file(a.file("f1.yuv"))) << kind << " moves";
  }
  TempDir s;
  ASSERT_EQ(run({kGen, "-w", "64", "-h", "48", "-n", "2", "-m", "still", s.file("s%d")}).status, 0);
  EXPECT_EQ(read_file(s.file("s0.yuv")), read_file(s.file("s1.yuv"))) << "still";
  // The n%d template keeps this picture apart from the still frames s0 and s1 in the same
  // directory.
  ASSERT_EQ(run({kGen, "-w", "64", "-h", "48", "-n", "1", "-m", "noise", "-s", "6", s.file("n%d")})
                .status,
            0);
  TempDir t;
  ASSERT_EQ(run({kGen, "-w", "64", "-h", "48", "-n", "1", "-m", "noise", "-s", "5", t.file("n%d")})
                .status,
            0);
  // Both pictures are frame 0 of the same kind and size; the seeds 6 and 5 are the one difference
  // between the runs.
  EXPECT_NE(read_file(s.file("n0.yuv")), read_file(t.file("n0.yuv"))) << "seed matters";
}

TEST(Qvframes, RefusesBadArguments) {
  TempDir dir;
  for (std::vector<std::string> args : {
           std::vector<std::string>{dir.file("x")},            // no number conversion
           std::vector<std::string>{dir.file("x%s")},          // not an integer conversion
           std::vector<std::string>{dir.file("x%d%d")},        // two conversions
           std::vector<std::string>{"-w", "51", dir.file("x%d")},  // odd width
           std::vector<std::string>{"-c", "421", dir.file("x%d")},
           std::vector<std::string>{"-m", "spin", dir.file("x%d")},
           std::vector<std::string>{"-n"},
           std::vector<std::string>{},
       }) {
    // Inserting the program first also means that args.back() below exists for the empty list.
    args.insert(args.begin(), kGen);
    auto r = run(args);
    EXPECT_NE(r.status, 0) << args.back();
    EXPECT_FALSE(r.err.empty());
  }
  auto h = run({kGen, "--help"});
  // Asking for help is no error: the usage text is expected on standard output with status 0,
  // whereas the refusals above must write to standard error.
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("usage: qvframes"), std::string::npos);
}

}  // namespace
