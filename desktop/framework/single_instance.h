#pragma once
// Single-instance plugin: the first copy holds a per-user lock for the whole run; a later copy
// hands its arguments and working directory to the first while the App is built and its
// process ends with exit code 0. In the first copy the hand-over arrives on the main thread:
// the arguments go to the deep-link plugin first (links of its schemes count as opened links),
// then to the callback. The lock and the hand-over channel are the backend's.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/framework/app.h"
#include "corvane/framework/app_builder.h"
#include "corvane/framework/types.h"

namespace corvane::framework {

using SecondLaunchHandler = std::function<void(const App&, const SecondLaunch&)>;

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchHandler on_second_launch);

}  // namespace corvane::framework
