#include "setup/keygen.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "corvane/common/atomic_file.h"
#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "corvane/common/private_dir.h"

namespace rerudad::setup {
namespace {

struct KeyPair {
  std::string private_pem;  // PKCS#8
  std::string public_der;   // SubjectPublicKeyInfo
};

corvane::Result<KeyPair> generate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free);
  if (!key) return corvane::fail("generating an RSA key failed");
  KeyPair out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return corvane::fail("encoding the private key as PKCS#8 failed");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  out.private_pem.assign(data, static_cast<std::size_t>(len));
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(key.get(), &der);
  if (der_len <= 0) return corvane::fail("encoding the public key failed");
  out.public_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  return out;
}

std::string hint(const std::string& path, const std::string& why) {
  return path + ": " + why + " (use --force to replace it)";
}

// Creates the key file only when it does not exist; a failed write removes the file again, so
// no empty key is left behind.
corvane::Result<void> writeNew(const std::string& path, const std::string& pem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return corvane::fail(hint(path, std::strerror(errno)));
  std::string_view rest = pem;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return corvane::fail("write " + path + ": " + std::strerror(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return corvane::fail("close " + path + ": " + std::strerror(e));
  }
  return {};
}

std::string tempSuffix() {
  auto bytes = corvane::crypto::random_string(8);
  return ".tmp-" + corvane::encoding::hex_lower(bytes.value_or(std::to_string(::getpid())));
}

}  // namespace

corvane::Result<std::string> Keygen(const std::string& dir, std::string_view user, bool force,
                                    std::ostream& writer) {
  if (auto made = corvane::files::make_private_dir(dir); !made) return corvane::fail(made.error());
  const std::string path = (std::filesystem::path(dir) / kKeyFileName).string();
  // Without force, refuse before the slow key generation.
  if (!force && ::access(path.c_str(), F_OK) == 0) {
    return corvane::fail(hint(path, std::strerror(EEXIST)));
  }
  auto pair = generate();
  if (!pair) return corvane::fail(pair.error());
  if (force) {
    if (auto w = corvane::files::write_file_atomically(path, pair->private_pem, 0600, tempSuffix());
        !w) {
      return corvane::fail(w.error());
    }
  } else if (auto w = writeNew(path, pair->private_pem); !w) {
    return corvane::fail(w.error());
  }
  writer << "Private key: " << path
         << " (only you can read it; it never leaves this machine)\n\n"
            "Register the public key in Snowflake (or paste it into the Corvane Rerudads install\n"
            "panel, which shows the full SQL):\n\n  ALTER USER "
         << (user.empty() ? std::string_view("<rerudad service user>") : user)
         << " SET RSA_PUBLIC_KEY = '" << corvane::encoding::base64_encode(pair->public_der)
         << "';\n\n";
  return path;
}

}  // namespace rerudad::setup
