/*
 * Checks how the etc directory is derived. FromSetting turns each raw setting into a directory,
 * and Dir follows VYR_ETC_DIR until Set overrides it.
 */
#include "vyr/shared/etcdir/etcdir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/scoped_env.hpp"

namespace {

TEST(EtcDir, OneRuleForEverySetting) {
  struct Case {
    std::string_view value;
    std::string_view dir;
  };
  // Trailing slashes are dropped, but a path made only of slashes keeps one, so "//" gives "/". A
  // relative value stays relative, and an empty value gives the default root.
  for (const Case& c : {Case{"", "/etc/opt/veltra/vyr"}, Case{"/srv/vyr", "/srv/vyr"},
                        Case{"/srv/vyr/", "/srv/vyr"}, Case{"/srv/vyr///", "/srv/vyr"},
                        Case{"/", "/"}, Case{"//", "/"}, Case{"etc/", "etc"}}) {
    // The quoted value is streamed into any failure message, so an empty setting still shows up in
    // the report.
    EXPECT_EQ(etcdir::FromSetting(c.value), c.dir) << '"' << c.value << '"';
  }
}

// A tool reads the variable at each call until the daemon's main sets the directory it read.
TEST(EtcDir, SetWinsOverTheEnvironment) {
  testsupport::ScopedEnv env;
  env.Set("VYR_ETC_DIR", "/srv/one/");
  EXPECT_EQ(etcdir::Dir(), "/srv/one");
  env.Set("VYR_ETC_DIR", "/srv/two");
  EXPECT_EQ(etcdir::Dir(), "/srv/two");
  etcdir::Set("/srv/main");
  EXPECT_EQ(etcdir::Dir(), "/srv/main");
}

}  // namespace
