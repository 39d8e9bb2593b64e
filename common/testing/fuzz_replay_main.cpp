// The main of every fuzz target in the normal build: feeds each file named
// on the command line, and each file below each folder named there, to the
// target's LLVMFuzzerTestOneInput once, as a libFuzzer binary does with
// inputs given to it, and exits 0 once every input was taken. Arguments
// that start with "-" (libFuzzer's options) are passed over, so the same
// command line works for both builds. A fault in the target ends the
// program the way it ends a libFuzzer run: by the crash itself, or by a
// sanitizer report in a sanitizer build. A path that cannot be read is an
// error (status 1): a corpus that went missing must not pass as replayed.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional, as in libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool readFile(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The files of `path`: itself, or every regular file below it in byte
// order of their paths, so that runs replay in one order.
bool collect(const fs::path& path, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    if (ec) return false;
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
  }
  if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  int named = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    ++named;
    if (!collect(argv[i], files)) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
      return 1;
    }
  }
  if (named == 0) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n(replays the inputs; the fuzz build fuzzes)\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> data;
  for (const auto& f : files) {
    if (!readFile(f, data)) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], f.c_str(), std::strerror(errno));
      return 1;
    }
    // A copy of exactly the input's size, so that a read past its end is
    // seen by AddressSanitizer as it is in the fuzz build.
    std::vector<uint8_t> input(data);
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  }
  std::fprintf(stderr, "%s: replayed %zu inputs\n", argv[0], files.size());
  return 0;
}
