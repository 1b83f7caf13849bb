// tools/install-deps.sh in its dry-run mode (it never installs here): a
// missing package is named with the command that installs it, an installed
// one is not, and an unknown profile is refused.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

const std::string kScript = std::string(QV_SOURCE_DIR) + "/tools/install-deps.sh";

qvtest::RunResult dry_run(const std::string &profile, const std::string &extra) {
  return qvtest::sh("QV_DEPS_DRY_RUN=1 QV_DEPS_EXTRA='" + extra + "' sh '" + kScript + "' " +
                    profile);
}

TEST(InstallDeps, MissingPackagesAreNamedWithTheirCommand) {
  for (const char *profile : {"build", "test"}) {
    auto r = dry_run(profile, "qv-no-such-package-a qv-no-such-package-b");
    EXPECT_EQ(r.status, 1) << profile << r.out << r.err;
    EXPECT_NE(r.out.find("qv-no-such-package-a qv-no-such-package-b"), std::string::npos)
        << profile << r.out;
    EXPECT_NE(r.out.find("apt-get install -y "), std::string::npos) << profile << r.out;
  }
}

TEST(InstallDeps, InstalledPackagesAreNotListed) {
  // dpkg is on every Debian system; a package removed with its
  // configuration files left behind counts as missing, as one never
  // installed does.
  auto r = dry_run("build", "dpkg qv-no-such-package");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string line = r.out.substr(r.out.find("apt-get install -y "));
  EXPECT_NE(line.find(" qv-no-such-package"), std::string::npos) << line;
  EXPECT_EQ(line.find(" dpkg"), std::string::npos) << line;
}

TEST(InstallDeps, UnknownProfileIsRefused) {
  auto r = dry_run("everything", "");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown profile 'everything'"), std::string::npos) << r.err;
}

}  // namespace
