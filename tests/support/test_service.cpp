#include "support/test_service.h"

#include <openssl/pem.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>

#include "support/port_lock.h"
#include "support/test_certificates.h"

namespace twvpn_desktop::testing {

TestService::TestService(const std::filesystem::path& ca_file, int port) {
  // The server writes to clients that may have given up (a time limit); that must fail
  // the write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (port != 0) {
    if (const auto missing = port_lock_missing(port)) throw std::runtime_error("test service: " + *missing);
  }
  const TestCertificates certificates = make_test_certificates();
  BIO* cert_bio = BIO_new_mem_buf(certificates.server_cert_pem.data(),
                                  static_cast<int>(certificates.server_cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(certificates.server_key_pem.data(),
                                 static_cast<int>(certificates.server_key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  server_ = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server_->is_valid()) throw std::runtime_error("test service: TLS set-up failed");

  std::filesystem::create_directories(ca_file.parent_path());
  std::ofstream(ca_file, std::ios::binary | std::ios::trunc) << certificates.ca_pem;

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test service: no free port");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    throw std::runtime_error("test service: port " + std::to_string(port) + " is taken");
  }
}

TestService::~TestService() { stop(); }

void TestService::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that runs; the socket itself listens since binding.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test service: did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TestService::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace twvpn_desktop::testing
