/*
 * Picks a service's base address. An override that is set but empty counts as unset, and the
 * region is looked at last, so a client with an override needs none.
 */
#include "awsconf/configuration.h"

namespace rerudad::awsconf {

corvane::Result<std::string> resolveEndpoint(const Configuration& config, std::string_view env_id,
                                             std::string_view host_prefix) {
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (std::string v = GetenvOr(config.Env, "AWS_ENDPOINT_URL_" + std::string(env_id)); !v.empty())
    return strip(v);
  if (std::string v = GetenvOr(config.Env, "AWS_ENDPOINT_URL"); !v.empty()) return strip(v);
  if (!config.ProfileEndpointURL.empty()) return strip(config.ProfileEndpointURL);
  if (config.Region.empty()) {
    return corvane::fail(
        "failed to resolve service endpoint, an AWS region is required, but was not found");
  }
  // A region ends up in a host name: refuse anything that could change which host that is.
  for (unsigned char c : config.Region) {
    // Letters, digits and hyphens pass, so a region such as "eu-west-1" stays one label of the
    // host; "x.example/" is refused at its dot.
    if (!(std::isalnum(c) || c == '-')) {
      return corvane::fail("failed to resolve service endpoint, invalid AWS region \"" +
                           config.Region + "\"");
    }
  }
  return "https://" + std::string(host_prefix) + "." + config.Region + ".amazonaws.com";
}

}  // namespace rerudad::awsconf
