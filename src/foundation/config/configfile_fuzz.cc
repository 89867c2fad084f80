// libFuzzer target of the JSON configuration file: the bytes are the file's contents, read by a
// registry of options of every kind (flag, signed and unsigned numbers, float, text, duration,
// a sensitive text) through the loader's file source, as start-up reads it. The loader's own
// options that end the process (help, version) are set on the command line, where they win.
// Checked: a file that loads sets only registered options, each recorded as from "cfgfile",
// and the sensitive option's value is never shown.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/config/config.h"
#include "kit/fuzz.h"

namespace {

// The file the inputs are written to, in a folder of this process.
const std::string& FilePath() {
  static const std::string path = [] {
    std::string dir =
        (std::filesystem::temp_directory_path() / "tq-configfile-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return dir + "/agent.conf";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::config;
  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  Config cfg;
  cfg.Name = "fuzz";
  cfg.EnvPrefix = "TQFUZZ";
  cfg.ConfigFile = FilePath();
  cfg.Init();
  cfg.Bool("enabled", false, "a flag");
  cfg.Int64("log-level", 2, "a signed number");
  cfg.Uint64("host-id", 0, "an unsigned number");
  cfg.Float64("rate", 1.0, "a float");
  cfg.String("label", "", "a text");
  cfg.String("api-token", "", "a secret");
  cfg.Duration("period", std::chrono::seconds(1), "a duration");
  cfg.Sensitive({"api-token"});
  const bool loaded = cfg.Parse({"-help=false", "-h=false", "-help-json=false", "-version=false",
                                 "-build-version=false"})
                          .ok();
  if (!loaded) return 0;
  for (const auto& [name, option] : cfg.CurrentConfig()) {
    tq::fuzz::Check(cfg.Lookup(name) != nullptr);
    tq::fuzz::Check(option.Source.empty() || option.Source == kSourceArgs ||
                    option.Source == kSourceCfgfile);
  }
  tq::fuzz::Check(cfg.CurrentConfig().at("api-token").Value == "<sensitive>" ||
                  cfg.CurrentConfig().at("api-token").Value.empty());
  return 0;
}
