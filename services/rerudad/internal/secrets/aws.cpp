/*
 * Turns a secret name into one GetSecretValue call and returns the SecretString of the answer,
 * with the configuration obtained through Load before each call.
 */
#include "secrets/aws.h"

#include <nlohmann/json.hpp>

#include "awsconf/api_call.h"

namespace rerudad::secrets {

corvane::Result<std::string> AWS::Get(std::string_view name) {
  auto config = Load();
  if (!config) return std::unexpected(config.error().with_context("aws configuration"));
  // The replace handler puts U+FFFD in place of invalid UTF-8 in the name; the default handler
  // would make dump throw.
  const std::string body = nlohmann::json{{"SecretId", std::string(name)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = awsconf::CallJSON(*config, awsconf::kSecretsManager, Endpoint,
                                  "secretsmanager.GetSecretValue", "GetSecretValue", body);
  if (!answer) return std::unexpected(answer.error());
  // With exceptions off, malformed JSON comes back as a discarded value and ends in the error
  // below.
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return corvane::fail(
        "operation error Secrets Manager: GetSecretValue, deserialization failed: the answer is "
        "not a JSON object");
  }
  auto it = j.find("SecretString");
  if (it == j.end() || !it->is_string()) {
    return corvane::fail("secret " + std::string(name) + " has no string value");
  }
  return it->get<std::string>();
}

}  // namespace rerudad::secrets
