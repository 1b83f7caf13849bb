// The installed library: `cmake --install` puts the archive, the headers and
// the pkg-config file under a prefix; the example program builds against
// them with nothing but pkg-config's flags and decodes a stream of our
// encoder to exactly the pictures qv_vidunpack writes.
#include <gtest/gtest.h>

#include <string>

#include "tests/testutil.h"

namespace {

const std::string kBuild = QV_TOOLS_DIR;
const std::string kSource = QV_SOURCE_DIR;

TEST(InstalledLibrary, ExampleBuildsAndDecodesLikeTheProgram) {
  if (!qvtest::have_tool("pkg-config")) GTEST_SKIP() << "pkg-config not installed";
  qvtest::TempDir dir;
  const std::string &d = dir.path();
  qvtest::RunResult r = qvtest::sh("cmake --install '" + kBuild + "' --prefix '" + d +
                                   "/inst' > '" + d + "/install.log' 2>&1");
  ASSERT_EQ(r.status, 0) << qvtest::read_file(dir.file("install.log"));
  r = qvtest::sh("find '" + d + "/inst' -name qvvideo.pc");
  ASSERT_EQ(r.status, 0);
  std::string pc = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(pc.empty()) << "no qvvideo.pc installed";
  std::string pcdir = pc.substr(0, pc.rfind('/'));

  // A checked build's archive needs the sanitizer runtimes at link time.
  r = qvtest::sh("cd '" + d + "' && PKG_CONFIG_PATH='" + pcdir + "' cc -std=c99 -Wall " +
                 QV_EXAMPLE_FLAGS + " '" + kSource +
                 "/examples/decode_to_yuv.c' $(PKG_CONFIG_PATH='" + pcdir +
                 "' pkg-config --cflags --libs qvvideo) -o decode_to_yuv");
  ASSERT_EQ(r.status, 0) << r.err;

  // Five frames of MPEG-1 from the example parameter file.
  r = qvtest::sh("cd '" + d + "' && mkdir frames && '" + kBuild +
                 "/qvframes' -n 5 -m objects frames/f%03d > /dev/null && sed -e '8s/^[0-9]*/5/' '" +
                 kSource + "/examples/mpeg1_cif.par' > cif.par && '" + QV_VIDPACK +
                 "' cif.par s.m1v 2> enc.log");
  ASSERT_EQ(r.status, 0) << qvtest::read_file(dir.file("enc.log"));

  r = qvtest::sh("cd '" + d + "' && ./decode_to_yuv s.m1v lib.yuv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "5 frames\n");
  r = qvtest::sh("cd '" + d + "' && '" + QV_VIDUNPACK +
                 "' -b s.m1v -o0 p%d && for i in 0 1 2 3 4; do cat p$i.Y p$i.U p$i.V; done > prog.yuv");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string lib = qvtest::read_file(dir.file("lib.yuv"));
  EXPECT_EQ(lib.size(), 5u * 352 * 288 * 3 / 2);
  EXPECT_TRUE(lib == qvtest::read_file(dir.file("prog.yuv")));

  // A stream that is not there: the library's message, status 1.
  r = qvtest::sh("cd '" + d + "' && ./decode_to_yuv none.m1v x.yuv");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
