#pragma once
// The agents' configuration records as the end-to-end tests set them up: the suite's global
// and default records, written by the test process straight into the daemon's tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/errors/errors.hpp"
#include "vyr/shared/czk/agentinfo.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace testsupport {

// The global and default records as the suite leaves them.
inline const std::string kSuiteGlobalRecord = R"({"version":1,"fdn":"global","useinsecure":"no"})";
inline const std::string kSuiteDefaultRecord =
    R"({"version":3,"fdn":"default","id":"default","gatewayservers":["gw1"],"dataservers":[],)"
    R"("agentisenabled":"true","agtport":"8000","rcagtport":"8001","scanport":"8002",)"
    R"("loglvl":"info","throttleenabled":"false","throttleduration":60,)"
    R"("Throttlefilelimit":100,"IsOfflineModeActive":"false"})";

// Points this process at the tree a daemon with environment env reads (its ZK_* settings and
// VYR_ETC_DIR), so that the test reads and writes what the daemon does.
inline void ReachTreeOf(const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) {
    if (!k.starts_with("ZK_") && k != "VYR_ETC_DIR") continue;
    if (v.empty()) {
      unsetenv(k.c_str());
    } else {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
}

// Leaves only the suite's global and default records in the tree.
inline void ResetToSuiteRecords() {
  czk::ListResult records = czk::TListChildrens(czk::kAgentConfigPath);
  ASSERT_EQ(records.err, nullptr) << errors::Text(records.err);
  for (const std::string& r : records.children) ASSERT_EQ(czk::czkDeleteConfig(r), nullptr);
  ASSERT_EQ(czk::czkSetConfig(czk::kAgtGlobalInfo, kSuiteGlobalRecord), nullptr);
  ASSERT_EQ(czk::czkSetConfig(czk::kAgtDefaultInfo, kSuiteDefaultRecord), nullptr);
}

}  // namespace testsupport
