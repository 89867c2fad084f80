// The entry point of a fuzz program built as an ordinary program: feeds LLVMFuzzerTestOneInput
// every file named on the command line and every file of every folder named there (in name
// order), each once, as libFuzzer does when it is handed a file. Fails when an argument cannot be
// read or when no input was found, so that a lost seed folder does not pass unnoticed; a crash
// of the code under test fails it as it would fail libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  // A block of exactly the input's size, so that the address sanitizer sees reads past it.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size > 0 ? size : 1]);
  if (size < 0 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(block.get()), size)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(block.get(), static_cast<size_t>(size));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    if (ec) {
      std::fprintf(stderr, "cannot read %s: %s\n", arg.c_str(), ec.message().c_str());
      return 1;
    }
    for (const auto& f : files) {
      if (!RunFile(f)) return 1;
      ++inputs;
    }
  }
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs: name seed files or folders\n");
    return 1;
  }
  std::printf("%zu inputs ran\n", inputs);
  return 0;
}
