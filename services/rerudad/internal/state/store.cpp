#include "state/store.h"

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "corvane/common/atomic_file.h"
#include "corvane/common/crypto.h"
#include "corvane/common/private_dir.h"

namespace rerudad::state {
namespace {

std::string policyPath(const std::string& dir) {
  return (std::filesystem::path(dir) / kPolicyFileName).string();
}

std::string tempSuffix() {
  std::uint64_t n = 0;
  auto bytes = corvane::crypto::random_string(sizeof n);
  if (bytes) {
    std::memcpy(&n, bytes->data(), sizeof n);
  } else {
    n = std::random_device{}();
  }
  return ".tmp-" + std::to_string(n);
}

}  // namespace

Store::Store(std::string dir, logging::Logger logger)
    : dir_(std::move(dir)), logger_(std::move(logger)) {}

std::optional<std::vector<std::string>> Store::Load() const {
  if (dir_.empty()) return std::nullopt;
  const std::string path = policyPath(dir_);
  auto warn = [&](const std::string& error) {
    logger_.Warn("ignoring unreadable Rerudad state", {{"path", path}, {"error", error}});
    return std::nullopt;
  };
  auto text = corvane::files::read_file(path);
  if (!text) {
    if (text.error().missing) return std::nullopt;
    return warn(text.error().message);
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return warn(e.what());
  }
  if (!doc.is_object()) return warn("policy.json must be a JSON object");
  const auto it = doc.find("remotes");
  if (it == doc.end() || it->is_null()) return warn("no remotes list");
  if (!it->is_array()) return warn("remotes must be a list of route specs");
  std::vector<std::string> specs;
  for (const auto& item : *it) {
    if (!item.is_string()) return warn("remotes must be a list of route specs");
    specs.push_back(item.get<std::string>());
  }
  return specs;
}

corvane::Result<void> writePolicyFile(const std::string& dir,
                                      const std::vector<std::string>& specs) {
  // Owner-only, parents too, as the state may name internal hosts.
  if (auto made = corvane::files::make_private_dir(dir); !made) return made;
  const std::string bytes = nlohmann::json{{"remotes", specs}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return corvane::files::write_file_atomically(policyPath(dir), bytes, 0600, tempSuffix());
}

void Store::Save(const std::vector<std::string>& specs, std::uint64_t generation) {
  if (dir_.empty()) return;
  corvane::Result<void> written;
  {
    std::lock_guard lock(mu_);
    if (generation != 0 && generation < saved_generation_) return;
    if (wrote_ && specs == saved_) {
      saved_generation_ = std::max(saved_generation_, generation);
      return;
    }
    written = writePolicyFile(dir_, specs);
    if (written) {
      saved_ = specs;
      wrote_ = true;
      saved_generation_ = std::max(saved_generation_, generation);
    }
  }
  // Logged after the lock: the logger's sink has a lock of its own.
  if (!written) {
    logger_.Warn("could not save Rerudad state; routes will not survive a restart",
                 {{"dir", dir_}, {"error", written.error().message}});
  }
}

std::vector<std::string> Restore(const Store& store, const logging::Logger& logger,
                                 const policy::Ceiling& ceiling) {
  const auto loaded = store.Load();
  const std::vector<std::string> specs = loaded.value_or(std::vector<std::string>{});
  policy::Decision decision = policy::Decide(ceiling, specs);
  if (!specs.empty()) {
    logger.Info("restored saved routes",
                {{"count", static_cast<std::int64_t>(decision.admitted.size()) - 1}});
  }
  return std::move(decision.admitted);
}

}  // namespace rerudad::state
