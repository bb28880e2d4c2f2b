#pragma once
// The suite's configuration directory and the TLS files that live in it: one rule for
// VYR_ETC_DIR and one list of the certificate files, for every package that reads them.

#include <string>
#include <string_view>

namespace etcdir {

inline constexpr std::string_view kDefault = "/etc/opt/veltra/vyr";

// The directory a VYR_ETC_DIR value names: the default when the value is empty, trailing
// slashes dropped (but "/" stays "/"), so that paths joined to it never hold "//".
[[nodiscard]] std::string FromSetting(std::string_view value);

// The daemon's directory, as main read it once. Until this is called (a tool, a test) Dir
// reads VYR_ETC_DIR at each call.
void Set(std::string dir);

// The directory: what Set gave, else FromSetting($VYR_ETC_DIR).
[[nodiscard]] std::string Dir();

// The TLS files of the configuration tree and of the agent calls, relative to the working
// directory. The tree also looks for each under Dir() (see Find); the agent calls read the
// working directory's files only, as the daemon's and dashctl's help say, so that a service
// started elsewhere fails instead of dialling agents with the tree's files.
inline constexpr std::string_view kCAFile = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kCertFile = "certs/servercert.pem";
inline constexpr std::string_view kKeyFile = "certs/serverkey.pem";

// True unless the file's status cannot be had because it does not exist.
[[nodiscard]] bool Exists(std::string_view path);

// The tree's rule: the relative path if it exists, else the one under root if that exists,
// else the relative one (whose read then names it in the error).
[[nodiscard]] std::string Find(std::string_view relative, const std::string& root);

}  // namespace etcdir
