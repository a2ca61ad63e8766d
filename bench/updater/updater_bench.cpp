// One timed step of the updater, for updater_bench.py to compare with the command-line tools:
//   download URL TARGET                 one download attempt into TARGET.download
//   verify ARCHIVE SIG_FILE PUBKEY_FILE VERSION   the signature check of a whole archive
//   install ARCHIVE INSTALL_DIR         unpack, swap in and start INSTALL_DIR/corvane-desktop
// Prints "seconds N" (and "bytes N" for a download) on success.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "corvane/common/encoding.h"
#include "corvane/framework/update_install.h"
#include "corvane/shell/updater/update_download.h"
#include "corvane/shell/updater/update_signature.h"

extern char** environ;

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "download" && argc == 4) {
    desktop::DownloadProgress progress(nullptr);
    bool made_progress = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = desktop::download_update_file(argv[2], argv[3], {}, true, made_progress, progress);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    std::printf("seconds %.4f\nbytes %llu\n", since(t0), static_cast<unsigned long long>(r->bytes));
    return 0;
  }
  if (cmd == "verify" && argc == 6) {
    const std::string archive = slurp(argv[2]);
    const nlohmann::json plugins = {
        {"updater", {{"pubkey", encoding::base64_encode(slurp(argv[4]))}}}};
    const std::string sig = encoding::base64_encode(slurp(argv[3]));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = desktop::verify_update_signature(plugins, archive, sig, argv[5]);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    std::printf("seconds %.4f\n", since(t0));
    return 0;
  }
  if (cmd == "install" && argc == 4) {
    const std::string archive = slurp(argv[2]);
    framework::updater::InstallLayout layout;
    layout.install_dir = argv[3];
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = framework::updater::install_update(archive, layout); !r) {
      return std::fprintf(stderr, "%s\n", r.error().message.c_str()), 1;
    }
    // The relaunch: start the new installation's program and wait until it has run.
    const std::string exe = (layout.install_dir / layout.executable).string();
    char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("seconds %.4f\n", since(t0));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: see the comment at the top of updater_bench.cpp\n");
  return 2;
}
