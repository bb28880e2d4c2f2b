#pragma once
// The package's settings: the daemon's main reads them once and hands them over (Configure);
// a tool that never does gets them from the environment at each use.

#include <optional>
#include <string>

namespace vcrypt {

struct Settings {
  std::string uuid;                       // UUID: the server whose key node holds the key
  std::string dbURI;                      // DB_URI, used when the tree holds no "dburi"
  std::string dbUser;                     // DB_USER, likewise
  std::optional<std::string> dbPassword;  // DB_PASS, likewise (os::TakeSecretSetting in main)
};

// The settings as the environment gives them now.
[[nodiscard]] Settings SettingsFromEnv();

// Holds settings for every later use, in place of the environment.
void Configure(Settings settings);

// What Configure gave, else SettingsFromEnv().
[[nodiscard]] Settings CurrentSettings();

}  // namespace vcrypt
