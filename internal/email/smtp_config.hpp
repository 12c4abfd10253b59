#pragma once

#include <string>

namespace varnel::email {

// Connection settings for one send, built from the stored e-mail settings or the settings form.
// Holds a clear-text password: never log it, never put it in an error text.
struct SMTPConfig {
  std::string Host;  // also the name checked against the certificate and bound to PLAIN
  int Port = 0;
  std::string From;      // envelope sender and From header address
  std::string FromName;  // may be empty
  std::string Username;  // may be empty
  std::string Password;  // in the clear; may be empty
  // "tls" (TLS from the first byte), "starttls" (upgraded plain connection); anything else,
  // compared exactly, means an unencrypted connection.
  std::string Encryption;
};

}  // namespace varnel::email
