/*
 * Claims the single-instance role while the plugin is initialized, and ends the process or fails
 * the initialization when another copy already holds it.
 */
#include "corvane/framework/single_instance.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework {
namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondLaunchHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "single-instance"; }

  Result<void> initialize(const App& app) override {
    // Stored before the claim, so that a launch handed over as soon as the claim succeeds finds
    // its handler.
    app.core()->set_second_launch_handler(handler_);
    Runtime& rt = app.runtime();
    auto first = rt.claim_single_instance(app.config().identifier + "-sim", rt.launch());
    // An error means the claim itself failed; a successful result holding false means another copy
    // is running.
    if (!first) return fail(first.error());
    if (!*first) {
      rt.end_process(0);
      // Reached only where ending the process returns (the headless backend).
      return fail("handed over to the running copy");
    }
    return {};
  }

 private:
  SecondLaunchHandler handler_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchHandler on_second_launch) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_second_launch));
}

}  // namespace corvane::framework
