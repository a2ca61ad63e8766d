#pragma once
// Credentials from a profile's credential_process: the command line is run by /bin/sh (it is the
// profile owner's own command, as the SDKs run it), with this process's environment, standard
// input from /dev/null, and its standard output read as
//   {"Version": 1, "AccessKeyId": ..., "SecretAccessKey": ..., "SessionToken": ..., "Expiration":
//   ...}
// (at most 64 KiB). A command that runs longer than the limit is killed. Errors never quote the
// output, which holds the secret. Thread-safe.

#include <chrono>
#include <string>

#include "awsconf/credentials.h"

namespace rerudad::awsconf {

class ProcessCredentials final : public CredentialsProvider {
 public:
  explicit ProcessCredentials(std::string command,
                              std::chrono::milliseconds limit = std::chrono::minutes(1))
      : command_(std::move(command)), limit_(limit) {}
  corvane::Result<Credentials> Retrieve() override;

 private:
  std::string command_;
  std::chrono::milliseconds limit_;
};

}  // namespace rerudad::awsconf
